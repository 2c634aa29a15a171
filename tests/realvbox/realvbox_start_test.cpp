// A whole job (quelk-client + vmtender) against real VirtualBox through its start. Without
// the kernel driver (6.1, 7.0 here) the start fails and the start-failure table reads what
// VirtualBox left; 7.1.6 here runs machines without it, so there the job starts, runs and is
// aborted, and nothing of it is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e_harness.h"
#include "realvbox.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

TEST(RealVboxStart, StartFailsOnTheMissingDriverOrTheMachineRuns) {
    std::string bin;
    REQUIRE_REAL_VBOX(bin);
    // A VirtualBox with its devices library runs machines without the driver (driverless
    // mode): its starts are the realvm tests' to check.
    if (fs::exists(fs::path(bin).parent_path() / "VBoxDD.so")) {
        GTEST_SKIP() << "this VirtualBox runs machines; nothing here lacks the driver";
    }
    SCENARIO s("realvbox_start");
    realvbox::SERVICE_SCOPE service(bin, s.home);
    realvbox::MACHINES_REMOVED cleanup(service);
    s.use_example("complete_with_message");
    std::string disk = s.job + "/vm_image.vdi";
    fs::remove(disk);
    realvbox::ANSWER a = service.run({"createmedium", "disk", "--filename", disk, "--size", "4"});
    ASSERT_EQ(a.exit_status, 0) << a.err;
    ASSERT_EQ(service.run({"closemedium", "disk", disk}).exit_status, 0);

    std::string version = service.run({"--version"}).out;
    if (realvbox::runs_machines(version)) {
        // The empty disk boots nothing: the BIOS says so in the guest log and idles.
        RUN_RESULT r = s.run(
            {},
            [](SCENARIO& sc) {
                ASSERT_TRUE(sc.wait_for_log("Guest Log: BIOS: ", 120));
                sc.send("abort");
            },
            service.environment());
        std::string log = s.log();
        EXPECT_THAT(log, HasSubstr("Successfully started VM. (PID = '")) << log;
        EXPECT_THAT(log, Not(HasSubstr("VM failed to start."))) << log;
        EXPECT_EQ(r.outcome().get("kind"), "finished") << log;
        EXPECT_THAT(s.slot_file("VBox.log"), HasSubstr("Process ID: "));
        // The abort removed the machine and its disk.
        EXPECT_THAT(service.run({"list", "vms"}).out, Not(HasSubstr("quelk_")));
        EXPECT_FALSE(fs::exists(s.slot + "/vm_image.vdi"));
        return;
    }
    RUN_RESULT r = s.run({}, nullptr, service.environment());
    std::string log = s.log();
    // The code line wins over the "exit code 1 (0x1)" in 6.1's message.
    EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -2147467259")) << log;
    EXPECT_THAT(log, HasSubstr("VM failed to start.")) << log;
    if (version.rfind("7.", 0) == 0) {
        // 7.x's VM process wrote its log: the table's tests read it after the failed start.
        std::string vm_log = s.slot_file("VBox.log");
        EXPECT_THAT(vm_log, HasSubstr("Process ID: ")) << vm_log;
        EXPECT_THAT(vm_log, HasSubstr("Power up failed (vrc=VERR_VM_DRIVER_NOT_INSTALLED"));
        // Read after the failed start: the missing driver is named, not guessed.
        EXPECT_THAT(log, HasSubstr("NOTE: VirtualBox's kernel driver (vboxdrv) is not loaded"));
    } else {
        // 6.1's VM process ends before it opens a log: nothing there to read, and no
        // word of the driver anywhere. This host's missing /dev/vboxdrv tells it.
        EXPECT_THAT(s.slot_file("VBox.log"), Not(HasSubstr("VERR_VM_DRIVER_NOT_INSTALLED")));
        if (access("/dev/vboxdrv", F_OK) == 0) GTEST_SKIP() << "this host has /dev/vboxdrv";
        EXPECT_THAT(log, HasSubstr("/dev/vboxdrv is missing")) << log;
    }
    // The missing driver is the host's problem, not the job's: the job exits
    // temporarily and keeps its machine and disk.
    EXPECT_EQ(r.outcome().get("kind"), "temporary_exit");
    EXPECT_THAT(r.outcome().get("message"), HasSubstr("run /sbin/vboxconfig"));
    EXPECT_TRUE(fs::exists(s.slot + "/vm_image.vdi"));
    EXPECT_THAT(service.run({"list", "vms"}).out, HasSubstr("quelk_"));
}

}  // namespace
