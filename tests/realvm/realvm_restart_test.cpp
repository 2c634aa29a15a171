// Checkpoints and the next run on real machines: periodic snapshots, quit
// with and without savestate, the restart from the saved state, from the snapshot
// or afresh, and a saved state that a host crash cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "realvm.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace realvm {
namespace {

const char* const COMPLETION =
    "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n";
const char* const SAVESTATE = "<enable_vm_savestate_usage/>\n";

int count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The first tick the guest logged after the given number of relayed lines.
int first_tick_after(const std::vector<std::string>& lines, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind("ticker: tick ", 0) == 0) return std::atoi(lines[i].c_str() + 13);
    return 0;
}

class RealVmRestart : public REAL_VM {
  protected:
    // A second run of the job in the same slot, steered until the guest ticks in it
    // again, then completed by the guest. Returns the relayed lines before it.
    RUN_RESULT run_again(size_t& lines_before) {
        lines_before = relayed_guest_lines().size();
        int starts = s->count_log_lines("Checkpoint Interval is now");
        // The first run's events (and its outcome) are not this run's.
        fs::remove(s->root + "/events.tsv");
        return run({}, [&, starts](SCENARIO& sc) {
            auto ran_again = [&] {
                return sc.count_log_lines("Checkpoint Interval is now") > starts &&
                       first_tick_after(relayed_guest_lines(), lines_before) > 0;
            };
            auto ended = [&] {
                for (const EVENT& e : sc.events())
                    if (e.kind == "outcome") return true;
                return false;
            };
            SCENARIO::wait_until([&] { return ran_again() || ended(); }, 120);
            if (!ran_again() && ended()) {
                ADD_FAILURE() << "the job ended before its guest ran again";
                return;
            }
            ASSERT_TRUE(ran_again()) << "the guest did not run again\n" << sc.log();
            guest_writes("quelk_job_done", "0\n0\n");
        });
    }

    // Waits until the client has been told of CPU time: the checkpoint then records it,
    // and the next run goes back to the snapshot.
    bool wait_for_cpu_time(SCENARIO& sc) {
        return SCENARIO::wait_until([&] {
            for (const EVENT& e : sc.events())
                if (e.kind == "status" && !e.get("cpu").empty() && std::stod(e.get("cpu")) > 0)
                    return true;
            return false;
        });
    }

    // The VM processes the job reported, in order.
    std::vector<std::string> started_vm_pids() const {
        std::vector<std::string> pids;
        const std::string marker = "Successfully started VM. (PID = '";
        std::string log = s->log();
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
            pids.push_back(log.substr(at + marker.size(),
                                      log.find('\'', at + marker.size()) - at - marker.size()));
        return pids;
    }

    // Saved-state files of the machine: its own (the current state's), or every one
    // (the snapshots' too), as its settings file names them.
    std::vector<std::string> saved_states(bool machine_only) const {
        std::vector<std::string> files;
        std::string folder = machine_folder();
        std::string settings =
            read_text_file(folder + "/" + fs::path(folder).filename().string() + ".vbox");
        for (size_t at = settings.find('<'); at != std::string::npos;
             at = settings.find('<', at + 1)) {
            size_t end = settings.find('>', at);
            std::string tag = settings.substr(at, end - at);
            bool own = tag.rfind("<Machine ", 0) == 0;
            if (machine_only && !own) continue;
            size_t attr = tag.find(" stateFile=\"");
            if (attr == std::string::npos) continue;
            attr += 12;
            std::string file = tag.substr(attr, tag.find('"', attr) - attr);
            files.push_back(file[0] == '/' ? file : folder + "/" + file);
        }
        return files;
    }
};

// Snapshots of the running machine; a quit without savestate powers it off,
// and the next run goes back to the last snapshot: the guest repeats from there.
TEST_F(RealVmRestart, PeriodicCheckpointsAndTheRestartFromTheSnapshot) {
    use_guest("ticker", job_xml(std::string(COMPLETION) +
                                "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"));
    pin_checkpoint_offset();
    RUN_RESULT first = run({"--checkpoint-period", "2"}, [&](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint completed.", 120, 2)) << sc.log();
        EXPECT_EQ(vm_state(), "running");
        EXPECT_FALSE(vm_info("CurrentSnapshotUUID").empty());
        // The snapshot holds the running machine's state.
        EXPECT_EQ(saved_states(false).size(), 1u) << "no state in the checkpoint";
        // The guest went on through the snapshots.
        int ticks = REAL_VM::last_tick(guest_lines_of(machine_log()), "ticker");
        ASSERT_TRUE(wait_for_guest("ticker: tick " + std::to_string(ticks + 1)));
        sc.send("quit");
    });
    expect_temporary(first, 86400);
    EXPECT_EQ(s->count_log_lines("Feature: Checkpoint interval offset (18 seconds)"), 1);
    EXPECT_EQ(s->count_invocations({"controlvm", "savestate"}), 0);
    int last_tick = REAL_VM::last_tick(relayed_guest_lines(), "ticker");
    expect_kept("poweroff");

    size_t before = 0;
    RUN_RESULT second = run_again(before);
    expect_finished(second, 0);
    std::vector<std::string> lines = relayed_guest_lines();
    EXPECT_EQ(s->count_log_lines("Restore completed."), 1);
    EXPECT_EQ(count(lines, "ticker: started"), 1) << "the guest booted again";
    int resumed_at = first_tick_after(lines, before);
    EXPECT_GT(resumed_at, 1);
    EXPECT_LE(resumed_at, last_tick) << "not the snapshot's state";
    expect_removed();
}

// Quit and the next run, each way a real machine comes back.
struct RESTART_CASE {
    const char* name;
    bool savestate;
    bool after_cpu_time;  // the checkpoint recorded CPU time: back to the snapshot
    const char* kept_state;
    bool guest_continues;
    int restores;
};

class RealVmQuit : public RealVmRestart, public ::testing::WithParamInterface<RESTART_CASE> {};

TEST_P(RealVmQuit, AndTheNextRunGoesOn) {
    const RESTART_CASE& c = GetParam();
    use_guest("ticker", job_xml(std::string(COMPLETION) + (c.savestate ? SAVESTATE : "")));
    RUN_RESULT first = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        if (c.after_cpu_time) {
            ASSERT_TRUE(wait_for_cpu_time(sc));
        }
        sc.send("quit");
    });
    expect_temporary(first, 86400);
    int last_tick = REAL_VM::last_tick(relayed_guest_lines(), "ticker");
    expect_kept(c.kept_state);
    int first_pid = s->job_pid();

    size_t before = 0;
    RUN_RESULT second = run_again(before);
    expect_finished(second, 0);
    EXPECT_NE(s->job_pid(), first_pid);
    std::vector<std::string> lines = relayed_guest_lines();
    EXPECT_EQ(count(lines, "ticker: started"), c.guest_continues ? 1 : 2);
    int resumed_at = first_tick_after(lines, before);
    if (c.guest_continues) {
        EXPECT_GE(resumed_at, last_tick);
    } else {
        EXPECT_EQ(resumed_at, 1);
    }
    EXPECT_EQ(s->count_log_lines("Restore completed."), c.restores);
    // The second run's VM process is a new one with a new VBox.log (the first one's is
    // rotated), and that is the log the job read.
    std::vector<std::string> vms = started_vm_pids();
    ASSERT_EQ(vms.size(), 2u) << s->log();
    EXPECT_NE(vms[0], vms[1]);
    std::string vbox_log = s->slot_file("VBox.log");
    EXPECT_THAT(vbox_log, HasSubstr("Process ID: " + vms[1]));
    EXPECT_THAT(vbox_log, Not(HasSubstr("Process ID: " + vms[0])));
    expect_removed();
}

INSTANTIATE_TEST_SUITE_P(
    Real, RealVmQuit,
    ::testing::Values(RESTART_CASE{"powered_off_boots_afresh", false, false, "poweroff", false, 0},
                      RESTART_CASE{"from_the_saved_state", true, false, "saved", true, 0},
                      RESTART_CASE{"from_the_snapshot", true, true, "saved", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A host crash cut the saved state short. VirtualBox refuses to start from it (only
// its VM log says why); the job must not end for it nor lose its disk: the state is
// discarded, the job goes back to its checkpoint snapshot, or starts afresh from the
// disk when that one is cut too, and goes on to its end.
struct CUT_CASE {
    const char* name;
    bool snapshot_cut_too;
};

class RealVmCutState : public RealVmRestart, public ::testing::WithParamInterface<CUT_CASE> {};

TEST_P(RealVmCutState, IsDiscardedAndTheJobGoesOn) {
    const CUT_CASE& c = GetParam();
    use_guest("ticker", job_xml(std::string(COMPLETION) + SAVESTATE));
    RUN_RESULT first = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        sc.send("quit");
    });
    expect_temporary(first, 86400);
    expect_kept("saved");
    std::vector<std::string> cut = saved_states(!c.snapshot_cut_too);
    ASSERT_EQ(cut.size(), c.snapshot_cut_too ? 2u : 1u) << read_text_file(
        machine_folder() + "/" + fs::path(machine_folder()).filename().string() + ".vbox");
    for (const std::string& sav : cut) {
        ASSERT_GT(fs::file_size(sav), 4096u) << sav;
        fs::resize_file(sav, fs::file_size(sav) / 2);
    }

    size_t before = 0;
    RUN_RESULT second = run_again(before);
    expect_finished(second, 0);
    std::vector<std::string> lines = relayed_guest_lines();
    // Back to the snapshot the quit took, or a fresh boot when that is cut too.
    EXPECT_EQ(count(lines, "ticker: started"), c.snapshot_cut_too ? 2 : 1);
    EXPECT_GT(first_tick_after(lines, before), c.snapshot_cut_too ? 0 : 1);
    expect_removed();
}

INSTANTIATE_TEST_SUITE_P(Real, RealVmCutState,
                         ::testing::Values(CUT_CASE{"saved_state", false},
                                           CUT_CASE{"saved_state_and_snapshot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace realvm
