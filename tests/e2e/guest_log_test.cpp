// The guest's log across restarts of the job, with a guest program as the machine: each
// start of the VM process begins a new VBox.log, and every run's lines are echoed once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_harness.h"
#include "guest_log_check.h"

namespace {

const char* const STEPPER =
    "#!/bin/sh\n"
    "i=0\n"
    "[ -f state ] && i=$(cat state)\n"
    "echo \"guest: starting at $i (restored: ${VBOX_GUEST_RESTORED:-no})\"\n"
    "while [ \"$i\" -lt 30 ]; do\n"
    "  i=$((i + 1))\n"
    "  echo \"$i\" > state.tmp && mv state.tmp state\n"
    "  echo \"guest: step $i\"\n"
    "  sleep 0.3\n"
    "done\n"
    "printf '0\\n0\\nCounted to 30.\\n' > done.tmp && mv done.tmp done\n"
    "sleep 600\n";

class GuestLogAcrossRestarts : public ::testing::TestWithParam<int> {};

TEST_P(GuestLogAcrossRestarts, EveryRunsLinesAreEchoedOnce) {
    int quits = GetParam();
    SCENARIO s("guest_log_" + std::to_string(quits));
    s.write_job(
        "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
        "<enable_shared_directory/>\n<enable_vm_savestate_usage/>\n"
        "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n");
    s.write_guest(STEPPER);
    RUN_RESULT r = guest_log::run_quitting(
        s, quits, [&] { return std::atoi(s.slot_file("shared/state").c_str()); }, 60);
    ASSERT_EQ(r.all("start").size(), static_cast<size_t>(quits + 1));
    EXPECT_EQ(r.outcome(quits).get("kind"), "finished") << r.outcome(quits).get("message");
    guest_log::expect_each_step_once(s, quits + 1, 30);
    // Each run's start line once: the first run's is not repeated by the second.
    std::string log = s.log();
    int starts = 0;
    for (size_t p = log.find("guest: starting at "); p != std::string::npos;
         p = log.find("guest: starting at ", p + 1))
        ++starts;
    EXPECT_EQ(starts, quits + 1);
}

INSTANTIATE_TEST_SUITE_P(Restarts, GuestLogAcrossRestarts, ::testing::Values(1, 2),
                         [](const auto& info) { return "Quits" + std::to_string(info.param); });

}  // namespace
