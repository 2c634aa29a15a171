// What a volunteer's host does to a running job, through the driver's seams:
// a shutdown signal, a stepped time of day.
#include <gtest/gtest.h>

#include <csignal>

#include "driver/driver.h"
#include "driver/driver_test_doubles_test_util.h"
#include "support/stderr_capture_test_util.h"
#include "support/wrapper_log.h"

namespace {

using CALLS = std::vector<std::string>;

int sigterm_pending() { return SIGTERM; }

class HostEvents : public ::testing::Test {
  protected:
    TEMP_SLOT slot;
    FAKE_VM vm;
    FAKE_RUNTIME rt;

    void SetUp() override { std::filesystem::create_directory("shared"); }
};

TEST_F(HostEvents, ShutdownSignalTakesTheQuitSteps) {
    for (bool savestate : {false, true}) {
        SCOPED_TRACE(savestate);
        FAKE_VM v;
        TEST_CLOCK clock;
        v.enable_vm_savestate_usage = savestate;
        DRIVER d{v, rt, clock};
        d.pending_signal = sigterm_pending;
        capture_stderr();
        JOB_END end{};
        try {
            d.run_pass();
            ADD_FAILURE() << "the pass went on";
        } catch (const JOB_END& e) {
            end = e;
        }
        std::string log = captured_stderr();
        EXPECT_TRUE(end.temporary);
        EXPECT_EQ(end.value, 86400);
        EXPECT_EQ(end.reason, "");
        EXPECT_NE(log.find("SIGTERM received"), std::string::npos) << log;
        CALLS want = savestate ? CALLS{"normal_priority", "take_snapshot(0)", "stop_vm"}
                               : CALLS{"normal_priority", "poweroff_vm"};
        EXPECT_EQ(v.calls_without({"poll_vm_state", "log_shows_", "read_vm_log"}), want);
    }
}

// The driver's clock with a stepped time of day: the passes count one second
// each and the online wait ends after its 300 s, whatever the step.
TEST_F(HostEvents, SteppedTimeOfDayMovesNeitherElapsedTimeNorTheOnlineWait) {
    for (double step : {-3600.0, 3600.0, -30.0}) {
        for (int after : {1, 5}) {
            SCOPED_TRACE(std::to_string(step) + " after " + std::to_string(after));
            TEST_CLOCK clock;
            clock.mono = 5000;
            clock.step = step;
            clock.step_after = after;
            FAKE_VM v;
            DRIVER d{v, rt, clock};
            d.pending_signal = [] { return 0; };
            for (int i = 0; i < 20; ++i) d.run_pass();
            EXPECT_DOUBLE_EQ(d.state.elapsed_time, 20);
            EXPECT_NEAR(clock.mono - 5000, 20, 0.5);

            // A machine that never comes up: the wait gives up after 300 s.
            v.active = false;
            v.restoring = false;
            double before = clock.mono;
            clock.step_after = clock.waits.size() + after;
            try {
                d.wait_until_online();
                ADD_FAILURE() << "the wait did not give up";
            } catch (const JOB_END& e) {
                EXPECT_EQ(e.reason,
                          "VM Hypervisor failed to enter an online state in a timely fashion.");
            }
            EXPECT_NEAR(clock.mono - before, 300, 2);
        }
    }
}

}  // namespace
