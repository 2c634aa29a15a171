// quelk-client + vmtender against each VirtualBox version the stand-in plays, where the
// versions differ, and every sample job against every version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

const char* const PROFILES[] = {"6.1", "7.0", "7.1", "7.2.0", "7.2.6"};

// The extra elements go in just before the closing tag, so the text up to them is the same for
// every job. The 64-bit test relies on that when it looks up an offset in one job and uses it in
// another.
std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

// Never exits by itself, so a job using it ends through its duration, a quit, or an error met on
// the way.
const char* const IDLE_GUEST = "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

// Run 0 is the client's first start of the job and run 1 the first restart. The message is printed
// on a mismatch because a temporary exit carries its reason there.
void expect_finished(const RUN_RESULT& r, int status, int run = 0) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "finished") << "message: " << o.get("message");
    EXPECT_EQ(o.get("status"), std::to_string(status));
}

// The message must match in full. An empty reason is a real check too: an exit after a quit
// request carries no message.
void expect_temporary(const RUN_RESULT& r, const std::string& reason, int run = 0) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "temporary_exit");
    EXPECT_EQ(o.get("message"), reason);
}

// The machine folder's name: "quelk_" and 16 hex digits.
std::string group_of(const SCENARIO& s) {
    // The recorded calls have each argument in quotes, so the name starts right after this marker
    // and runs to the next quote. Only the first createvm is looked at.
    static const std::string marker = "\"createvm\" \"--name\" \"";
    std::string inv = s.invocations();
    size_t p = inv.find(marker);
    if (p == std::string::npos) return "";
    p += marker.size();
    // The bandwidth group is the machine's name plus "_net": a machine "quelk_0123456789abcdef"
    // gives "quelk_0123456789abcdef_net".
    return inv.substr(p, inv.find('"', p) - p) + "_net";
}

// --- every sample against every version ---

struct SAMPLE_CASE {
    const char* sample;
    std::vector<std::string> client_args;
    std::vector<std::string> environment;
    std::string job;  // replaces the sample's job file when not empty
    bool completes;   // finished 0 (else quit once running, then a restart that finishes)
};

// Must have static storage: every_sample_run hands out pointers to these rows, and the tests
// follow them long after it has returned.
const SAMPLE_CASE SAMPLES[] = {
    {"complete_with_message", {}, {"GUEST_STEPS=3"}, "", true},
    {"kelb_duration",
     {},
     {},
     "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><enable_floppyio/>"
     "<enable_kelb_dataformat/><job_duration>6</job_duration></vbox_job>",
     true},
    {"checkpoint_restart", {"--restart", "1"}, {"GUEST_STEPS=8"}, "", false},
    {"web_application", {}, {"GUEST_SECONDS=3"}, "", true},
    {"trickle_upload", {"--upload-result", "partial_result.dat=0"}, {}, "", true},
};

struct SAMPLE_RUN {
    const SAMPLE_CASE* sample;
    const char* profile;
};

class EverySample : public ::testing::TestWithParam<SAMPLE_RUN> {};

// Runs one sample on one version. A sample that completes needs one run; the other is told to quit
// once its loop is up and must finish in the restart its client arguments ask for.
TEST_P(EverySample, RunsEndToEnd) {
    const SAMPLE_CASE& c = *GetParam().sample;
    std::string profile = GetParam().profile;
    SCENARIO s(std::string(c.sample) + "_" + profile);
    s.use_example(c.sample);
    // Comes after use_example so that this job replaces the one the sample brought.
    if (!c.job.empty()) s.write_job(c.job);
    s.fault("profile " + profile);
    RUN_RESULT r = s.run(
        c.client_args,
        [&c](SCENARIO& sc) {
            if (c.completes) return;
            // A failed ASSERT leaves only this callback, not the test, so quit is then never sent
            // and the checks after the run still execute.
            ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
            sc.send("quit");
        },
        c.environment);
    if (c.completes) {
        expect_finished(r, 0);
    } else {
        expect_temporary(r, "");
        // Run 1 is the restart after the quit, and it has to carry the job to its end.
        expect_finished(r, 0, 1);
    }
    EXPECT_NE(s.log().find("Guest Log:"), std::string::npos);
    EXPECT_EQ(s.log().find("Error in "), std::string::npos) << s.log();
    // The version played is the one vmtender saw.
    std::string version = profile == "7.2.0" ? "7.2.4" : profile == "6.1" ? "6.1.50" : profile;
    // The text stops at the version with nothing after it, so this is a prefix match: "7.0"
    // accepts a banner such as 7.0.14r161095. The profiles whose names are not a prefix of what
    // they report are mapped first.
    EXPECT_NE(s.log().find("Detected: VirtualBox VboxManage Interface (Version: " + version),
              std::string::npos);
}

// The full product, grouped by sample: five samples on five versions give 25 tests.
std::vector<SAMPLE_RUN> every_sample_run() {
    std::vector<SAMPLE_RUN> runs;
    for (const SAMPLE_CASE& c : SAMPLES)
        for (const char* p : PROFILES) runs.push_back({&c, p});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Versions, EverySample, ::testing::ValuesIn(every_sample_run()),
                         [](const auto& info) {
                             std::string name =
                                 std::string(info.param.sample->sample) + "_" + info.param.profile;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "web_application_7.2.0" becomes "web_application_7_2_0".
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

// --- remote desktop ---

struct DESKTOP_CASE {
    // The name also names the scenario and the test, so it must be unique and free of dots. The
    // flag pack says whether the extension pack is installed, while enabled is the expected
    // outcome; the two differ where the server is built in or its library is absent.
    const char* name;
    const char* profile;
    bool pack;
    bool enabled;
    const char* fault = nullptr;  // another rule describing the installation
};

class RemoteDesktop : public ::testing::TestWithParam<DESKTOP_CASE> {};

// Exactly one of two things must happen: the server is switched on by a single modifyvm call, or a
// single log line says why not. The announced address has to agree with that choice.
TEST_P(RemoteDesktop, EnabledAndAnnouncedWhereThisVersionHasIt) {
    const DESKTOP_CASE& c = GetParam();
    SCENARIO s(c.name);
    s.write_job(job_xml("<enable_remotedesktop/><job_duration>3</job_duration>\n"));
    s.write_guest(IDLE_GUEST);
    s.fault(std::string("profile ") + c.profile);
    if (!c.pack) s.fault("no-extpack");
    if (c.fault) s.fault(c.fault);
    RUN_RESULT r = s.run({});
    expect_finished(r, 0);
    EXPECT_EQ(s.count_invocations({"modifyvm", "--vrde", "on", "--vrdeextpack", "default"}),
              c.enabled ? 1 : 0);
    EXPECT_EQ(s.count_log_lines("Required extension pack not installed, remote desktop not "
                                "enabled."),
              c.enabled ? 0 : 1);
    std::string addr = r.first("remote_desktop_addr").get("addr");
    if (c.enabled) {
        // The port is not fixed, so the expected address is built from the file vmtender leaves in
        // the slot.
        std::string rdp = s.slot_file("vbox_remote_desktop.xml");
        ASSERT_NE(rdp.find("<host_port>"), std::string::npos);
        // The tag is 11 characters long and stoi stops at the first non-digit, so
        // "<host_port>3390</host_port>" yields 3390. The assertion before it matters: adding 11 to
        // npos would wrap round to offset 10.
        EXPECT_EQ(addr, "127.0.0.1:" +
                            std::to_string(std::stoi(rdp.substr(rdp.find("<host_port>") + 11))));
    } else {
        EXPECT_EQ(addr, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RemoteDesktop,
                         ::testing::Values(DESKTOP_CASE{"rdp_70_pack", "7.0", true, true},
                                           DESKTOP_CASE{"rdp_70_no_pack", "7.0", false, false},
                                           // The pack was renamed in 7.1.
                                           DESKTOP_CASE{"rdp_71_pack", "7.1", true, true},
                                           // ... within 7.1.x: 7.1.10 still has the old name.
                                           DESKTOP_CASE{"rdp_7110_old_name", "7.1.10", true, true},
                                           DESKTOP_CASE{"rdp_720_no_pack", "7.2.0", false, false},
                                           // From 7.2.6 the server is built in where its library is
                                           // installed: no pack needed, none has a module.
                                           DESKTOP_CASE{"rdp_726_pack", "7.2.6", true, true},
                                           DESKTOP_CASE{"rdp_726_no_pack", "7.2.6", false, true},
                                           DESKTOP_CASE{"rdp_726_no_library", "7.2.6", true, false,
                                                        "no-vrdp-library"},
                                           DESKTOP_CASE{"rdp_726_no_library_no_pack", "7.2.6",
                                                        false, false, "no-vrdp-library"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the network throttle ---

TEST(Versions, NetworkThrottleReachesTheAdapter) {
    // Follows the limit from the client's preference through the VBoxManage call to the adapter's
    // line in the machine's own log.
    SCENARIO s("throttle_bound");
    s.write_job(job_xml("<enable_network/>\n"));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({"--max-down", "102400"}, [](SCENARIO& sc) {
        // The preference is in bytes and the call in units of 1024: 102400 / 1024 = 100, hence
        // "100K".
        ASSERT_TRUE(sc.wait_for_invocations({"bandwidthctl", "set", "100K"}));
        // The recorded call only shows that the change was requested. Quitting before the machine
        // logs it could end the run with the limit not yet applied.
        ASSERT_TRUE(SCENARIO::wait_until([&] {
            return read_text_file(sc.machine_log_path()).find("BWC: bandwidth group changed:") !=
                   std::string::npos;
        }));
        sc.send("quit");
    });
    expect_temporary(r, "");
    std::string group = group_of(s);
    ASSERT_NE(group, "_net");
    EXPECT_EQ(s.count_invocations({"modifyvm", "--nicbandwidthgroup1", group}), 1);
    // Still readable after the run because a quit keeps the machine. The default limit expected
    // below, 1099511627776, is 2 to the power 40.
    std::string log = read_text_file(s.machine_log_path());
    // Shaped from the start at the default, then limited to what the preferences allow.
    EXPECT_NE(log.find("NetShaper: e1000#0 is shaped by group '" + group +
                       "', limit 1099511627776 bytes/s"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("BWC: bandwidth group changed: " + group + ": e1000#0 limited to 102400 bytes/s"),
        std::string::npos)
        << log;
}

// --- the version banner ---

TEST(Versions, WarningBeforeTheVersionStillGivesTheStorageOptionsAndTheDisk) {
    SCENARIO s("banner_warning");
    s.write_job(
        job_xml("<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                "<completion_trigger_file>done</completion_trigger_file>\n"));
    // Writing the trigger file ends the job. The long sleep keeps the guest alive past that, so
    // the finish comes from the trigger and not from the guest exiting.
    s.write_guest(
        "#!/bin/sh\necho guest: from the disk\nsleep 2\nprintf '0\\n0\\n' > done\n"
        "sleep 600\n");
    s.fault("version-warning");
    RUN_RESULT r = s.run({});
    expect_finished(r, 0);
    EXPECT_EQ(s.count_log_lines("Detected: VirtualBox VboxManage Interface (Version: "
                                "7.0.14r161095)"),
              1);
    // The option's name depends on the detected version, so this shows that the version was read
    // correctly despite the warning ahead of it.
    EXPECT_EQ(s.count_invocations({"storagectl", "--portcount", "3"}), 1);
    EXPECT_EQ(s.count_invocations({"--sataportcount"}), 0);
    // The guest ran from the disk, so the machine had it.
    EXPECT_NE(s.log().find("guest: from the disk"), std::string::npos);
}

TEST(Versions, BannerWithoutAVersionIsNoVirtualBox) {
    SCENARIO s("banner_none");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    // Replaces the whole answer to --version, leaving text with no version in it. The job must
    // then be put off, not failed, and no machine created.
    s.fault("output --version WARNING: The vboxdrv kernel module is not loaded.");
    RUN_RESULT r = s.run({});
    expect_temporary(r, "Detection of VM Hypervisor failed.");
    EXPECT_EQ(s.count_invocations({"createvm"}), 0);
}

TEST(Versions, TranslatedLabelsAreAHealthyVirtualBox) {
    SCENARIO s("translated");
    s.use_example("complete_with_message");
    s.fault("profile 7.1");
    s.fault("translated");
    RUN_RESULT r = s.run({}, nullptr, {"GUEST_STEPS=3"});
    expect_finished(r, 0);
    // A single run with no callback: the guest completes by itself. Translated output must not be
    // taken for a hypervisor that fails to answer.
    EXPECT_EQ(s.count_log_lines("WARNING: Communication with VM Hypervisor failed."), 0);
    EXPECT_EQ(s.log().find("Error in "), std::string::npos) << s.log();
}

// --- failures without a code during creation ---

struct CODELESS_CASE {
    // The flag temporary selects which expectation counts: reason when true, status when false.
    // The other one is just filler in the row, while logged is checked in both cases.
    const char* name;
    std::vector<std::string> faults;
    bool temporary;
    int status;
    std::string reason;
    std::string logged;
};

class CodeLessFailure : public ::testing::TestWithParam<CODELESS_CASE> {};

// The job asks for a SATA controller so that creation passes through the storage steps the faults
// break. Whichever way the job ends, startvm must never have been called.
TEST_P(CodeLessFailure, EndsTheJobInsteadOfStartingWithoutTheDisk) {
    const CODELESS_CASE& c = GetParam();
    SCENARIO s(c.name);
    s.write_job(
        job_xml("<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"));
    s.write_guest(IDLE_GUEST);
    for (const auto& f : c.faults) s.fault(f);
    RUN_RESULT r = s.run({});
    if (c.temporary) {
        expect_temporary(r, c.reason);
    } else {
        expect_finished(r, c.status);
    }
    EXPECT_NE(s.log().find(c.logged), std::string::npos) << s.log();
    EXPECT_EQ(s.count_invocations({"startvm"}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CodeLessFailure,
    ::testing::Values(
        // A VirtualBox older than 4.3 gets the old option, which this one refuses (exit 2).
        CODELESS_CASE{"codeless_unknown_option",
                      {"version 4.2.20r90983"},
                      true,
                      0,
                      "Please upgrade QUELK to the latest version.",
                      "Unknown option: --sataportcount"},
        CODELESS_CASE{"codeless_no_controller",
                      {"output storageattach exit=1 VBoxManage: error: Could not find a "
                       "controller named 'Hard Disk Controller'"},
                      false,
                      -161,
                      "",
                      "Error in storage attach (fixed disk) for VM: -161"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- acceleration under a hypervisor ---

class UnderAHypervisor : public ::testing::TestWithParam<const char*> {};

TEST_P(UnderAHypervisor, SixtyFourBitJobRuns) {
    std::string profile = GetParam();
    SCENARIO s("nested_" + std::string(profile == "6.1" ? "61" : "726"));
    // The offset is taken from a job without extras, which works because os_name precedes them.
    // Replacing the 7 characters of "Linux26" gives "Linux26_64".
    s.write_job(job_xml("<job_duration>3</job_duration>\n")
                    .replace(job_xml("").find("Linux26"), 7, "Linux26_64"));
    s.write_guest(IDLE_GUEST);
    s.fault("profile " + profile);
    // Presents the host as a virtual machine whose processor still offers vmx, the case where
    // acceleration can be kept.
    RUN_RESULT r = s.run({"--host", "p_features=fpu sse2 vmx hypervisor"});
    expect_finished(r, 0);
    // No call may touch the setting at all, neither on nor off; the single log line shows that the
    // case was noticed.
    EXPECT_EQ(s.count_invocations({"--hwvirtex"}), 0);
    EXPECT_EQ(s.count_log_lines("Hardware acceleration stays enabled"), 1);
    EXPECT_EQ(s.log().find("Running under Hypervisor."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Versions, UnderAHypervisor, ::testing::Values("6.1", "7.2.6"),
                         [](const auto& info) {
                             return std::string(info.param[0] == '6' ? "v61" : "v726");
                         });

// --- machine states ---

TEST(Versions, CrashWithASavedStateIsAnErrorStop) {
    SCENARIO s("aborted_saved");
    s.write_job(job_xml(""));
    // The guest takes its VM process down with it.
    s.write_guest("#!/bin/sh\necho guest: up\nsleep 3\nkill -9 $PPID\nsleep 600\n");
    s.fault("aborted-saved");
    RUN_RESULT r = s.run({});
    // The job ends for good with an error status here; a temporary exit would have led to another
    // try.
    expect_finished(r, 194);
    EXPECT_NE(s.log().find("new = 'aborted-saved'"), std::string::npos) << s.log();
    EXPECT_EQ(s.count_log_lines("VM Premature Shutdown Detected."), 1);
}

}  // namespace
