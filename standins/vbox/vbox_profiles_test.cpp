// The versions the stand-in plays, and the faults real VirtualBox shows beyond the happy path.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "vbox_test_util.h"

namespace vbtest {
namespace {

// Plays one version or one scripted failure at a time and compares what VBoxManage prints, its
// exit status and the machine's log with the expected text. A test usually creates a machine with
// make_vm, writes its rules with faults, runs commands through vbm and reads the result back with
// info, state or vm_log. A later call to faults replaces the rules of the earlier one, which lets
// one test walk through several profiles. Guests are small shell scripts: one that exits at once
// powers its machine off, one that loops keeps it running until a command or a signal ends it.
class VboxStandinProfiles : public VBoxTest {};

// The version, pack and vrde strings keep their newline so that a match also fixes where the line
// ends; the log checks cut it off again.
struct ProfileCase {
    const char* profile;
    const char* version;
    const char* pack;         // "Pack no. 0:" line
    const char* vrde;         // "VRDE Module:" line
    bool crypto;              // "Crypto Module:" line
    const char* info_second;  // the line after name= in showvminfo --machinereadable
    const char* api;          // "API version:" value
};

TEST_F(VboxStandinProfiles, EachVersionAnswersInItsOwnShape) {
    const ProfileCase cases[] = {
        {"6.1", "6.1.50r161033\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "VRDE Module:  VBoxVRDP\n", false, "groups=\"/\"", "6_1"},
        {"7.0", "7.0.14r161095\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         "VRDE Module:    VBoxVRDP\n", true, "Encryption:     disabled", "7_0"},
        {"7.1", "7.1.12r169651\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "VRDE Module:    VBoxVRDP\n", true, "encryption=\"disabled\"", "7_1"},
        {"7.2.0", "7.2.4r170995\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "VRDE Module:    VBoxVRDP\n", true, "encryption=\"disabled\"", "7_2"},
        {"7.2.6", "7.2.6r172322\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         "VRDE Module:    \n", true, "encryption=\"disabled\"", "7_2"},
    };
    make_vm("p", "#!/bin/sh\nexit 0\n");
    for (const ProfileCase& c : cases) {
        faults(std::string("profile ") + c.profile + "\n");
        EXPECT_EQ(vbm({"-q", "--version"}).out, c.version) << c.profile;
        std::string packs = vbm({"list", "extpacks"}).out;
        EXPECT_NE(packs.find(c.pack), std::string::npos) << c.profile << "\n" << packs;
        EXPECT_NE(packs.find(c.vrde), std::string::npos) << c.profile << "\n" << packs;
        EXPECT_EQ(packs.find("Crypto Module:") != std::string::npos, c.crypto) << c.profile;
        std::string mr = info("p");
        EXPECT_EQ(mr.find(std::string("name=\"p\"\n") + c.info_second + "\n"), 0u)
            << c.profile << "\n"
            << mr.substr(0, 120);
        EXPECT_EQ(mr.find("platformArchitecture=\"x86\"") != std::string::npos,
                  std::string(c.profile) >= "7.1")
            << c.profile;
        std::string props = vbm({"list", "systemproperties"}).out;
        EXPECT_NE(props.find(std::string("API version:") + std::string(21, ' ') + c.api + "\n"),
                  std::string::npos)
            << c.profile << "\n"
            << props.substr(0, 80);

        // The machine's log names the same version and pack.
        std::string version = std::string(c.version, std::strlen(c.version) - 1);
        std::string release =
            version.substr(0, version.find('r')) + " " + version.substr(version.find('r'));
        std::string pack = std::string(c.pack).substr(14);
        pack.pop_back();
        std::string module = std::string(c.vrde).substr(std::string(c.vrde).find_last_of(' ') + 1);
        module.pop_back();
        ASSERT_EQ(vbm({"startvm", "p"}).exit_code, 0) << c.profile;
        // The guest ends at once and its VM process with it: wait for that process to go,
        // cheaply. Asking VBoxManage over and over would starve the very process waited
        // for on one busy core under the sanitizers.
        EXPECT_TRUE(eventually([&] { return processes_of_home(home).empty(); }, 300));
        EXPECT_EQ(state("p"), "poweroff") << c.profile;
        std::string log = vm_log("p");
        EXPECT_NE(log.find("VirtualBox VM " + release + " linux.amd64"), std::string::npos)
            << c.profile << "\n"
            << log.substr(0, 200);
        EXPECT_NE(
            log.find("  " + pack + " (Version: " + release + "; VRDE Module: " + module + ")"),
            std::string::npos)
            << c.profile << "\n"
            << log;
    }
    // Without a profile rule the version a `version` rule reports picks one.
    // The pack was renamed within 7.1.x.
    faults("version 7.1.4r165100\n");
    EXPECT_EQ(vbm({"-q", "--version"}).out, "7.1.4r165100\n");
    EXPECT_NE(vbm({"list", "extpacks"}).out.find("Oracle VM VirtualBox Extension Pack"),
              std::string::npos);
    faults("version 7.1.14r170224\n");
    EXPECT_NE(vbm({"list", "extpacks"}).out.find("Oracle VirtualBox Extension Pack"),
              std::string::npos);
}

// What tells a caller whether remote desktop is there, and the lines that come and go.
TEST_F(VboxStandinProfiles, RemoteDesktopPackAndHostLinesByVersion) {
    const std::string pad33 = "Remote desktop ExtPack:          ";
    struct Case {
        const char* rules;
        const char* description;  // "Description:" value, empty without a pack
        const char* remote_desktop;
        bool vmsave_line;
        bool encryption_line;
    } cases[] = {
        {"profile 6.1",
         "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
         "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.",
         "Oracle VM VirtualBox Extension Pack", false, false},
        {"profile 7.0",
         "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
         "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, "
         "full VM encryption.",
         "Oracle VM VirtualBox Extension Pack", true, true},
        {"profile 7.0\nno-extpack", "", "", true, true},
        {"profile 7.1.10", nullptr, "Oracle VM VirtualBox Extension Pack", true, true},
        {"profile 7.1", nullptr, "Oracle VirtualBox Extension Pack", true, true},
        {"profile 7.2.0",
         "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk "
         "Encryption, full VM encryption.",
         "Oracle VirtualBox Extension Pack", true, true},
        {"profile 7.2.6", "Oracle Cloud Infrastructure integration, PXE ROM.", "Built-in-VBoxVRDP",
         true, true},
        {"profile 7.2.6\nno-extpack", "", "Built-in-VBoxVRDP", true, true},
        {"profile 7.2.6\nno-vrdp-library", "Oracle Cloud Infrastructure integration, PXE ROM.", "",
         true, true},
    };
    for (const Case& c : cases) {
        faults(std::string(c.rules) + "\n");
        std::string packs = vbm({"list", "extpacks"}).out;
        if (c.description && *c.description) {
            EXPECT_NE(packs.find(std::string(c.description) + "\n"), std::string::npos)
                << c.rules << "\n"
                << packs;
        }
        std::string props = vbm({"list", "systemproperties"}).out;
        EXPECT_NE(props.find(pad33 + c.remote_desktop + "\n"), std::string::npos) << c.rules << "\n"
                                                                                  << props;
        EXPECT_EQ(props.find("VM encryption ExtPack:") != std::string::npos, c.encryption_line)
            << c.rules;
        std::string host = vbm({"list", "hostinfo"}).out;
        EXPECT_EQ(host.find("Processor supports virt. vmsave/vmload:") != std::string::npos,
                  c.vmsave_line)
            << c.rules;
    }
    // 7.2.6 without the library: a machine asking for remote desktop runs without it.
    make_vm("r", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(vbm({"modifyvm", "r", "--vrde", "on", "--vrdeport", "5000"}).exit_code, 0);
    ASSERT_EQ(vbm({"startvm", "r"}).exit_code, 0);
    EXPECT_TRUE(
        eventually([&] { return info("r").find("VMState=\"poweroff\"") != std::string::npos; }));
    std::string log = vm_log("r");
    EXPECT_NE(log.find("Remote Desktop Extension is not available"), std::string::npos) << log;
    EXPECT_EQ(log.find("VRDE: TCP server listening"), std::string::npos) << log;
}

// Runs one modifyvm per row under the row's profile. All rows work on the same machine, so
// accepted settings stay in place for the rows after them.
TEST_F(VboxStandinProfiles, OptionSpellingsFollowTheVersion) {
    make_vm("o", "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* profile;
        std::vector<std::string> options;
        bool accepted;
    } cases[] = {
        {"6.1", {"--nat-pf1", "web,tcp,,8080,,80"}, false},
        {"6.1", {"--natpf1", "web,tcp,,8080,,80"}, true},
        {"6.1", {"--audio-driver", "none"}, false},
        {"6.1", {"--x86-hwvirtex", "off"}, false},
        {"6.1", {"--clipboard-mode", "disabled"}, true},
        {"7.0", {"--cable-connected1", "on"}, true},
        {"7.0", {"--x86-hwvirtex", "off"}, false},
        {"7.0", {"--audio-driver", "none"}, true},
        {"7.1", {"--x86-hwvirtex", "off"}, true},
        {"7.2.6", {"--hwvirtex", "off"}, true},
    };
    for (const Case& c : cases) {
        faults(std::string("profile ") + c.profile + "\n");
        std::vector<std::string> args{"modifyvm", "o"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome r = vbm(args);
        // The test is on equality of two booleans, so an option accepted by the wrong version
        // fails just as a refused one does.
        EXPECT_EQ(r.exit_code == 0, c.accepted) << c.profile << " " << c.options[0] << r.all();
        if (!c.accepted) {
            // modifyvm reports an unknown option with exit status 1 and no result code.
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("Unknown option: " + c.options[0]), std::string::npos) << r.err;
            EXPECT_EQ(r.all().find("(0x"), std::string::npos) << r.all();
        }
    }
    faults("profile 6.1\n");
    // The same option is silent on 6.1, where the whole error stream must be empty, and draws a
    // notice on 7.0.
    EXPECT_EQ(vbm({"modifyvm", "o", "--audio", "none"}).err, "");
    faults("profile 7.0\n");
    EXPECT_NE(vbm({"modifyvm", "o", "--audio", "none"}).err.find("--audio is deprecated"),
              std::string::npos);
}

// The setting and the run are separate: showvminfo must give back "off" as it was stored, while
// the log reports that hardware virtualization was forced on.
TEST_F(VboxStandinProfiles, HwvirtexOffIsKeptButTheMachineRunsAccelerated) {
    // The loop keeps the guest alive; with a script that exits, the check for "running" below
    // could find the machine already off.
    make_vm("hv", "#!/bin/sh\necho guest runs\nwhile true; do sleep 0.05; done\n");
    ASSERT_EQ(vbm({"modifyvm", "hv", "--hwvirtex", "off"}).exit_code, 0);
    EXPECT_NE(info("hv").find("hwvirtex=\"off\""), std::string::npos);
    ASSERT_EQ(vbm({"startvm", "hv"}).exit_code, 0);
    EXPECT_EQ(state("hv"), "running");
    // Guest output reaches the log some time after startvm returns, hence the wait. The HM line is
    // then read once, so it must be there by the time the guest has spoken.
    EXPECT_TRUE(eventually([&] { return vm_log("hv").find("guest runs") != std::string::npos; }));
    EXPECT_NE(vm_log("hv").find("HM: fHMForced=true - No raw-mode support in this build!"),
              std::string::npos);
    ASSERT_EQ(vbm({"controlvm", "hv", "poweroff"}).exit_code, 0);
}

TEST_F(VboxStandinProfiles, BandwidthLimitReachesOnlyABoundAdapter) {
    make_vm("bw", "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
    ASSERT_EQ(vbm({"bandwidthctl", "bw", "add", "bw_net", "--type", "network", "--limit", "1024G"})
                  .exit_code,
              0);
    // Unbound: the group exists, the adapter is not shaped, a new limit reaches nothing.
    ASSERT_EQ(vbm({"startvm", "bw"}).exit_code, 0);
    ASSERT_EQ(vbm({"bandwidthctl", "bw", "set", "bw_net", "--limit", "100K"}).exit_code, 0);
    std::string log = vm_log("bw");
    EXPECT_EQ(log.find("NetShaper:"), std::string::npos) << log;
    EXPECT_EQ(log.find("BWC:"), std::string::npos) << log;
    ASSERT_EQ(vbm({"controlvm", "bw", "poweroff"}).exit_code, 0);

    // Bound: shaped from the start, and a new limit reaches it at once.
    ASSERT_EQ(vbm({"modifyvm", "bw", "--nicbandwidthgroup1", "bw_net"}).exit_code, 0);
    // No per-adapter key shows the binding (as in VirtualBox); the settings file does.
    EXPECT_EQ(info("bw").find("nicbandwidthgroup1"), std::string::npos);
    EXPECT_NE(slurp(slot + "/bw/bw.vbox").find("bandwidthGroup=\"bw_net\""), std::string::npos);
    ASSERT_EQ(vbm({"startvm", "bw"}).exit_code, 0);
    EXPECT_NE(vm_log("bw").find("NetShaper: e1000#0 is shaped by group 'bw_net', limit 102400 "
                                "bytes/s"),
              std::string::npos)
        << vm_log("bw");
    ASSERT_EQ(vbm({"bandwidthctl", "bw", "set", "bw_net", "--limit", "200K"}).exit_code, 0);
    EXPECT_TRUE(
        log_shows("bw", "BWC: bandwidth group changed: bw_net: e1000#0 limited to 204800 bytes/s"));
    ASSERT_EQ(vbm({"controlvm", "bw", "poweroff"}).exit_code, 0);
    // A group in use cannot be removed; unbound it can.
    Outcome in_use = vbm({"bandwidthctl", "bw", "remove", "bw_net"});
    EXPECT_EQ(in_use.exit_code, 1);
    EXPECT_NE(in_use.err.find("is currently in use"), std::string::npos) << in_use.err;
    ASSERT_EQ(vbm({"modifyvm", "bw", "--nicbandwidthgroup1", "none"}).exit_code, 0);
    EXPECT_EQ(vbm({"bandwidthctl", "bw", "remove", "bw_net"}).exit_code, 0);
}

// Each row pairs fault rules with the texts they must produce and one text that belongs to another
// shape of the failure, which must not appear.
TEST_F(VboxStandinProfiles, ServiceGoneInLinuxAndWindowsShapes) {
    struct Case {
        const char* rules;
        std::vector<std::string> texts;
        const char* absent;
    } cases[] = {
        {"service-died showvminfo count=1\n",
         {"VBoxManage: error: Code NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object "
          "failed (extended info not available)\n"},
         "Failed to create"},
        {"service-died showvminfo count=1 NS_ERROR_ABORT\n",
         {"Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)"},
         "RPC_S"},
        {"windows\nservice-died showvminfo count=1\n",
         {"VBoxManage.exe: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba)"},
         "NS_ERROR"},
        {"windows\nunreachable count=1\n",
         {"VBoxManage.exe: error: Failed to create the VirtualBox object!\n",
          "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed"},
         "NS_ERROR"},
    };
    for (const Case& c : cases) {
        faults(c.rules);
        // No machine "x" exists. The first call must fail before any lookup; the second call's
        // VBOX_E_OBJECT_NOT_FOUND proves that the lookup is reached once count=1 is used up.
        Outcome r = vbm({"showvminfo", "x", "--machinereadable"});
        EXPECT_EQ(r.exit_code, 1) << c.rules;
        for (const std::string& t : c.texts) EXPECT_NE(r.err.find(t), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
        // Spent: the next call reaches the service.
        EXPECT_NE(vbm({"showvminfo", "x"}).err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    }
}

TEST_F(VboxStandinProfiles, WarningBeforeTheVersionAndTranslatedLabels) {
    faults("version-warning count=1\n");
    // The warning arrives in the same stream as the version and ahead of it, so a caller that
    // takes the first line as the version gets the warning instead.
    EXPECT_EQ(vbm({"-q", "--version"}).out,
              "WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
              "id.\n7.0.14r161095\n");
    EXPECT_EQ(vbm({"-q", "--version"}).out, "7.0.14r161095\n");

    make_vm("t", "#!/bin/sh\nexit 0\n");
    faults("translated\n");
    // The translated rule has no count, so it stays in force for all the commands below.
    std::string host = vbm({"list", "hostinfo"}).out;
    EXPECT_EQ(host.find("Processor count:"), std::string::npos) << host;
    EXPECT_NE(host.find("Prozessoranzahl: "), std::string::npos) << host;
    EXPECT_NE(vbm({"showvminfo", "t"}).out.find("Zustand:"), std::string::npos);
    // Machine-readable keys and values are never translated.
    EXPECT_NE(info("t").find("VMState=\"poweroff\"\n"), std::string::npos);
    EXPECT_NE(vbm({"list", "extpacks"}).out.find("VBoxVRDP"), std::string::npos);
}

// One thread sits in the hanging command while the test issues others, finds the hung process and
// ends it with SIGTERM.
TEST_F(VboxStandinProfiles, HangHoldsNothingAndEndsWithSigterm) {
    make_vm("h", "#!/bin/sh\nexit 0\n");
    faults("hang showvminfo count=1\n");
    std::thread hung([&] {
        Outcome r = vbm({"showvminfo", "h", "--machinereadable"});
        // A process ended by a signal is reported the shell's way, as 128 plus the signal number:
        // 128 + 15 = 143.
        EXPECT_EQ(r.exit_code, 128 + SIGTERM);
        EXPECT_EQ(r.out, "");
    });
    // Other commands go on meanwhile: the hung one holds no lock.
    ASSERT_TRUE(eventually([&] {
        // The rule covers a single showvminfo. Seeing that command as the last one logged shows
        // that the thread got there first, so the query below does not take the hang itself.
        std::vector<std::string> inv = invocations();
        return !inv.empty() && inv.back().find("\"showvminfo\" \"h\"") != std::string::npos;
    }));
    EXPECT_EQ(state("h"), "poweroff");
    // The hung invocation is the one VBoxManage process of this home still running.
    int pid = 0;
    ASSERT_TRUE(eventually([&] {
        // The kernel ends the name in /proc/<pid>/comm with a newline, so the comparison needs one
        // too.
        for (int p : processes_of_home(home))
            if (slurp("/proc/" + std::to_string(p) + "/comm") == "VBoxManage\n") pid = p;
        return pid > 0;
    }));
    // S is an interruptible sleep and R is running; a zombie or a stopped process would fail here.
    EXPECT_EQ(proc_state(pid) == 'S' || proc_state(pid) == 'R', true);
    kill(pid, SIGTERM);
    hung.join();
}

// Both profiles get the aborted-saved rule, yet on 6.1 the machine must still end as plain
// "aborted". Each profile uses its own machine, c70 or c61.
TEST_F(VboxStandinProfiles, CrashLeavesAbortedSavedFrom70AndAbortedOn61) {
    for (const char* profile : {"7.0", "6.1"}) {
        std::string vm = std::string("c") + (profile[0] == '7' ? "70" : "61");
        make_vm(vm, "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
        faults(std::string("profile ") + profile + "\naborted-saved\n");
        ASSERT_EQ(vbm({"startvm", vm}).exit_code, 0);
        int pid = vm_pid(vm);
        ASSERT_GT(pid, 0);
        // SIGKILL cannot be caught, so the machine's process has no chance to record how it ended.
        kill(pid, SIGKILL);
        // The state is read only once the process is gone; before that the machine could still
        // count as running.
        ASSERT_TRUE(eventually([&] { return !alive(pid); }));
        std::string want = profile[0] == '7' ? "aborted-saved" : "aborted";
        EXPECT_EQ(state(vm), want) << profile;
        if (want == "aborted-saved") {
            EXPECT_NE(info(vm).find("VMStateFile="), std::string::npos);
            // Starting from aborted-saved must resume the saved state, which the log line
            // confirms, rather than boot afresh.
            ASSERT_EQ(vbm({"startvm", vm}).exit_code, 0);
            EXPECT_EQ(state(vm), "running");
            EXPECT_NE(vm_log(vm).find("SSM: Restoring the machine state (saved)"),
                      std::string::npos);
        } else {
            ASSERT_EQ(vbm({"startvm", vm}).exit_code, 0);
        }
        ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).exit_code, 0);
    }
}

// showvminfo opens the settings file of the machine asked about, and no other.
TEST_F(VboxStandinProfiles, ShowvminfoReadsOnlyTheMachineAsked) {
    for (const char* vm : {"first", "second", "third"}) make_vm(vm, "#!/bin/sh\nexit 0\n");
    // Renamed: the index follows.
    ASSERT_EQ(vbm({"modifyvm", "third", "--name", "renamed"}).exit_code, 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    std::map<int, std::string> files;
    for (const char* vm : {"first", "second", "third"}) {
        std::string file = slot + "/" + vm + "/" + vm + ".vbox";
        ASSERT_TRUE(exists(file)) << file;
        files[inotify_add_watch(watch, file.c_str(), IN_OPEN)] = vm;
    }
    auto opened = [&] {
        std::set<std::string> names;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(watch, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                names.insert(files[ev->wd]);
                p += sizeof(inotify_event) + ev->len;
            }
        return names;
    };
    opened();
    info("second");
    EXPECT_EQ(opened(), std::set<std::string>{"second"});
    EXPECT_NE(vbm({"showvminfo", "renamed", "--machinereadable"}).out.find("name=\"renamed\""),
              std::string::npos);
    EXPECT_EQ(opened(), std::set<std::string>{"third"});
    // By UUID too.
    std::string mr = info("first");
    size_t at = mr.find("UUID=\"") + 6;
    std::string id = mr.substr(at, mr.find('"', at) - at);
    opened();
    EXPECT_NE(vbm({"showvminfo", id, "--machinereadable"}).out.find("name=\"first\""),
              std::string::npos);
    EXPECT_EQ(opened(), std::set<std::string>{"first"});
    // Other commands read every machine.
    vbm({"list", "vms"});
    EXPECT_EQ(opened().size(), 3u);
    close(watch);
}

TEST_F(VboxStandinProfiles, WithoutUserHomeQueriesWriteNothingAndChangesGoElsewhere) {
    std::string own = root + "/own";
    std::string setup = "unset VBOX_USER_HOME XDG_STATE_HOME; export HOME=" + own;
    ASSERT_TRUE(std::filesystem::create_directories(own));
    auto nothing_written = [&own] { return std::filesystem::is_empty(own); };
    for (const std::vector<std::string>& query : {std::vector<std::string>{"--version"},
                                                  {"-q", "--version"},
                                                  {"list", "vms"},
                                                  {"list", "hostinfo"},
                                                  {"list", "systemproperties"},
                                                  {"list", "extpacks"},
                                                  {"showvminfo", "nosuch", "--machinereadable"},
                                                  {"snapshot", "nosuch", "list"},
                                                  {}}) {
        vbm(query, setup);
        EXPECT_TRUE(nothing_written()) << (query.empty() ? "" : query[0]);
    }
    // A change needs a home: the stand-in's own, never $HOME/.VirtualBox.
    Outcome r = vbm({"createvm", "--name", "x", "--basefolder", slot, "--register"}, setup);
    EXPECT_EQ(r.exit_code, 0) << r.all();
    EXPECT_FALSE(exists(own + "/.VirtualBox"));
    EXPECT_TRUE(exists(own + "/.local/state/vbox-standin/standin-invocations.log"));
    // Queries read that home and still write nothing to it.
    std::string log = slurp(own + "/.local/state/vbox-standin/standin-invocations.log");
    std::string svc = slurp(own + "/.local/state/vbox-standin/VBoxSVC.log");
    EXPECT_NE(vbm({"list", "vms"}, setup).out.find("\"x\""), std::string::npos);
    EXPECT_EQ(slurp(own + "/.local/state/vbox-standin/standin-invocations.log"), log);
    EXPECT_EQ(slurp(own + "/.local/state/vbox-standin/VBoxSVC.log"), svc);
    EXPECT_EQ(vbm({"unregistervm", "x", "--delete"}, setup).exit_code, 0);
}

}  // namespace
}  // namespace vbtest
