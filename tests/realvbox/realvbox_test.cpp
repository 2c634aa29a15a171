// vmtender's controller against real VirtualBox: creation for every sample and the job
// variants that change commands, the restart paths, and snapshots of a stopped machine.
#include "realvbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

using INFO = std::map<std::string, std::string>;

// One slot, one VirtualBox home and service, and the controller.
class RealVbox : public ::testing::Test {
  protected:
    // The macro's FAIL and GTEST_SKIP return from SetUp, and gtest then does not run the test
    // body. So a body can count on service and vm being set, and no helper checks them for null.
    void SetUp() override {
        std::string bin;
        REQUIRE_REAL_VBOX(bin);
        // The controller is never handed the service: the scope sets VBOX_USER_HOME,
        // VBOX_IPC_SOCKETID and PATH for this process, and the controller's children inherit them.
        // The scope therefore has to exist before any controller runs a command.
        service = std::make_unique<realvbox::SERVICE_SCOPE>(bin, slot.dir + "/vbox-home");
        vm = std::make_unique<vboxmanage::VBOX_VM>();
    }

    // A real, empty VDI in the slot, known to no registry (as a job brings it).
    void make_vdi(const std::string& file) {
        std::string path = slot.dir + "/" + file;
        // A failed ASSERT here leaves only this helper, not the test that called it.
        realvbox::ANSWER a =
            service->run({"createmedium", "disk", "--filename", path, "--size", "4"});
        ASSERT_EQ(a.exit_status, 0) << a.err;
        // Without --delete this drops the disk from the registry and leaves the file, so the
        // controller meets a disk it has to register itself.
        a = service->run({"closemedium", "disk", path});
        ASSERT_EQ(a.exit_status, 0) << a.err;
    }

    // The job file, read by the controller, with the names the driver gives.
    void use_job(const std::string& xml, const std::string& name = "quelk_realvbox") {
        // The file has to be written before parse reads it, and the names are set by hand after
        // it. The default machine name is the same on each call, which is how a second controller
        // in the same slot finds the first one's machine.
        TEMP_SLOT::write(slot.dir + "/vbox_job.xml", xml);
        ASSERT_EQ(vm->parse(JOB_FILE_NAME), 0);
        vm->machine_name = name;
        vm->machine_description = "realvbox_job_0";
        vm->cpu_count = "1";
        vm->disk_image_file = "vm_image.vdi";
        vm->iso_image_file = "vm_isocontext.iso";
        vm->cache_disk_file = "vm_cache.vdi";
        vm->floppy_image_file = "vm_floppy_3.img";
    }

    // Registration or creation as at start-up, stopping before startvm.
    int prepare() {
        // Stops the controller once the machine is registered, so these tests look at a machine
        // that was never started.
        vm->stop_after_registration = true;
        capture_stderr();
        int rc = vm->setup_environment();
        // A failed setup skips the preparation but still falls through to the capture below, so
        // the log holds the reason. ERR_FOPEN counts as success here; other codes reach the caller
        // unchanged, as the bridged test needs for ERR_NOT_FOUND.
        if (rc == 0) rc = vm->prepare_and_start(false);
        log += captured_stderr();
        return rc == ERR_FOPEN ? 0 : rc;
    }

    // Reads the machine-readable answer into a map, split at the first '=' of a line. A line "Hard
    // Disk Controller-0-0"="/slot/vm_image.vdi" gives the key and the path, both without quotes.
    // The exit status is not looked at, and a key that is absent reads as an empty string through
    // operator[], so callers compare with a definite value.
    INFO vminfo(const std::string& name) {
        INFO info;
        realvbox::ANSWER a = service->run({"showvminfo", name, "--machinereadable"});
        // The callback is used as a plain walk: it returns false for each line, so no line counts
        // as the one searched for and the whole answer is read.
        vbox_output::any_line(a.out, [&info](std::string_view line) {
            size_t eq = line.find('=');
            if (eq == std::string_view::npos) return false;
            auto unquote = [](std::string_view s) {
                // The length test comes first because a lone quote is both front and back, and
                // size() - 2 would wrap round for it. Only quotes enclosing the whole text go: a
                // value such as "group",Network,0 keeps its own.
                if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
                    s = s.substr(1, s.size() - 2);
                return std::string(s);
            };
            info[unquote(line.substr(0, eq))] = unquote(line.substr(eq + 1));
            return false;
        });
        return info;
    }

    // (command, exit code) of every traced call, in order.
    std::vector<std::pair<std::string, int>> traced() {
        // Pairs each exit code with the last command line before it. The trace goes on growing
        // when a test makes a second controller in the same slot, so counts taken from it are
        // totals for the whole test.
        std::vector<std::pair<std::string, int>> calls;
        std::string command;
        for (const std::string& line : TEMP_SLOT::lines(slot.dir + "/vbox_trace.txt")) {
            if (line.rfind("Command: ", 0) == 0) command = line.substr(9);
            if (line.rfind("Exit Code: ", 0) == 0)
                calls.emplace_back(command, std::stoi(line.substr(11)));
        }
        return calls;
    }
    // Counts calls, not occurrences, and counts failed calls too. Callers put blanks round a
    // subcommand, as in " createvm ", so that it does not match inside a longer word or a path.
    int count_traced(const std::string& words) {
        int n = 0;
        for (const auto& [command, code] : traced()) n += command.find(words) != std::string::npos;
        return n;
    }
    // From createvm on, every command succeeded.
    void expect_creation_succeeded() {
        // Commands before createvm may fail, since looking for a machine that is not there yet is
        // a normal step. The flag stays set once createvm is seen, and the last check keeps a
        // trace without any creation from passing.
        bool created = false;
        for (const auto& [command, code] : traced()) {
            created = created || command.find(" createvm ") != std::string::npos;
            if (created) {
                EXPECT_EQ(code, 0) << command << "\n" << log;
            }
        }
        EXPECT_TRUE(created) << log;
    }
    std::string settings(const std::string& name) {
        return TEMP_SLOT::read(slot.dir + "/" + name + "/" + name + ".vbox");
    }

    // Members are destroyed in reverse order: the controller, then the service scope, which waits
    // for its service to exit, and the slot last. The service's home lies inside the slot, so the
    // slot has to outlive it.
    TEMP_SLOT slot;
    std::unique_ptr<realvbox::SERVICE_SCOPE> service;
    std::unique_ptr<vboxmanage::VBOX_VM> vm;
    // Collects the stderr of all controller calls of a test, appended and never cleared, for the
    // failure messages.
    std::string log;
};

// --- creation ---

struct CREATION_CASE {
    // Also the suffix of the gtest name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char* name;
    const char* sample;  // examples/<sample>/vbox_job.xml, or null for job below
    const char* job;     // the job file's inner elements
    // info is not const because the checks read it with operator[], which inserts an absent key.
    std::function<void(const std::string& slot, const std::string& vm, INFO& info,
                       const std::string& settings, const std::string& log)>
        check;
};

// The smallest image VirtualBox takes as ISO 9660: a primary volume descriptor
// and the set terminator, at sectors 16 and 17.
std::string minimal_iso() {
    // 18 sectors of 2048 bytes are 36864 bytes; the descriptors start at 16 * 2048 = 32768 and 17
    // * 2048 = 34816.
    std::string image(2048 * 18, '\0');
    // Seven bytes: the type, the five letters of the identifier and the version. The literal is
    // split after the type because a hex escape takes all hex digits that follow, and the C and D
    // of CD001 are hex digits.
    image.replace(16 * 2048, 7,
                  std::string("\x01"
                              "CD001\x01",
                              7));
    image.replace(17 * 2048, 7,
                  std::string("\xff"
                              "CD001\x01",
                              7));
    return image;
}

std::string job_with(const std::string& inner) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>192</memory_size_mb>\n" +
           inner + "</vbox_job>\n";
}

// Keys read controller-port-device. The ISO cases cannot use this helper, as there the ISO takes
// port 0 and a cache disk goes to port 1.
void expect_disk_mode(const std::string& slot, INFO& info) {
    EXPECT_EQ(info["storagecontrollername0"], "Hard Disk Controller");
    EXPECT_EQ(info["Hard Disk Controller-0-0"], slot + "/vm_image.vdi");
}

// Each check holds only what is particular to its case; name, memory, bandwidth group and exit
// codes are checked for all cases in the test body.
const CREATION_CASE CREATIONS[] = {
    {"complete_with_message", "complete_with_message", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         // The test body compares memory with the value the controller parsed, so a misread job
         // file would agree with itself there; the fixed number here would catch it.
         EXPECT_EQ(info["memory"], "256");
         expect_disk_mode(slot, info);
         EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
         EXPECT_EQ(info["SharedFolderPathMachineMapping1"], slot + "/shared");
         EXPECT_EQ(info["cableconnected1"], "off");
     }},
    {"checkpoint_restart", "checkpoint_restart", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         expect_disk_mode(slot, info);
         EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
     }},
    {"kelb_duration_floppy", "kelb_duration", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         expect_disk_mode(slot, info);
         EXPECT_EQ(info["storagecontrollername1"], "Floppy Controller");
         EXPECT_EQ(info["Floppy Controller-0-0"], slot + "/vm_floppy_3.img");
         // count tells an absent key from an empty value, and does not insert the key as
         // operator[] would.
         EXPECT_EQ(info.count("SharedFolderNameMachineMapping1"), 0u);
     }},
    {"trickle_upload", "trickle_upload", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) { expect_disk_mode(slot, info); }},
    {"web_application_forwards", "web_application", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         expect_disk_mode(slot, info);
         EXPECT_EQ(info["cableconnected1"], "on");
         // The fields are rule name, protocol, host address, host port, guest address (empty) and
         // guest port. The host port is left open to any number; the guest port is fixed.
         EXPECT_THAT(info["Forwarding(0)"], MatchesRegex(".*,tcp,127\\.0\\.0\\.1,[0-9]+,,80"));
     }},
    {"real_guest", "real_guest", nullptr,
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         EXPECT_EQ(info["memory"], "128");
         expect_disk_mode(slot, info);
         EXPECT_EQ(info["Floppy Controller-0-0"], slot + "/vm_floppy_3.img");
         EXPECT_THAT(info["Forwarding(0)"], MatchesRegex(".*,tcp,127\\.0\\.0\\.1,[0-9]+,,80"));
     }},
    {"iso_with_cache_disk", nullptr,
     "<enable_isocontextualization/><enable_cache_disk/><enable_shared_directory/>\n",
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         EXPECT_EQ(info["storagecontrollertype0"], "IntelAhci");
         EXPECT_EQ(info["Hard Disk Controller-0-0"], slot + "/vm_isocontext.iso");
         EXPECT_EQ(info["Hard Disk Controller-1-0"], slot + "/vm_cache.vdi");
     }},
    {"iso_alone", nullptr, "<enable_isocontextualization/>\n",
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         EXPECT_EQ(info["Hard Disk Controller-0-0"], slot + "/vm_isocontext.iso");
         // "none" is a port that exists with nothing in it; a port that did not exist would read
         // as an empty string and fail here.
         EXPECT_EQ(info["Hard Disk Controller-1-0"], "none");
     }},
    {"port_forwards", nullptr,
     "<enable_network/><port_forward><host_port>18022</host_port><guest_port>22</guest_port>"
     "</port_forward><pf_guest_port>8080</pf_guest_port>\n",
     [](auto&, auto&, INFO& info, auto&, auto&) {
         // Joined so that the order in which VirtualBox lists the two rules does not matter.
         // MatchesRegex has to match the whole string, hence the ".*" at both ends of the pattern
         // below.
         std::string all = info["Forwarding(0)"] + "|" + info["Forwarding(1)"];
         EXPECT_THAT(all, HasSubstr(",tcp,127.0.0.1,18022,,22")) << all;
         EXPECT_THAT(all, MatchesRegex(".*,tcp,127\\.0\\.0\\.1,[0-9]+,,8080.*")) << all;
     }},
    {"remote_desktop_without_pack", nullptr, "<enable_remotedesktop/>\n",
     [](auto&, auto&, INFO& info, auto&, const std::string& log) {
         // These builds have no extension pack: the desktop stays off, the job goes on.
         EXPECT_EQ(info["vrde"], "off");
         EXPECT_THAT(log, HasSubstr("Required extension pack not installed"));
     }},
    {"sixty_four_bit", nullptr, "<enable_shared_directory/>\n",
     [](auto& slot, auto&, INFO& info, auto&, auto&) {
         EXPECT_EQ(info["ostype"].find("64-bit") != std::string::npos, true) << info["ostype"];
         expect_disk_mode(slot, info);
     }},
};

class Creation : public RealVbox, public ::testing::WithParamInterface<CREATION_CASE> {};

TEST_P(Creation, EveryCommandUpToTheStartSucceedsAndTheMachineIsAsAsked) {
    const CREATION_CASE& c = GetParam();
    std::string xml = c.sample ? TEMP_SLOT::read(std::string(VMT_SOURCE_DIR) + "/examples/" +
                                                 c.sample + "/vbox_job.xml")
                               : job_with(c.job);
    // The case is told by its name. The search must succeed, since replace throws on npos;
    // job_with always writes Linux26.
    if (std::string(c.name) == "sixty_four_bit")
        xml = std::string(xml).replace(xml.find("Linux26"), 7, "Linux26_64");
    // Comes before the media, because the enable_ flags tested below are filled in by parsing the
    // job.
    use_job(xml);
    make_vdi("vm_image.vdi");
    if (vm->enable_isocontextualization) {
        TEMP_SLOT::write(slot.dir + "/vm_isocontext.iso", minimal_iso());
        if (vm->enable_cache_disk) make_vdi("vm_cache.vdi");
    }
    if (vm->enable_shared_directory) fs::create_directories(slot.dir + "/shared");
    ASSERT_EQ(prepare(), 0) << log;
    expect_creation_succeeded();
    INFO info = vminfo(vm->machine_name);
    EXPECT_EQ(info["name"], vm->machine_name);
    EXPECT_EQ(info["memory"], std::to_string(static_cast<int>(vm->memory_size_mb)));
    // The throttle's group exists and the adapter is bound to it.
    std::string group = vm->machine_name + "_net";
    // The quotes are optional in the pattern, since vminfo leaves those that surround only the
    // group's name.
    EXPECT_THAT(info["BandwidthGroup0"], MatchesRegex("\"?" + group + "\"?,Network,.*"));
    std::string file = settings(vm->machine_name);
    // The group's line in showvminfo does not show who uses it, so the binding is looked up in the
    // settings file.
    EXPECT_THAT(file, HasSubstr("bandwidthGroup=\"" + group + "\"")) << file;
    // 6.1 on keeps hardware acceleration: nothing switches it off.
    EXPECT_EQ(count_traced("--hwvirtex off"), 0);
    c.check(slot.dir, vm->machine_name, info, file, log);
}

INSTANTIATE_TEST_SUITE_P(RealVbox, Creation, ::testing::ValuesIn(CREATIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// Bridged: the interface comes from VirtualBox's own list; with none there is nothing
// to bridge to and creation fails instead of sending an empty name.
TEST_F(RealVbox, BridgedTakesTheFirstInterfaceOfTheList) {
    use_job(job_with("<enable_network/><network_bridged_mode/>\n"));
    make_vdi("vm_image.vdi");
    // Read with the controller's own parser before creation, so the expected name does not depend
    // on what creation does. Which branch below is tested depends on the host's interfaces.
    std::string listed = vbox_output::bridged_interface(service->run({"list", "bridgedifs"}).out);
    int rc = prepare();
    if (listed.empty()) {
        EXPECT_EQ(rc, ERR_NOT_FOUND) << log;
        EXPECT_EQ(count_traced("--bridgeadapter1"), 0);
        return;
    }
    ASSERT_EQ(rc, 0) << log;
    expect_creation_succeeded();
    INFO info = vminfo(vm->machine_name);
    EXPECT_EQ(info["nic1"], "bridged");
    EXPECT_EQ(info["bridgeadapter1"], listed);
}

// --- the restart paths ---

TEST_F(RealVbox, RestartReusesTheRegisteredMachineOrItsSettingsFile) {
    use_job(job_with("<enable_shared_directory/><enable_floppyio/>\n"));
    make_vdi("vm_image.vdi");
    fs::create_directories(slot.dir + "/shared");
    ASSERT_EQ(prepare(), 0) << log;
    ASSERT_EQ(count_traced(" createvm "), 1);
    std::string uuid = vminfo(vm->machine_name)["UUID"];
    ASSERT_FALSE(uuid.empty());

    // Found registered and complete: used as it is.
    vm = std::make_unique<vboxmanage::VBOX_VM>();
    // The new controller stands for a restarted vmtender: it keeps nothing in memory and has to
    // find the machine through the slot and the registry.
    use_job(job_with("<enable_shared_directory/><enable_floppyio/>\n"));
    ASSERT_EQ(prepare(), 0) << log;
    // Still 1 from the first creation, as the trace covers both controllers; a second createvm
    // would make it 2.
    EXPECT_EQ(count_traced(" createvm "), 1);
    EXPECT_EQ(count_traced(" registervm "), 0);
    EXPECT_EQ(vminfo(vm->machine_name)["UUID"], uuid);

    // Known by its settings file only: registered again from it.
    ASSERT_EQ(service->run({"unregistervm", vm->machine_name}).exit_status, 0);
    vm = std::make_unique<vboxmanage::VBOX_VM>();
    use_job(job_with("<enable_shared_directory/><enable_floppyio/>\n"));
    ASSERT_EQ(prepare(), 0) << log;
    EXPECT_EQ(count_traced(" registervm "), 1);
    EXPECT_EQ(count_traced(" createvm "), 1);
    INFO info = vminfo(vm->machine_name);
    // The same UUID shows that the old settings file was registered, not a new machine made under
    // the same name.
    EXPECT_EQ(info["UUID"], uuid);
    EXPECT_EQ(info["Hard Disk Controller-0-0"], slot.dir + "/vm_image.vdi");
}

TEST_F(RealVbox, HalfBuiltMachineIsRemovedAndMadeAnewKeepingTheDisk) {
    use_job(job_with("<enable_shared_directory/>\n"));
    make_vdi("vm_image.vdi");
    fs::create_directories(slot.dir + "/shared");
    // A creation cut short after its first step: registered, nothing attached.
    realvbox::ANSWER a = service->run({"createvm", "--name", vm->machine_name, "--basefolder",
                                       slot.dir, "--ostype", "Linux26", "--register"});
    ASSERT_EQ(a.exit_status, 0) << a.err;
    std::string half = vminfo(vm->machine_name)["UUID"];
    ASSERT_EQ(prepare(), 0) << log;
    // Looks at the trace from the controller's createvm on, so the removal of the half-built
    // machine before it is not held to exit code 0.
    expect_creation_succeeded();
    INFO info = vminfo(vm->machine_name);
    // An empty answer would pass this too; the attached disk and the shared folder below show that
    // a complete machine is there.
    EXPECT_NE(info["UUID"], half);
    EXPECT_EQ(info["Hard Disk Controller-0-0"], slot.dir + "/vm_image.vdi");
    EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
    EXPECT_TRUE(fs::exists(slot.dir + "/vm_image.vdi"));
}

TEST_F(RealVbox, RemovalKeepsOrDeletesTheMediaAsAsked) {
    use_job(job_with("<enable_shared_directory/><enable_floppyio/>\n"));
    make_vdi("vm_image.vdi");
    fs::create_directories(slot.dir + "/shared");
    ASSERT_EQ(prepare(), 0) << log;

    capture_stderr();
    EXPECT_EQ(vm->deregister_vm(false), 0);
    log += captured_stderr();
    EXPECT_THAT(service->run({"list", "vms"}).out, Not(HasSubstr(vm->machine_name)));
    // The disk must leave the registry as well as the machine, while its file stays for the next
    // creation to attach.
    EXPECT_THAT(service->run({"list", "hdds"}).out, Not(HasSubstr("vm_image.vdi")));
    EXPECT_TRUE(fs::exists(slot.dir + "/vm_image.vdi")) << log;

    // Made again from the kept disk, then removed with its media.
    vm = std::make_unique<vboxmanage::VBOX_VM>();
    use_job(job_with("<enable_shared_directory/><enable_floppyio/>\n"));
    ASSERT_EQ(prepare(), 0) << log;
    capture_stderr();
    EXPECT_EQ(vm->deregister_vm(true), 0);
    log += captured_stderr();
    EXPECT_THAT(service->run({"list", "vms"}).out, Not(HasSubstr(vm->machine_name)));
    EXPECT_FALSE(fs::exists(slot.dir + "/vm_image.vdi")) << log;
}

// --- snapshots of a machine that is not running ---

TEST_F(RealVbox, SnapshotsTakenKeptRestoredAndReadByOurReaders) {
    use_job(job_with("<enable_shared_directory/>\n"));
    make_vdi("vm_image.vdi");
    fs::create_directories(slot.dir + "/shared");
    ASSERT_EQ(prepare(), 0) << log;
    const std::string R = vm->machine_name;

    capture_stderr();
    // Both results are kept and checked only after the capture has ended, so that the messages can
    // show what the controller wrote.
    int first = vm->take_snapshot(10);
    int second = vm->take_snapshot(20);
    log += captured_stderr();
    EXPECT_EQ(first, 0) << log;
    EXPECT_EQ(second, 0) << log;
    // The older one was deleted, the newest is current.
    std::string listing = service->run({"snapshot", R, "list"}).out;
    // The " (" after the name ends it, so a name such as quelk_200 would not match.
    EXPECT_THAT(listing, HasSubstr("Name: quelk_20 ("));
    EXPECT_THAT(listing, Not(HasSubstr("quelk_10")));
    // With false the current snapshot is spared, with true it is included: the single one left
    // gives an empty list first and one UUID after.
    EXPECT_TRUE(vbox_output::stale_snapshot_uuids(listing, false).empty()) << listing;
    ASSERT_EQ(vbox_output::stale_snapshot_uuids(listing, true).size(), 1u) << listing;
    realvbox::ANSWER info = service->run({"showvminfo", R, "--machinereadable"});
    EXPECT_TRUE(vbox_output::has_current_snapshot(info.out));
    std::string state;
    ASSERT_TRUE(vbox_output::parse_vm_state(info.out, state));
    EXPECT_EQ(state, "poweroff");

    capture_stderr();
    // The order matters: the restore needs a current snapshot, the deletion with true then takes
    // that one too, and the second restore meets a machine without any.
    EXPECT_EQ(vm->restore_current_snapshot(), 0);
    EXPECT_EQ(vm->delete_stale_snapshots(true), 0);
    // Nothing left to restore is no failure.
    EXPECT_EQ(vm->restore_current_snapshot(), 0);
    log += captured_stderr();
    realvbox::ANSWER none = service->run({"snapshot", R, "list"});
    // VirtualBox answers a listing without snapshots with exit status 1, so a reader must take
    // that as an empty list and not as a broken call.
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_TRUE(vbox_output::stale_snapshot_uuids(none.out, true).empty());
    EXPECT_FALSE(vbox_output::has_current_snapshot(
        service->run({"showvminfo", R, "--machinereadable"}).out));
}

}  // namespace
