// Creation against the VirtualBox stand-in: what the machine ends up with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

class CreateVmStandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        slot.write_guest("vm_image.vdi");
        vm.machine_name = "quelk_create";
        vm.machine_description = "a \"quoted\" description";
        vm.cpu_count = "2";
        vm.disk_image_file = "vm_image.vdi";
        vm.iso_image_file = "vm_isocontext.iso";
        vm.cache_disk_file = "vm_cache.vdi";
        vm.floppy_image_file = "vm_floppy_3.img";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
    }
    int create() {
        capture_stderr();
        int rc = vm.setup_environment();
        if (rc == 0) rc = vm.create_vm();
        log = captured_stderr();
        return rc;
    }

    STANDIN_SLOT slot;
    vboxmanage::VBOX_VM vm{slot.runner};
    std::string log;
    std::string D = slot.dir;
};

TEST_F(CreateVmStandinTest, DiskModeWithFloppyForwardsRemoteDesktopAndSharedFolder) {
    vm.enable_floppyio = true;
    vm.enable_network = true;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    vm.pf_guest_port = 8080;
    VBOX_PORT_FORWARD rule;
    rule.host_port = 18022;
    rule.guest_port = 22;
    vm.port_forwards.push_back(rule);

    ASSERT_EQ(create(), 0) << log;
    ASSERT_FALSE(vm.guest_additions_iso.empty());

    auto info = slot.vminfo("quelk_create");
    EXPECT_EQ(info["name"], "quelk_create");
    EXPECT_EQ(info["CfgFile"], D + "/quelk_create/quelk_create.vbox");
    EXPECT_EQ(info["memory"], "256");
    EXPECT_EQ(info["cpus"], "2");
    EXPECT_EQ(info["acpi"], "on");
    EXPECT_EQ(info["ioapic"], "on");
    EXPECT_EQ(info["boot1"], "disk");
    EXPECT_EQ(info["boot2"], "dvd");
    EXPECT_EQ(info["hwvirtex"], "on");
    EXPECT_EQ(info["nic1"], "nat");
    EXPECT_EQ(info["cableconnected1"], "on");
    EXPECT_EQ(info["usb"], "off");
    EXPECT_EQ(info["uart1"], "off");
    EXPECT_EQ(info["audio"], "none");
    EXPECT_EQ(info["clipboard"], "disabled");
    EXPECT_EQ(info["draganddrop"], "disabled");
    EXPECT_THAT(slot.run({"showvminfo", "quelk_create", "--machinereadable"}),
                HasSubstr("description=\"a \\\"quoted\\\" description\"\n"));

    EXPECT_EQ(info["storagecontrollername0"], "Hard Disk Controller");
    EXPECT_EQ(info["Hard Disk Controller-0-0"], D + "/vm_image.vdi");
    EXPECT_EQ(info["Hard Disk Controller-1-0"], vm.guest_additions_iso);
    EXPECT_EQ(info["storagecontrollername1"], "Floppy Controller");
    EXPECT_EQ(info["Floppy Controller-0-0"], D + "/vm_floppy_3.img");

    EXPECT_THAT(info["BandwidthGroup0"], MatchesRegex("\"quelk_create_net\",Network,.*"));

    ASSERT_NE(vm.pf_host_port, 0);
    std::string pf = std::to_string(vm.pf_host_port);
    EXPECT_THAT(info["Forwarding(0)"], MatchesRegex(".*,tcp,127\\.0\\.0\\.1,18022,,22"));
    EXPECT_THAT(info["Forwarding(1)"], MatchesRegex(".*,tcp,127\\.0\\.0\\.1," + pf + ",,8080"));

    EXPECT_EQ(info["vrde"], "on");
    EXPECT_EQ(info["vrdeports"], std::to_string(vm.remote_desktop_port));
    EXPECT_EQ(info["vrdeauthtype"], "external");

    EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
    EXPECT_EQ(info["SharedFolderPathMachineMapping1"], D + "/shared");
}

TEST_F(CreateVmStandinTest, IsoModeUsesSataWithAdditionsAndCacheDisk) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    slot.write("vm_isocontext.iso", "iso image");
    slot.write("vm_cache.vdi", "cache disk");
    ASSERT_EQ(create(), 0) << log;

    auto info = slot.vminfo("quelk_create");
    EXPECT_EQ(info["storagecontrollername0"], "Hard Disk Controller");
    EXPECT_EQ(info["storagecontrollertype0"], "IntelAhci");
    EXPECT_EQ(info["storagecontrollerportcount0"], "3");
    EXPECT_EQ(info["Hard Disk Controller-0-0"], D + "/vm_isocontext.iso");
    EXPECT_EQ(info["Hard Disk Controller-1-0"], D + "/vm_cache.vdi");
    EXPECT_EQ(info["Hard Disk Controller-2-0"], vm.guest_additions_iso);
    // SetUp put vm_image.vdi in the slot, so this proves that ISO mode ignores a disk image even
    // when one is present.
    for (const auto& [key, value] : info) EXPECT_THAT(value, testing::Not(HasSubstr("vm_image")));
    // No network: the cable is out and nothing is forwarded.
    EXPECT_EQ(info["cableconnected1"], "off");
    EXPECT_EQ(info.count("Forwarding(0)"), 0u);
}

TEST_F(CreateVmStandinTest, NoForwardsWithoutNetworkAndNoRemoteDesktopWithoutExtensionPack) {
    slot.faults("no-extpack\n");
    // Both kinds of forward are configured while enable_network stays unset, so their absence
    // below is due to that flag.
    vm.pf_guest_port = 8080;
    VBOX_PORT_FORWARD rule;
    rule.host_port = 18022;
    rule.guest_port = 22;
    vm.port_forwards.push_back(rule);
    vm.enable_remotedesktop = true;
    ASSERT_EQ(create(), 0) << log;
    EXPECT_THAT(log,
                HasSubstr("Required extension pack not installed, remote desktop not enabled."));
    auto info = slot.vminfo("quelk_create");
    EXPECT_EQ(info.count("Forwarding(0)"), 0u);
    EXPECT_EQ(info["vrde"], "off");
    // Checks the commands as well as the final state: no forwarding rule was even attempted.
    EXPECT_EQ(slot.invoked("\"modifyvm\" \"quelk_create\" \"--natpf1\""), 0);
}

// Labels in the language chosen in VirtualBox's settings: the untranslated forms decide.
TEST_F(CreateVmStandinTest, TranslatedLabelsStillGiveTheBridgeAndTheAdditions) {
    slot.faults("profile 7.1\ntranslated\nbridgedif enp3s0\n");
    vm.enable_network = true;
    vm.network_bridged_mode = true;
    ASSERT_EQ(create(), 0) << log;
    // The path was not readable: VirtualBox attaches its own disk, asked for by name.
    EXPECT_EQ(vm.guest_additions_iso, "additions");
    auto info = slot.vminfo("quelk_create");
    EXPECT_EQ(info["nic1"], "bridged");
    EXPECT_EQ(info["bridgeadapter1"], "enp3s0");
    EXPECT_THAT(info["Hard Disk Controller-1-0"], HasSubstr("VBoxGuestAdditions.iso"));
    EXPECT_THAT(log, HasSubstr("Setting Bridged Interface. (enp3s0)"));
}

TEST_F(CreateVmStandinTest, NoInterfaceToBridgeToEndsCreation) {
    slot.faults("bridgedif none\n");
    vm.network_bridged_mode = true;
    EXPECT_EQ(create(), ERR_NOT_FOUND) << log;
    EXPECT_EQ(slot.invoked("\"modifyvm\" \"quelk_create\" \"--bridgeadapter1\""), 0);
}

TEST_F(CreateVmStandinTest, AdditionsAskedForByNameStayOptional) {
    // Translated labels and no Guest Additions disk installed: the job goes on without.
    slot.faults("translated\nadditions-iso none\n");
    ASSERT_EQ(create(), 0) << log;
    EXPECT_EQ(slot.invoked("\"storageattach\" \"quelk_create\" \"--storagectl\" \"Hard Disk "
                           "Controller\" \"--port\" \"1\" \"--device\" \"0\" \"--type\" "
                           "\"dvddrive\" \"--medium\" \"additions\""),
              1);
    EXPECT_EQ(slot.vminfo("quelk_create")["Hard Disk Controller-1-0"], "none");
}

TEST_F(CreateVmStandinTest, RejectedCommandEndsCreationWithItsCode) {
    slot.faults("error storagectl NS_ERROR_INVALID_ARG bad controller\n");
    // The code is negative as an int: -2147024809 has the same 32 bits as 0x80070057, hence the
    // cast here and the decimal form in the log.
    EXPECT_EQ(static_cast<uint32_t>(create()), 0x80070057u);
    EXPECT_THAT(log, HasSubstr("Error in add storage controller (fixed disk) for VM: -2147024809"));
    // The failing controller step comes before the media, so no attach command may have been sent.
    EXPECT_EQ(slot.invoked("\"storageattach\""), 0);
}

}  // namespace
