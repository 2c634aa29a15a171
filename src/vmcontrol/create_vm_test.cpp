// Creation with a scripted VBoxManage: the exact command lines, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "runtime/runtime_test_util.h"
#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Scripted reply to "list extpacks" that reports one usable pack, which lets the remote desktop
// step go ahead. A test that needs a host without the pack has to clear the runner's rules before
// it scripts its own reply.
const char* const EXTPACKS =
    "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      7.0.14\n"
    "VRDE Module:  VBoxVRDP\nUsable:       true\n";

// Fixture that joins a temporary slot, a scripted runner and a VM built on that runner. Members
// are built in declaration order, so slot must stay above D, which is initialised from slot.dir,
// and runner above vm, which takes it in its constructor. Tests change fields of vm, call
// create_vm() and then look at the replay lines, the runner's counts, the captured log and the
// fields that create_vm() wrote back.
class CreateVmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm.machine_name = "quelk_test";
        // The inner quotes are deliberate: they show whether the description is passed on as a
        // single argument or gets split or altered on the way.
        vm.machine_description = "job \"one\" of many";
        vm.cpu_count = "2";
        vm.disk_image_file = "vm_image.vdi";
        vm.iso_image_file = "vm_isocontext.iso";
        vm.cache_disk_file = "vm_cache.vdi";
        vm.floppy_image_file = "vm_floppy_3.img";
        vm.os_name = "Linux26";
        // The fraction shows that the size is cut, not rounded: 512.7 has to give "--memory 512"
        // and "512MB" in the log, where rounding would give 513.
        vm.memory_size_mb = 512.7;
        // Options depend on the version in this banner. With 7.0.14 a SATA controller takes
        // --portcount, and the network bandwidth group is created.
        vm.version_banner = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
        runner.on("list extpacks", EXTPACKS);
    }

    // Every command line sent, as the replay file holds them.
    std::vector<std::string> replay() { return TEMP_SLOT::lines("vbox_replay.txt"); }

    // Quotes an argument the way the replay lines show it, with a space after the closing quote,
    // so q("ide") yields "ide" in quotes plus one blank. Inner quotes are not escaped. The blank
    // counts, because the lines are compared for exact equality.
    std::string q(const std::string& s) { return "\"" + s + "\" "; }

    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
    std::string D = slot.dir;
    std::string R = "quelk_test";
    // Common start of the modifyvm lines. It ends in a blank, so an option can be appended
    // directly.
    std::string M = "VBoxManage -q modifyvm \"quelk_test\" ";
};

// Switches on the optional features together in disk mode, so that one run pins their commands and
// their order relative to each other. A command added to or moved within create_vm() has to be
// entered at the same place in the list below.
TEST_F(CreateVmTest, DiskModeWithEveryFeatureSendsTheSpecifiedCommands) {
    vm.guest_additions_iso = "/opt/vbox/VBoxGuestAdditions.iso";
    vm.enable_floppyio = true;
    vm.enable_network = true;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    // Only the guest side is given. create_vm() has to pick the host port, store it in
    // pf_host_port and append a matching rule to port_forwards, behind the remote rule pushed
    // below.
    vm.pf_guest_port = 8080;
    VBOX_PORT_FORWARD remote;
    remote.host_port = 8000;
    remote.guest_port = 80;
    remote.is_remote = true;
    vm.port_forwards.push_back(remote);

    capture_stderr();
    int rc = vm.create_vm();
    std::string log = captured_stderr();
    // Fatal on failure, with the captured log as the message, because the checks that follow rely
    // on a completed creation.
    ASSERT_EQ(rc, 0) << log;

    ASSERT_NE(vm.pf_host_port, 0);
    ASSERT_NE(vm.remote_desktop_port, 0);
    // Has to be fatal: the next lines index element 1, which exists only if the rule for
    // pf_guest_port was appended.
    ASSERT_EQ(vm.port_forwards.size(), 2u);
    EXPECT_EQ(vm.port_forwards[1].host_port, vm.pf_host_port);
    EXPECT_EQ(vm.port_forwards[1].guest_port, 8080);
    EXPECT_FALSE(vm.port_forwards[1].is_remote);
    EXPECT_EQ(vm.vm_ref, R);

    // Both ports are chosen during create_vm(), so the expected lines can be put together only
    // after it has returned.
    std::string pf = std::to_string(vm.pf_host_port);
    std::string rdp = std::to_string(vm.remote_desktop_port);
    // Fourteen general settings (indices 0 to 13) come before the first storagectl line, and other
    // tests rely on that index 14. In the --natpf1 rules the fields are name, protocol, host
    // address, host port, guest address and guest port. The remote rule leaves the host address
    // empty, giving ",tcp,,8000,,80", while the local one is bound to 127.0.0.1.
    std::vector<std::string> expected = {
        "VBoxManage -q createvm --name " + q(R) + "--basefolder " + q(D) + "--ostype " +
            q("Linux26") + "--register",
        M + "--description \"job \"one\" of many\" ",
        M + "--memory 512 ",
        M + "--cpus 2 ",
        M + "--acpi on --ioapic on ",
        M + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        M + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        M + "--cableconnected1 on ",
        M + "--usb off ",
        M + "--uart1 off --uart2 off ",
        M + "--lpt1 off --lpt2 off ",
        M + "--audio none ",
        M + "--clipboard disabled ",
        M + "--draganddrop disabled ",
        "VBoxManage -q storagectl " + q(R) + "--name " + q("Hard Disk Controller") + "--add " +
            q("ide") + "--controller " + q("PIIX4"),
        "VBoxManage -q storagectl " + q(R) + "--name " + q("Floppy Controller") + "--add floppy ",
        "VBoxManage -q storageattach " + q(R) + "--storagectl " + q("Hard Disk Controller") +
            "--port 0 --device 0 --type hdd --setuuid \"\" --medium " + q(D + "/vm_image.vdi"),
        "VBoxManage -q storageattach " + q(R) + "--storagectl " + q("Hard Disk Controller") +
            "--port 1 --device 0 --type dvddrive --medium " + q("/opt/vbox/VBoxGuestAdditions.iso"),
        "VBoxManage -q storageattach " + q(R) + "--storagectl " + q("Floppy Controller") +
            "--port 0 --device 0 --medium " + q(D + "/vm_floppy_3.img"),
        "VBoxManage -q bandwidthctl " + q(R) + "add " + q(R + "_net") +
            "--type network --limit 1024G ",
        M + "--nicbandwidthgroup1 " + q(R + "_net"),
        M + "--natpf1 " + q(",tcp,,8000,,80"),
        M + "--natpf1 " + q(",tcp,127.0.0.1," + pf + ",,8080"),
        "VBoxManage -q list extpacks",
        M +
            "--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype external "
            "--vrdeport " +
            rdp + " ",
        "VBoxManage -q sharedfolder add " + q(R) + "--name " + q("shared") + "--hostpath \"" + D +
            "/shared\"",
    };
    EXPECT_THAT(replay(), ElementsAreArray(expected));

    // The description stays one argument with its quotes.
    EXPECT_EQ(runner.calls[1][5], "job \"one\" of many");

    // These messages are looked for one by one, so their order in the log is not checked.
    for (const char* line :
         {"Create VM. (quelk_test, slot#3)", "Setting Memory Size for VM. (512MB)",
          "Setting CPU Count for VM. (2)", "Setting Network Configuration for NAT.",
          "Enabling VM Network Access.", "Disabling Drag and Drop Support for VM.",
          "Adding storage controller(s) to VM.", "Adding virtual disk drive to VM. (vm_image.vdi)",
          "Adding VirtualBox Guest Additions to VM.", "Adding virtual floppy disk drive to VM.",
          "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
          "forwarding host port 8000 to guest port 80", "Enabling remote desktop for VM.",
          "Enabling shared directory for VM."}) {
        // The "): " in front, where the log prefix ends, and the newline behind make the whole
        // message match. A longer message that merely contains the text would fail.
        EXPECT_THAT(log, HasSubstr(std::string("): ") + line + "\n"));
    }

    // The floppy image exists, full size, for the guest.
    struct stat st;
    // Fatal, because st holds no meaningful size unless stat succeeded.
    ASSERT_EQ(stat("vm_floppy_3.img", &st), 0);
    EXPECT_EQ(st.st_size, 28672);
    // Fatal, because the channel is dereferenced further down to record an error on it.
    ASSERT_NE(vm.floppy_channel, nullptr);
    // The channel's count reaches the caller: init data past the area is cut.
    EXPECT_EQ(vm.floppy_send(std::string(20000, 'x')), 14334);
    // A short message after the oversized one is accepted in full, so cutting 20000 bytes down to
    // 14334 did not leave the channel in a failed state.
    EXPECT_EQ(vm.floppy_send("short"), 5);
    // ...and so does its failure.
    vm.floppy_channel->record_error(FloppyIONS::FLOPPY_ERR_STREAM, "broken");
    EXPECT_EQ(vm.floppy_send("short"), FloppyIONS::FLOPPY_ERR_NOT_READY);
}

// ISO mode starts from the same fields as disk mode, where the controller is ide with PIIX4.
// create_vm() itself has to change type and model, and these stay changed in the VM object
// afterwards.
TEST_F(CreateVmTest, IsoModeSwitchesToSataAndPlacesAdditionsAndCacheDisk) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.guest_additions_iso = "/opt/ga.iso";
    capture_stderr();
    ASSERT_EQ(vm.create_vm(), 0);
    std::string log = captured_stderr();

    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_THAT(log, HasSubstr("Updating drive controller type and model for desired "
                               "configuration.\n"));
    std::string attach =
        "VBoxManage -q storageattach " + q(R) + "--storagectl " + q("Hard Disk Controller");
    std::vector<std::string> lines = replay();
    // Takes indices 14 to 17: the fourteen general settings are skipped and the four storage
    // commands kept. A new setting sent before the storage step shifts this window.
    std::vector<std::string> storage(lines.begin() + 14, lines.begin() + 18);
    // The order of the commands is not the order of the ports: the context ISO goes to port 0, the
    // additions to port 2 and then the cache disk to port 1. The three ports match the port count
    // of 3 given to the controller.
    EXPECT_THAT(
        storage,
        ElementsAreArray({
            "VBoxManage -q storagectl " + q(R) + "--name " + q("Hard Disk Controller") + "--add " +
                q("sata") + "--controller " + q("IntelAHCI") + "--hostiocache off --portcount 3",
            attach + "--port 0 --device 0 --type dvddrive --medium " + q(D + "/vm_isocontext.iso"),
            attach + "--port 2 --device 0 --type dvddrive --medium " + q("/opt/ga.iso"),
            attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium " +
                q(D + "/vm_cache.vdi"),
        }));
    // SetUp names a disk image as well, so this proves that ISO mode ignores it rather than that
    // none was configured.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("vm_image.vdi")));
    // Without network no forwarding rule and no remote desktop, no shared folder.
    EXPECT_EQ(runner.count("modifyvm " + R + " --natpf1"), 0);
    // The group limits the adapter only once the adapter is bound to it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "VBoxManage -q bandwidthctl " + q(R) + "add " +
                                           q(R + "_net") + "--type network --limit 1024G ");
    EXPECT_EQ(lines.back(), M + "--nicbandwidthgroup1 " + q(R + "_net"));
}

TEST_F(CreateVmTest, ControllerOptionsFollowTypeAndVersion) {
    struct CASE {
        const char* type;
        const char* version;
        const char* tail;  // what follows the controller model
        bool bandwidth_group;
    } cases[] = {
        {"ide", "7.0.14r1", "", true},
        {"scsi", "7.0.14r1", "--hostiocache off ", true},
        {"SAS", "7.0.14r1", "--hostiocache off ", true},
        {"SATA", "4.3.1", "--hostiocache off --portcount 3", true},
        {"sata", "4.3.0", "--hostiocache off --sataportcount 3", true},
        {"sata", "4.2.0", "--hostiocache off --sataportcount 3", false},
    };
    for (const CASE& c : cases) {
        // A slot per case gives each one its own replay file, so index 14 counts from this case's
        // createvm line although the runner is shared.
        TEMP_SLOT case_slot;
        // A new VM per case, because create_vm() writes to the object's fields and one case could
        // otherwise influence the next.
        vboxmanage::VBOX_VM v{runner};
        v.machine_name = "m";
        v.cpu_count = "2";
        v.vm_disk_controller_type = c.type;
        v.vm_disk_controller_model = "IntelAHCI";
        v.version_banner =
            std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")";
        capture_stderr();
        ASSERT_EQ(v.create_vm(), 0);
        // The text is not needed, but the call ends the capture before the next case begins
        // another.
        captured_stderr();
        std::vector<std::string> lines = TEMP_SLOT::lines("vbox_replay.txt");
        std::string expected = std::string(
                                   "VBoxManage -q storagectl \"m\" --name \"Hard Disk "
                                   "Controller\" --add \"") +
                               c.type + "\" --controller \"IntelAHCI\" " + c.tail;
        EXPECT_EQ(lines[14], expected) << c.type << " " << c.version;
        // The group is created in the second last command and bound in the last. For 4.2.0 both
        // have to be absent, since an adapter cannot be bound to a group that was not made.
        bool added = lines[lines.size() - 2].find("bandwidthctl \"m\" add") != std::string::npos;
        bool bound = lines.back() == "VBoxManage -q modifyvm \"m\" --nicbandwidthgroup1 \"m_net\" ";
        EXPECT_EQ(added, c.bandwidth_group) << c.version;
        EXPECT_EQ(bound, c.bandwidth_group) << c.version;
    }
}

// Runs creation over combinations of VirtualBox version, CPU features, application version,
// earlier failure and guest type. Before 6.1, a host lacking vmx and svm, or one showing the
// hypervisor flag, loses acceleration, and a 64-bit guest is then refused. A 32-bit guest goes on
// with --hwvirtex off.
TEST_F(CreateVmTest, AccelerationDecision) {
    // One row of input and outcome. hwvirtex_off says whether the switch-off command is expected;
    // it is false in the refused rows too, as they end without sending it. An empty log_lines
    // means that no message about acceleration may appear.
    struct CASE {
        const char* vbox;
        const char* features;
        int major, minor, release;
        bool extensions_disabled;
        const char* cpus;
        const char* os;
        int result;
        bool hwvirtex_off;
        std::vector<const char*> log_lines;
    } cases[] = {
        {"6.0.24", "sse vmx", 7, 4, 0, false, "1", "Linux26", 0, false, {}},
        {"6.0.24",
         "sse",
         7,
         4,
         0,
         false,
         "2",
         "Linux26_64",
         ERR_INVALID_PARAM,
         false,
         {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
          "acceleration support.",
          "ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it."}},
        {"5.2.44",
         "svm",
         7,
         2,
         16,
         false,
         "1",
         "Linux26",
         0,
         true,
         {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
          "support.",
          "NOTE: Upgrading to QUELK 7.2.16 or better may re-enable hardware acceleration.",
          "Disabling hardware acceleration support for virtualization."}},
        {"6.0.24", "svm", 7, 2, 17, false, "1", "Linux26", 0, false, {}},
        {"5.2.44",
         "svm",
         7,
         2,
         17,
         true,
         "2",
         "Linux26",
         0,
         true,
         {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support."}},
        {"6.0.24",
         "vmx hypervisor",
         7,
         4,
         0,
         false,
         "2",
         "Ubuntu_64",
         ERR_INVALID_PARAM,
         false,
         {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support."}},
        // From 6.1 on acceleration stays on whatever --hwvirtex says: nothing is
        // switched off and no 64-bit guest is refused for it.
        {"6.1.0",
         "sse",
         7,
         4,
         0,
         false,
         "2",
         "Linux26_64",
         0,
         false,
         {"Hardware acceleration stays enabled: this VirtualBox has no raw mode and keeps it on."}},
        {"7.2.4",
         "vmx hypervisor",
         7,
         4,
         0,
         false,
         "2",
         "Ubuntu_64",
         0,
         false,
         {"Hardware acceleration stays enabled: this VirtualBox has no raw mode and keeps it on."}},
        {"7.0.14",
         "svm",
         7,
         2,
         16,
         false,
         "1",
         "Linux26",
         0,
         false,
         {"Hardware acceleration stays enabled: this VirtualBox has no raw mode and keeps it on."}},
        {"7.1.4", "vmx", 7, 4, 0, false, "2", "Linux26_64", 0, false, {}},
    };
    for (const CASE& c : cases) {
        TEMP_SLOT case_slot;
        // The init data is reached through a reference and outlives a single case, so each case
        // sets all the fields the table varies and leaves nothing over from the row before.
        APP_INIT_DATA& aid = init_data_for_test();
        strlcpy(aid.host_info.p_features, c.features, sizeof aid.host_info.p_features);
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        aid.vm_extensions_disabled = c.extensions_disabled;
        // A runner per case starts with no recorded calls, so the counts below can be compared
        // with exactly 0 or 1.
        SCRIPTED_RUNNER r;
        vboxmanage::VBOX_VM v{r};
        v.machine_name = "m";
        v.cpu_count = c.cpus;
        v.os_name = c.os;
        v.version_banner =
            std::string("VirtualBox VboxManage Interface (Version: ") + c.vbox + "r1)";
        capture_stderr();
        int rc = v.create_vm();
        std::string log = captured_stderr();
        std::string label =
            std::string(c.vbox) + " " + c.features + " " + std::to_string(c.release) + " " + c.os;
        EXPECT_EQ(rc, c.result) << label;
        EXPECT_EQ(r.count("modifyvm m --hwvirtex off"), c.hwvirtex_off ? 1 : 0) << label;
        for (const char* line : c.log_lines) EXPECT_THAT(log, HasSubstr(line)) << label;
        // Covers the silent rows and those where acceleration stays on. Neither may claim in the
        // log that it was disabled.
        if (c.log_lines.empty() ||
            std::string(c.log_lines[0]).starts_with("Hardware acceleration stays")) {
            EXPECT_THAT(log, Not(HasSubstr("Disabling VirtualBox hardware"))) << label;
            EXPECT_THAT(log, Not(HasSubstr("Disabling hardware acceleration"))) << label;
        }
        if (c.log_lines.empty()) {
            EXPECT_THAT(log, Not(HasSubstr("stays enabled"))) << label;
        }
        // An impossible configuration stops before any storage is touched.
        if (c.result == ERR_INVALID_PARAM) {
            // Both storagectl and storageattach begin with this word, so a single count covers
            // them.
            EXPECT_EQ(r.count("storage"), 0) << label;
        }
    }
}

TEST_F(CreateVmTest, BridgedModeAsksForTheDefaultInterface) {
    vm.network_bridged_mode = true;
    // Two interfaces are listed, and the first one has to be chosen. Its name contains blanks and
    // parentheses and follows padding, so it must be trimmed in front yet kept whole as one
    // argument.
    runner.on("list bridgedifs", "Name:            Intel(R) Ethernet 1\nGUID: 1\n\nName: eth1\n");
    capture_stderr();
    ASSERT_EQ(vm.create_vm(), 0);
    std::string log = captured_stderr();
    std::vector<std::string> lines = replay();
    EXPECT_EQ(lines[6], M + "--nic1 bridged --cableconnected1 off ");
    EXPECT_EQ(lines[7], "VBoxManage -q list bridgedifs");
    EXPECT_EQ(lines[8], M + "--bridgeadapter1 \"Intel(R) Ethernet 1\" ");
    // The network is not enabled here, so the cable stays unplugged even after the adapter has
    // been bridged.
    EXPECT_EQ(lines[9], M + "--cableconnected1 off ");
    EXPECT_THAT(log, HasSubstr("Setting Bridged Interface. (Intel(R) Ethernet 1)\n"));
}

// A failed description is passed over, while a failed boot order ends creation and its code
// becomes the result.
TEST_F(CreateVmTest, EssentialFailureStopsOptionalFailureDoesNot) {
    runner.on("modifyvm quelk_test --description", "error (0x80004005)")
        .on("modifyvm quelk_test --usb", "error (0x80004005)")
        .on("modifyvm quelk_test --boot1", "VBoxManage: error: Details: code E_FAIL (0x80004005)");
    capture_stderr();
    int rc = vm.create_vm();
    std::string log = captured_stderr();
    // The code does not fit a positive int, so the result is compared as unsigned. As a signed
    // value, 0x80004005 is the -2147467259 seen in the log line below.
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80004005u);
    EXPECT_EQ(runner.count("modifyvm quelk_test --description"), 1);
    // The boot order command is sent six times in all before creation gives up, whereas the
    // description above is sent once.
    EXPECT_EQ(runner.count("modifyvm quelk_test --boot1"), 6);
    // The adapter setting comes directly after the boot order, so a count of zero shows that
    // creation stopped right there.
    EXPECT_EQ(runner.count("modifyvm quelk_test --nic1"), 0);
    EXPECT_THAT(log, HasSubstr("Error in modifyboot for VM: -2147467259\n"));
    EXPECT_THAT(log, Not(HasSubstr("Error in modifydescription")));
}

TEST_F(CreateVmTest, FloppyThatCannotBeMadeEndsCreation) {
    vm.enable_floppyio = true;
    // The directory does not exist, so the image file cannot be created.
    vm.floppy_image_file = "no/such/dir/floppy.img";
    capture_stderr();
    EXPECT_EQ(vm.create_vm(), ERR_FWRITE);
    std::string log = captured_stderr();
    EXPECT_THAT(log, HasSubstr("Creating virtual floppy image failed.\n"));
    EXPECT_THAT(log, HasSubstr("Error Code '-3' Error Message 'Error while creating floppy I/O "
                               "file!'\n"));
    // The drive must not be attached when there is no image behind it.
    EXPECT_EQ(runner.count("storageattach quelk_test --storagectl Floppy"), 0);
}

// Neither missing precondition is an error: creation still returns 0, the steps are left out, and
// both host ports stay 0 because none is picked for a feature that is not set up.
TEST_F(CreateVmTest, NoForwardingWithoutNetworkAndRemoteDesktopNeedsTheExtensionPack) {
    vm.pf_guest_port = 8080;
    vm.port_forwards.push_back(VBOX_PORT_FORWARD());
    vm.enable_remotedesktop = true;
    // Drops the reply scripted in SetUp, so that the one reporting zero packs is the only answer
    // to this query.
    runner.rules.clear();
    runner.on("list extpacks", "Extension Packs: 0\n");
    capture_stderr();
    EXPECT_EQ(vm.create_vm(), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(runner.count("modifyvm quelk_test --natpf1"), 0);
    EXPECT_EQ(runner.count("modifyvm quelk_test --vrde"), 0);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_EQ(vm.remote_desktop_port, 0);
    EXPECT_THAT(log, HasSubstr("Required extension pack not installed, remote desktop not "
                               "enabled.\n"));
}

// A host port that is already set has to be used as it is. Only a port left at 0 is filled in by
// create_vm().
TEST_F(CreateVmTest, GivenHostPortsAreKept) {
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.pf_host_port = 18080;
    vm.enable_remotedesktop = true;
    vm.remote_desktop_port = 15900;
    capture_stderr();
    ASSERT_EQ(vm.create_vm(), 0);
    captured_stderr();
    EXPECT_EQ(vm.pf_host_port, 18080);
    EXPECT_EQ(vm.remote_desktop_port, 15900);
    EXPECT_EQ(runner.count("modifyvm quelk_test --natpf1 ,tcp,127.0.0.1,18080,,80"), 1);
    EXPECT_EQ(runner.count("modifyvm quelk_test --vrde on --vrdeextpack default "
                           "--vrdeauthlibrary default --vrdeauthtype external --vrdeport 15900"),
              1);
}

}  // namespace
