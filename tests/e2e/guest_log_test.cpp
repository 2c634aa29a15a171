// The guest's log across restarts of the job, with a guest program as the machine: each
// start of the VM process begins a new VBox.log, and every run's lines are echoed once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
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

// A guest that floods its log: only the tail is relayed, and the log says how many
// lines were passed over, so that every line is either relayed or counted.
TEST(GuestLogFlood, SkippedLinesAreCounted) {
    SCENARIO s("guest_log_flood");
    s.write_job(
        "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
        "<enable_shared_directory/>\n<completion_trigger_file>done</completion_trigger_file>\n"
        "</vbox_job>\n");
    s.write_guest(
        "#!/bin/sh\nsleep 2\ni=0\nwhile [ $i -lt 20000 ]; do echo \"flood line $i\"; "
        "i=$((i+1)); done\nsleep 3\necho 0 > done\nsleep 600\n");
    RUN_RESULT r = s.run({});
    EXPECT_EQ(r.outcome().get("kind"), "finished");
    // Every flood line, those sharing a time stamp with the one before included.
    std::istringstream machine(s.slot_file("VBox.log"));  // the slot copy: the machine is gone
    int relayable = 0;
    for (std::string line; std::getline(machine, line);) {
        if (line.find("Guest Log: ") != std::string::npos &&
            line.find("flood line") != std::string::npos)
            ++relayable;
    }
    int relayed = 0, skipped = 0, notes = 0;
    std::istringstream log(s.log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("): Guest Log: ") != std::string::npos &&
            line.find("flood line") != std::string::npos)
            ++relayed;
        auto at = line.find("): Skipped ");
        if (at != std::string::npos) {
            skipped += std::atoi(line.c_str() + at + 11);
            ++notes;
            EXPECT_NE(line.find(" guest log lines to keep up with the guest"), std::string::npos)
                << line;
        }
    }
    EXPECT_GT(relayable, 10000);
    EXPECT_GE(notes, 1);
    EXPECT_LT(relayed, relayable / 4) << "the flood was relayed whole: nothing to count";
    EXPECT_EQ(relayed + skipped, relayable);
}

INSTANTIATE_TEST_SUITE_P(Restarts, GuestLogAcrossRestarts, ::testing::Values(1, 2),
                         [](const auto& info) { return "Quits" + std::to_string(info.param); });

}  // namespace
