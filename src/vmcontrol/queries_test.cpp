// Host and VM queries and the throttles with a scripted VBoxManage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using V = std::vector<std::string>;

// Each test gets its own slot, runner and VM. The runner must stand above the VM: members are
// built in declaration order, and the VM is constructed from the runner.
class Queries : public ::testing::Test {
  protected:
    // Both names are set by hand because no test here registers or starts a machine, and the
    // expected commands name "slot_1".
    void SetUp() override { vm.machine_name = vm.vm_ref = "slot_1"; }
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
};

TEST_F(Queries, HostInfo) {
    // The trailing 1 limits an answer to one call, so the first query sees a full host report and
    // the second an empty one.
    runner
        .on("list hostinfo", "Host Information:\n\nProcessor count: 8\nMemory size: 32000 MByte\n",
            1)
        .on("list hostinfo", "");
    // A preset text shows that a successful check leaves the message alone.
    std::string message = "kept";
    EXPECT_TRUE(vm.check_host_info(message));
    EXPECT_EQ(message, "kept");
    EXPECT_THAT(runner.calls[0], ElementsAre("VBoxManage", "-q", "list", "hostinfo"));

    // Empty output counts as lost communication. The caller gets the short message, while the log
    // adds the possible cause.
    std::string log = stderr_of([&] { EXPECT_FALSE(vm.check_host_info(message)); });
    EXPECT_EQ(message, "Communication with VM Hypervisor failed.");
    EXPECT_THAT(
        log,
        HasSubstr("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."));
}

TEST_F(Queries, ExtensionPack) {
    // Three answers, used in order: a usable pack, no pack, and a listing that names the pack but
    // ends in an error. The last must still give false, so finding the pack's name is not enough.
    runner
        .on("list extpacks",
            "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:       "
            " 7.0.14\n"
            "VRDE Module:    VBoxVRDP\nUsable:         true\n",
            1)
        .on("list extpacks", "Extension Packs: 0\n", 1)
        .on("list extpacks",
            "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n"
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n",
            1);
    EXPECT_TRUE(vm.has_extension_pack());
    EXPECT_FALSE(vm.has_extension_pack());
    std::string log = stderr_of([&] { EXPECT_FALSE(vm.has_extension_pack()); });
    EXPECT_EQ(log, "");  // a probe: failures are not logged or retried
    EXPECT_EQ(runner.count("list extpacks"), 3);
}

TEST_F(Queries, GuestAdditionsIsoMustExist) {
    std::string iso = slot.dir + "/VBoxGuestAdditions.iso";
    TEMP_SLOT::write(iso, "iso");
    // Four answers, one per call: an existing file with blanks after its path, a file that does
    // not exist, a label with no value, and no label. The first must come back without the
    // trailing blanks to equal iso.
    runner
        .on("list systemproperties",
            "API version:    7_0\nDefault Guest Additions ISO:     " + iso + "  \n", 1)
        .on("list systemproperties",
            "Default Guest Additions ISO:     /nonexistent/VBoxGuestAdditions.iso\n", 1)
        .on("list systemproperties", "Default Guest Additions ISO:     \n", 1)
        .on("list systemproperties", "API version:    7_0\n", 1);
    std::string path;
    EXPECT_EQ(vm.find_guest_additions(path), 0);
    EXPECT_EQ(path, iso);
    EXPECT_EQ(vm.find_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
    // Refilled so that the empty result proves the call clears the path; it was already empty from
    // the call before.
    path = "x";
    EXPECT_EQ(vm.find_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
    // No label at all (a translated one): VirtualBox is asked for its own disk by name.
    path = "x";
    EXPECT_EQ(vm.find_guest_additions(path), 0);
    EXPECT_EQ(path, "additions");
    // A failed query is no translation.
    runner.on_exit("list systemproperties", "VBoxManage: error: Failed\n", 1, 1);
    // Unlike a disk that is not found, a failed query must leave the caller's path untouched.
    path = "x";
    EXPECT_NE(vm.find_guest_additions(path), 0);
    EXPECT_EQ(path, "x");
}

TEST_F(Queries, DefaultInterface) {
    // The name itself holds a colon, so the value is everything after the label's own colon. Of
    // the two interfaces listed, the first is taken.
    runner
        .on("list bridgedifs",
            "Name:            en0: Wi-Fi (AirPort)\nGUID:  1\nVBoxNetworkName: X\n\nName: eth1\n",
            1)
        .on("list bridgedifs", "", 1);
    std::string name;
    EXPECT_EQ(vm.find_default_interface(name), 0);
    EXPECT_EQ(name, "en0: Wi-Fi (AirPort)");
    EXPECT_EQ(vm.find_default_interface(name), ERR_NOT_FOUND);
}

TEST_F(Queries, NetworkCountersSumEveryDevice) {
    // Two adapters report 1000 and 234 bytes, so the received total is 1234. The query for sent
    // bytes is answered with an error instead.
    runner
        .on("debugvm slot_1 statistics --pattern /Devices/*/ReceiveBytes",
            "<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" "
            "name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
            "<Counter c=\"234\" unit=\"bytes\" "
            "name=\"/Devices/e1000#1/ReceiveBytes\"/>\n</Statistics>\n\n")
        .on("debugvm slot_1 statistics --pattern /Devices/*/TransmitBytes",
            "VBoxManage: error: Machine 'slot_1' is not currently running.\n"
            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
    double received = 0, sent = 7;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_EQ(received, 1234);
    // The result code is taken from the error text. 0x80BB0002 does not fit a signed int, hence
    // the cast; sent keeps its 7.
    EXPECT_EQ(vm.get_bytes_sent(sent), static_cast<int>(0x80BB0002u));
    EXPECT_EQ(sent, 7);
    EXPECT_THAT(runner.calls[0], ElementsAre("VBoxManage", "-q", "debugvm", "slot_1", "statistics",
                                             "--pattern", "/Devices/*/ReceiveBytes"));
}

TEST_F(Queries, CpuTimeOfTheProcessTreeNeverDecreases) {
    pid_t child = fork();
    if (child == 0) {
        // Burn about 0.3 s of CPU, then wait to be killed.
        struct timespec ts {};
        // This clock counts CPU time, not elapsed time, so a busy host cannot cut the burn short.
        // The seconds are tested too, because the nanoseconds start again from zero at each full
        // second.
        do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        while (ts.tv_sec == 0 && ts.tv_nsec < 300000000);
        // The child has to stay alive, or its CPU time could not be read.
        pause();
        _exit(0);
    }
    vm.vm_process_id = child;
    double t = 0;
    // Polls until 0.2 s is seen, below the 0.3 s burned to leave a margin. 500 rounds of 20 ms
    // bound the sleeping to about 10 s.
    for (int i = 0; i < 500 && t < 0.2; ++i) {
        t = vm.get_cpu_time();
        if (t < 0.2) usleep(20000);
    }
    EXPECT_GE(t, 0.2);
    kill(child, SIGKILL);
    // The child is reaped before the next reading: a zombie still carries its CPU time, which may
    // exceed t and would break the equality below.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(vm.get_cpu_time(), t);  // the process is gone: the peak stays
    // With no process id at all, the remembered peak is still returned.
    vm.vm_process_id = 0;
    EXPECT_EQ(vm.get_cpu_time(), t);
}

TEST_F(Queries, VersionComparison) {
    vm.version_banner = "VirtualBox VboxManage Interface (Version: 4.3.12r93733)";
    EXPECT_TRUE(vm.version_newer_than(4, 2, 0));
    EXPECT_TRUE(vm.version_newer_than(4, 3, 0));
    // The comparison is strict: 4.3.12 is newer than 4.3.0 but not newer than itself.
    EXPECT_FALSE(vm.version_newer_than(4, 3, 12));
    EXPECT_FALSE(vm.version_newer_than(5, 0, 0));
    vm.version_banner = "VirtualBox VboxManage Interface (Version: garbage)";
    // A banner without a readable version is newer than nothing, not even 0.0.0.
    EXPECT_FALSE(vm.version_newer_than(0, 0, 0));
}

TEST_F(Queries, Throttles) {
    vm.version_banner = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
    std::string log = stderr_of([&] {
        EXPECT_EQ(vm.set_cpu_throttle(50), 0);
        EXPECT_EQ(vm.set_network_throttle(256), 0);
        // Zero lifts the limit, which is sent as the very high value 1024G rather than as 0.
        EXPECT_EQ(vm.set_network_throttle(0), 0);
    });
    // A version this old gets the adapter's speed setting through modifyvm, with a plain number,
    // in place of the bandwidth group.
    vm.version_banner = "VirtualBox VboxManage Interface (Version: 4.1.0r1)";
    EXPECT_EQ(vm.set_network_throttle(100), 0);
    EXPECT_EQ(
        runner.joined(),
        (V{"controlvm slot_1 cpuexecutioncap 50", "bandwidthctl slot_1 set slot_1_net --limit 256K",
           "bandwidthctl slot_1 set slot_1_net --limit 1024G", "modifyvm slot_1 --nicspeed1 100"}));
    EXPECT_THAT(log, HasSubstr("Setting CPU throttle for VM. (50%)"));
    EXPECT_THAT(log, HasSubstr("Setting network throttle for VM. (256KB)"));
    EXPECT_THAT(log, HasSubstr("Setting network throttle for VM. (1024GB)"));
    // The replay file holds the same four commands as shell text, with names quoted and a blank at
    // the end of each line.
    EXPECT_EQ(TEMP_SLOT::lines(slot.dir + "/vbox_replay.txt"),
              (V{"VBoxManage -q controlvm \"slot_1\" cpuexecutioncap 50 ",
                 "VBoxManage -q bandwidthctl \"slot_1\" set \"slot_1_net\" --limit 256K ",
                 "VBoxManage -q bandwidthctl \"slot_1\" set \"slot_1_net\" --limit 1024G ",
                 "VBoxManage -q modifyvm \"slot_1\" --nicspeed1 100 "}));
}

TEST_F(Queries, NetworkSwitchUsesTheConsoleWhileActive) {
    // The flag alone picks the command: controlvm while active, modifyvm once it is cleared below.
    vm.active = true;
    std::string log = stderr_of([&] {
        EXPECT_EQ(vm.set_network_enabled(false), 0);
        EXPECT_TRUE(vm.network_disabled);
        EXPECT_EQ(vm.set_network_enabled(true), 0);
        EXPECT_FALSE(vm.network_disabled);
    });
    vm.active = false;
    EXPECT_EQ(vm.set_network_enabled(false), 0);
    EXPECT_EQ(runner.joined(),
              (V{"controlvm slot_1 setlinkstate1 off", "controlvm slot_1 setlinkstate1 on",
                 "modifyvm slot_1 --cableconnected1 off"}));
    EXPECT_THAT(log, HasSubstr("Disabling network access for VM."));
    EXPECT_THAT(log, HasSubstr("Enabling network access for VM."));

    // The wanted state is recorded even when the command fails.
    runner.on("modifyvm", "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    EXPECT_NE(vm.set_network_enabled(true), 0);
    EXPECT_FALSE(vm.network_disabled);
}

}  // namespace
