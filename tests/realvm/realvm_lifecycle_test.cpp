// A job's whole life on a real machine: start and online wait, the VM process
// reported, the guest's log relayed, progress and completion from the shared
// folder, and the removal at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "realvm.h"

using ::testing::HasSubstr;

namespace realvm {
namespace {

const char* const COMPLETION =
    "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n";

using RealVm = REAL_VM;

TEST_F(RealVm, StartsRelaysAndCompletes) {
    use_guest("ticker", job_xml(std::string(COMPLETION) +
                                "<fraction_done_filename>progress</fraction_done_filename>\n"));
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

// The floppy's bytes reach the guest through the BIOS; the job's duration ends it.
TEST_F(RealVm, FloppyDataReachesTheGuestAndTheDurationEndsTheJob) {
    use_guest("floppy", job_xml("<enable_floppyio/>\n<enable_kelb_dataformat/>\n"
                                "<job_duration>12</job_duration>\n"));
    RUN_RESULT r =
        run({"--user-name", "ann", "--init", "userid=77", "--init", "authenticator=S3CRET-77"});
    expect_finished(r, 0);
    std::vector<std::string> lines = relayed_guest_lines();
    auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("floppy: QUELK_USERNAME=ann")) << s->log();
    EXPECT_TRUE(has("floppy: QUELK_USERID=77"));
    EXPECT_TRUE(has("floppy: end"));
    EXPECT_EQ(s->log().find("S3CRET-77"), std::string::npos);
    EXPECT_EQ(s->slot_file("output"), "Work Unit completed!\n");
    // Progress is the elapsed part of the duration, rising to its end.
    double last = 0;
    for (const EVENT& e : r.all("status")) {
        EXPECT_GE(fraction_of(e), last);
        last = std::max(last, fraction_of(e));
    }
    EXPECT_GT(last, 0.7);
    expect_removed();
}

// An abort while the machine runs or is paused ends the job and removes it.
class RealVmAbort : public REAL_VM, public ::testing::WithParamInterface<bool> {};

TEST_P(RealVmAbort, RemovesTheMachine) {
    bool paused = GetParam();
    use_guest("ticker", job_xml(COMPLETION));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        if (paused) {
            sc.send("suspend");
            ASSERT_TRUE(wait_for_state("paused"));
        }
        sc.send("abort");
    });
    expect_finished(r, 194);
    expect_removed();
}

INSTANTIATE_TEST_SUITE_P(Real, RealVmAbort, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "paused" : "running"; });

// Trickle-ups through the trigger file and an intermediate upload, played by the test
// from the guest's side of the shared folder.
TEST_F(RealVm, TricklesAndIntermediateUpload) {
    use_guest("ticker",
              job_xml("<trickle_trigger_file>status</trickle_trigger_file>\n"
                      "<intermediate_upload_file>partial_result.dat</intermediate_upload_file>\n"
                      "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n"));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 1")) << sc.log();
        guest_writes("partial_result.dat", "partial result\n");
        for (int step = 1; step <= 2; ++step) {
            guest_writes("status",
                         "<progress><step>" + std::to_string(step) + "</step></progress>\n");
            ASSERT_TRUE(SCENARIO::wait_until([&] { return !sc.slot_has("shared/status"); }))
                << "trickle " << step << " was not taken";
        }
        ASSERT_TRUE(sc.wait_for_log("Intermediate file uploaded. (partial_result.dat)"));
        guest_writes("quelk_job_done", "0\n0\n");
    });
    expect_finished(r, 0);
    std::vector<std::string> steps;
    for (const EVENT& e : r.all("trickle_up"))
        if (e.get("variety") == "status") steps.push_back(e.get("text"));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_THAT(steps[0], HasSubstr("<step>1</step>"));
    EXPECT_THAT(steps[1], HasSubstr("<step>2</step>"));
    EXPECT_EQ(r.first("upload").get("name"), "partial_result.dat");
    EXPECT_EQ(r.first("upload").get("status"), "0");
    EXPECT_EQ(read_text_file(s->slot + ".out/partial_result.dat"), "partial result\n");
    expect_removed();
}

// The guest asks to be run again later: a checkpoint, then off, machine and disk kept.
TEST_F(RealVm, TemporaryExitFileKeepsTheMachine) {
    use_guest("ticker",
              job_xml("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        guest_writes("later", "600\n1\nback later\n");
    });
    expect_temporary(r, 600);
    EXPECT_EQ(r.outcome().get("message"), "back later");
    EXPECT_EQ(r.outcome().get("notice"), "1");
    EXPECT_FALSE(s->slot_has("shared/later"));
    EXPECT_FALSE(vm_info("CurrentSnapshotUUID").empty()) << "no checkpoint snapshot";
    expect_kept("poweroff");
}

// A guest that writes more than the release log takes: VirtualBox mutes it after
// 32768 lines. The job relays what reached the log, in order and once, up to the
// last line before the mute, and goes on to its end.
TEST_F(RealVm, GuestFloodMeetsTheMuteAndTheJobGoesOn) {
    use_guest("flood", job_xml(COMPLETION));
    std::string last_logged;
    RUN_RESULT r = run({}, [&](SCENARIO&) {
        ASSERT_TRUE(SCENARIO::wait_until(
            [&] {
                return machine_log().find("messages from group DEV_VMM_BACKDOOR") !=
                       std::string::npos;
            },
            120))
            << "the guest was never muted";
        std::vector<std::string> logged = guest_lines_of(machine_log());
        ASSERT_FALSE(logged.empty());
        last_logged = logged.back();
        ASSERT_TRUE(wait_for_guest(last_logged)) << "the last line before the mute was not relayed";
        guest_writes("quelk_job_done", "0\n0\n");
    });
    expect_finished(r, 0);
    EXPECT_THAT(last_logged, HasSubstr("flood: line "));
    int previous = 0, relayed = 0;
    for (const std::string& l : relayed_guest_lines()) {
        if (l.rfind("flood: line ", 0) != 0) continue;
        int n = std::atoi(l.c_str() + 12);
        EXPECT_GT(n, previous) << "out of order or twice: " << l;
        previous = n;
        ++relayed;
    }
    EXPECT_GT(relayed, 0);
    // The slot's copy of the VM log stays the size of the muted log.
    EXPECT_LT(s->slot_file("VBox.log").size(), 8u << 20);
    expect_removed();
}

}  // namespace
}  // namespace realvm
