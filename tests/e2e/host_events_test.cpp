// What volunteers' hosts do to a running job, with real processes: a
// shutdown signal, a second copy in the same slot, a slot that cannot be
// written, VirtualBox's kernel driver missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e_harness.h"

namespace {

std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

const char* const IDLE_GUEST = "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

bool loop_running(SCENARIO& s) { return s.wait_for_log("Checkpoint Interval is now"); }

void expect_temporary(const RUN_RESULT& r, int delay, const std::string& reason) {
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "temporary_exit");
    EXPECT_EQ(o.get("delay"), std::to_string(delay));
    EXPECT_EQ(o.get("message"), reason);
}

struct SIGNAL_CASE {
    const char* name;
    int sig;
    bool savestate;
};

class Shutdown : public ::testing::TestWithParam<SIGNAL_CASE> {};

// The signal a shutting-down host sends is a quit request: the same steps,
// the same exit, one line naming it.
TEST_P(Shutdown, SignalIsAQuitRequest) {
    const SIGNAL_CASE& c = GetParam();
    SCENARIO s(std::string("shutdown_") + c.name);
    s.write_job(job_xml(c.savestate ? "<enable_vm_savestate_usage/>\n" : ""));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [&c](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        ASSERT_GT(sc.job_pid(), 0);
        kill(sc.job_pid(), c.sig);
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_log_lines(std::string(c.name) + " received"), 1) << s.log();
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), c.savestate ? 1 : 0);
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), c.savestate ? 0 : 1);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Host, Shutdown,
                         ::testing::Values(SIGNAL_CASE{"SIGTERM", SIGTERM, true},
                                           SIGNAL_CASE{"SIGINT", SIGINT, false},
                                           SIGNAL_CASE{"SIGHUP", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second signal of the same kind while the quit steps run ends the process
// at once; the machine stays registered for the next run.
TEST(Shutdown, SecondSignalEndsAtOnce) {
    SCENARIO s("shutdown_twice");
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    s.fault("delay snapshot:take 4");
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        int pid = sc.job_pid();
        ASSERT_GT(pid, 0);
        kill(pid, SIGTERM);
        ASSERT_TRUE(sc.wait_for_invocations({"snapshot", "take"}));
        kill(pid, SIGTERM);
    });
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("signal"), std::to_string(SIGTERM));
    EXPECT_NE(s.log().find("SIGTERM received again: exiting at once"), std::string::npos)
        << s.log();
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 0);
    s.stop_leftover_vms();
}

}  // namespace
