// The log tests and the guest echo against the VirtualBox stand-in's VBox.log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_machine_test_util.h"

using ::testing::HasSubstr;

namespace {

TEST(LogsStandin, MarkersWrittenAtStartAreSeen) {
    struct Case {
        const char* marker;
        bool (vboxmanage::VBOX_VM::*test)();
    } cases[] = {
        {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)",
         &vboxmanage::VBOX_VM::log_shows_vtx_disabled},
        {"HM: VERR_SVM_IN_USE", &vboxmanage::VBOX_VM::log_shows_vtx_in_use},
        {"VERR_EM_NO_MEMORY", &vboxmanage::VBOX_VM::log_shows_host_out_of_memory},
        {"Guest Log: EXIT_OUT_OF_MEMORY", &vboxmanage::VBOX_VM::log_shows_guest_out_of_memory},
    };
    for (const Case& c : cases) {
        // A new machine for each marker keeps one case's log from satisfying the next case's test.
        STANDIN_MACHINE m;
        ASSERT_TRUE(m.ok);
        // Checked before the fault is set, so the later true result must come from the marker.
        EXPECT_FALSE((m.vm.*c.test)()) << c.marker;
        m.fault(std::string("vmlog count=1 ") + c.marker);
        ASSERT_EQ(m.vm.start_vm(), 0) << c.marker;
        ASSERT_EQ(m.vm.poweroff_vm(), 0) << c.marker;
        // The machine has stopped: no poll refreshes the tail; the driver does,
        // right before the tests.
        m.vm.read_vm_log(m.vm.vm_log_tail, true, 8192);
        EXPECT_TRUE((m.vm.*c.test)()) << c.marker;
    }
}

TEST(LogsStandin, PowerUpFailureIsDiagnosedAfterTheFailedStart) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    m.fault("powerup-fail count=1 VERR_VMX_NO_VMX");
    EXPECT_NE(m.vm.start_vm(), 0);
    EXPECT_EQ(m.vm.vm_log_tail, "");                 // no poll of an active machine happened
    m.vm.read_vm_log(m.vm.vm_log_tail, true, 8192);  // as the driver does before the tests
    EXPECT_TRUE(m.vm.log_shows_vtx_missing());
    // A missing VT-x must not also be reported as a disabled one.
    EXPECT_FALSE(m.vm.log_shows_vtx_disabled());
    EXPECT_EQ(m.info("VMState"), "poweroff");
}

TEST(LogsStandin, GuestLinesReachTheWrapperLogOnce) {
    // The endless loop keeps the guest script running after its two lines, so the machine is still
    // up for the polls below.
    STANDIN_MACHINE m(
        "#!/bin/sh\necho first line\necho second line\nwhile :; do sleep 0.1; done\n");
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.vm.start_vm(), 0);
    // Guest output arrives on its own time; without this wait the polls could run before the
    // second line is in the log.
    ASSERT_TRUE(STANDIN_MACHINE::wait_for(
        [&] { return m.vm_log().find("second line") != std::string::npos; }));
    capture_stderr();
    m.vm.poll_vm_state(true);
    // The second poll and the direct echo go over lines already relayed, and must add nothing.
    m.vm.poll_vm_state(true);
    m.vm.echo_guest_log();
    std::string log = captured_stderr();
    EXPECT_THAT(log, HasSubstr("Guest Log: "));
    EXPECT_THAT(log, HasSubstr("main     first line\n"));
    // Equal first and last positions mean a single occurrence, but both are npos when the text is
    // absent, so the next check is needed too.
    EXPECT_EQ(log.find("second line"), log.rfind("second line"));
    EXPECT_NE(log.find("second line"), std::string::npos);
    // The slot copy is the VM log, byte for byte.
    EXPECT_EQ(TEMP_SLOT::read(m.slot.dir + "/VBox.log"), m.vm_log());
    ASSERT_EQ(m.vm.poweroff_vm(), 0);
}

TEST(LogsStandin, DumpShowsAllThreeLogs) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.vm.start_vm(), 0);
    ASSERT_EQ(m.vm.poweroff_vm(), 0);
    capture_stderr();
    // Called after power-off, so the logs must still be readable once the machine has stopped.
    m.vm.dump_logs(true);
    std::string out = captured_stderr();
    EXPECT_THAT(out, HasSubstr("\n    Hypervisor System Log:\n\n"));
    EXPECT_THAT(out, HasSubstr("\n    VM Execution Log:\n\n"));
    EXPECT_THAT(out, HasSubstr("Process ID: "));
    EXPECT_THAT(out, HasSubstr("\n    VM Trace Log:\n\n"));
    EXPECT_THAT(out, HasSubstr("Command: VBoxManage -q startvm \"slot_1\" --type headless"));
}

}  // namespace
