// Run control against the VirtualBox stand-in: a real VM process, its states, and
// stopping a machine the controller did not start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <limits>
#include <string>

#include "support/errors.h"
#include "support/procinfo.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_machine_test_util.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST(RunControlStandin, StartPauseResumeSaveRestartPoweroff) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;

    ASSERT_EQ(vm.start_vm(), 0);
    EXPECT_GT(vm.vm_process_id, 0);
    EXPECT_TRUE(process_exists(vm.vm_process_id));
    EXPECT_TRUE(vm.start_confirmed);
    ASSERT_EQ(vm.poll_vm_state(true), 0);
    EXPECT_TRUE(vm.active);
    EXPECT_FALSE(vm.paused);

    ASSERT_EQ(vm.pause_vm(), 0);
    ASSERT_EQ(vm.poll_vm_state(true), 0);
    EXPECT_TRUE(vm.active);
    EXPECT_TRUE(vm.paused);
    ASSERT_EQ(vm.resume_vm(), 0);
    ASSERT_EQ(vm.poll_vm_state(true), 0);
    EXPECT_FALSE(vm.paused);

    ASSERT_EQ(vm.stop_vm(), 0);
    EXPECT_FALSE(vm.active);
    EXPECT_FALSE(vm.in_error_state);
    EXPECT_EQ(m.info("VMState"), "saved");

    int first_pid = vm.vm_process_id;
    ASSERT_EQ(vm.start_vm(), 0);  // from the saved state
    EXPECT_NE(vm.vm_process_id, first_pid);
    EXPECT_TRUE(process_exists(vm.vm_process_id));
    ASSERT_EQ(vm.poll_vm_state(false), 0);
    EXPECT_TRUE(vm.active);
    ASSERT_EQ(vm.poweroff_vm(), 0);
    EXPECT_FALSE(vm.active);
    EXPECT_EQ(m.info("VMState"), "poweroff");

    // Polls are not traced; the commands that change something are.
    std::string replay = TEMP_SLOT::read(m.slot.dir + "/vbox_replay.txt");
    EXPECT_THAT(replay, HasSubstr("VBoxManage -q controlvm \"slot_1\" savestate\n"));
    EXPECT_THAT(replay, Not(HasSubstr("showvminfo")));
}

TEST(RunControlStandin, VmProcessKilledLeavesTheMachineAborted) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;
    ASSERT_EQ(vm.start_vm(), 0);
    int pid = vm.vm_process_id;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(STANDIN_MACHINE::wait_for([&] { return !process_exists(pid); }));
    capture_stderr();
    int rc = vm.poll_vm_state(true);
    std::string log = captured_stderr();
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(vm.active);
    EXPECT_TRUE(vm.in_error_state);
    EXPECT_THAT(log, HasSubstr("Status Report: virtualbox/vboxheadless is no longer running."));
    EXPECT_THAT(log, HasSubstr("new = 'aborted'"));
}

// A machine left running by an earlier run: this controller has neither its pid nor
// an `active` flag, and must still stop it so that it can be removed.
TEST(RunControlStandin, MachineFoundRunningWithUnknownPidIsStopped) {
    for (bool save : {false, true}) {
        STANDIN_MACHINE m;
        ASSERT_TRUE(m.ok);
        ASSERT_TRUE(m.vbm({"startvm", m.name, "--type", "headless"}));
        ASSERT_FALSE(m.vm.active);
        ASSERT_EQ(m.vm.vm_process_id, 0);
        m.new_invocations();
        ASSERT_EQ(save ? m.vm.stop_vm() : m.vm.poweroff_vm(), 0);
        EXPECT_EQ(m.info("VMState"), save ? "saved" : "poweroff");
        EXPECT_THAT(m.new_invocations(),
                    Contains(save ? "\"VBoxManage\" \"-q\" \"controlvm\" \"slot_1\" \"savestate\""
                                  : "\"VBoxManage\" \"-q\" \"controlvm\" \"slot_1\" \"poweroff\""));
    }
}

TEST(RunControlStandin, StartWithoutProcessIdThenPoweroff) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    m.fault("no-process-id count=1");
    // The 46 one-second waits for the pid are not waited for real.
    m.runner.longest = 0;
    int rc = m.vm.start_vm();
    m.runner.longest = std::numeric_limits<double>::infinity();
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_FALSE(m.vm.start_confirmed);
    EXPECT_EQ(m.info("VMState"), "running");
    // The start left `active` as read before it; the poweroff must not trust it.
    EXPECT_FALSE(m.vm.active);
    EXPECT_EQ(m.vm.poweroff_vm(), 0);
    EXPECT_EQ(m.info("VMState"), "poweroff");
}

}  // namespace
