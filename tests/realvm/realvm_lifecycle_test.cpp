// A job's whole life on a real machine: start and online wait, the VM process
// reported, the guest's log relayed, progress and completion from the shared
// folder, and the removal at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "realvm.h"

using ::testing::HasSubstr;

namespace realvm {
namespace {

const char* const COMPLETION =
    "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n";

using RealVm = REAL_VM;

TEST_F(RealVm, StartsRelaysAndCompletes) {
    use_guest("ticker", job_xml(COMPLETION));
    int vm_pid = 0;
    RUN_RESULT r = run({}, [&](SCENARIO&) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << s->log();
        EXPECT_EQ(vm_state(), "running");
        std::vector<int> vms = vm_processes();
        ASSERT_EQ(vms.size(), 1u);
        vm_pid = vms[0];
        guest_writes("progress", "0.25\n");
        ASSERT_TRUE(SCENARIO::wait_until([&] {
            for (const EVENT& e : s->events())
                if (e.kind == "status" && fraction_of(e) == 0.25) return true;
            return false;
        })) << "the progress never reached the client";
        guest_writes("quelk_job_done", "0\n1\nall 3 done\n");
    });
    expect_finished(r, 0);
    EXPECT_EQ(r.outcome().get("message"), "all 3 done");
    EXPECT_EQ(r.outcome().get("notice"), "1");
    std::string log = s->log();
    EXPECT_THAT(log, HasSubstr("VM Completion Message: all 3 done."));

    // The VM process the client was told of is the one that ran the guest.
    ASSERT_GT(vm_pid, 0);
    EXPECT_THAT(log,
                HasSubstr("Successfully started VM. (PID = '" + std::to_string(vm_pid) + "')"));
    EXPECT_EQ(r.first("status").get("other_pid"), std::to_string(vm_pid) + ".000000");
    EXPECT_THAT(s->slot_file("VBox.log"), HasSubstr("Process ID: " + std::to_string(vm_pid)));

    // The guest's lines, each once and in order, from the first one on.
    std::vector<std::string> lines = relayed_guest_lines();
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ticker: started"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ticker: tick 2"), 1);
    EXPECT_LT(at("ticker: started"), at("ticker: tick 1"));
    EXPECT_LT(at("ticker: tick 1"), at("ticker: tick 2"));
    expect_removed();
}

}  // namespace
}  // namespace realvm
