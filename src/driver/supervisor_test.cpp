// The supervision pass against the controller double: exact call sequences
// for every exit of the loop and the bookkeeping of the passes that go on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "driver/driver.h"
#include "driver/driver_test_doubles_test_util.h"
#include "support/stderr_capture_test_util.h"

namespace {

using CALLS = std::vector<std::string>;

// Fixture in which a test arms the doubles, runs passes and compares the calls recorded in vm and
// rt with the driver's own state. A pass either returns, and the job goes on, or throws JOB_END.
// The driver is built from the three doubles, so it must stay declared below them.
class Supervisor : public ::testing::Test {
  protected:
    TEMP_SLOT slot;
    FAKE_VM vm;
    FAKE_RUNTIME rt;
    TEST_CLOCK clock;
    DRIVER d{vm, rt, clock};

    void SetUp() override { std::filesystem::create_directory("shared"); }

    // Runs passes until the job ends; fails the test when it does not
    // within max_passes.
    JOB_END run_until_end(int max_passes = 100000) {
        // Only JOB_END is caught; another exception fails the test. After max_passes the failure
        // is recorded without stopping the test, and the caller goes on with an empty JOB_END.
        for (int i = 0; i < max_passes; ++i) {
            try {
                d.run_pass();
            } catch (const JOB_END& end) {
                return end;
            }
        }
        ADD_FAILURE() << "job did not end";
        return {};
    }
    // For passes that must go on: a JOB_END is not caught here, so an unexpected end fails the
    // test.
    void passes(int n) {
        for (int i = 0; i < n; ++i) d.run_pass();
    }
    // Controller calls except the per-pass poll.
    CALLS actions() const {
        // The names match in part: "poll_vm_state" drops the recorded poll_vm_state(true), and
        // "log_shows_" drops log_shows_host_out_of_memory.
        return vm.calls_without({"poll_vm_state", "log_shows_", "read_vm_log"});
    }
};

// When several reasons to end hold in the same pass, the earlier step of
// the pass wins; each exit logs its own line.
TEST_F(Supervisor, ExitsFollowTheOrderOfThePass) {
    auto stopped = [](FAKE_VM& v) { v.active = false; };
    // One way to end the job in a single pass: setup arms fresh doubles and a fresh driver, and
    // the other fields are what must come out.
    struct CASE {
        const char* name;
        std::function<void(FAKE_VM&, FAKE_RUNTIME&, DRIVER&)> setup;
        bool temporary;
        int value;
        const char* log_line;  // null: the exit logs nothing of its own
        CALLS actions;         // controller calls but the per-pass poll
        const char* reason;
        bool notice;
        bool checkpoint;  // "vbox_checkpoint.xml" written
    };
    // A case called "x before y" arms both, and the expected results tell which one won. For
    // example, quit ends temporarily with 86400 while abort ends for good with 194.
    const CASE cases[] = {
        {"poll failure before quit",
         [](FAKE_VM& v, FAKE_RUNTIME& r, DRIVER&) {
             // Quit alone has the same value and the same calls, so only the reason and the log
             // line show that the poll failure won.
             v.results["poll_vm_state"] = {-148};
             r.quit_flag = true;
         },
         true,
         86400,
         "ERROR: Vmtender lost communication with VirtualBox, rescheduling task for a later time.",
         {"normal_priority", "poweroff_vm"},
         "VM job unmanageable, restarting later.",
         false,
         false},
        {"quit before abort",
         [](FAKE_VM&, FAKE_RUNTIME& r, DRIVER&) {
             r.quit_flag = true;
             r.abort_flag = true;
         },
         true,
         86400,
         nullptr,
         {"normal_priority", "poweroff_vm"},
         "",
         false,
         false},
        {"abort before the completion file",
         [](FAKE_VM&, FAKE_RUNTIME& r, DRIVER&) {
             r.abort_flag = true;
             // Had the file been read, the value would be its 3 instead of 194.
             TEMP_SLOT::write("shared/done", "3\n");
         },
         false,
         194,
         nullptr,
         {"normal_priority", "shutdown_and_remove", "dump_logs(true)"},
         "",
         false,
         false},
        {"completion file before the temporary-exit file and a stopped machine",
         [stopped](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) {
             v.on_poll = stopped;
             // The first line is the status, the second the notice flag, the rest the message.
             // With flag 0 the message goes to the log while the reason stays empty.
             TEMP_SLOT::write("shared/done", "3\n0\nfinished\n");
             TEMP_SLOT::write("shared/later", "600\n");
         },
         false,
         3,
         "VM Completion Message: finished.",
         {"normal_priority", "shutdown_and_remove"},
         "",
         false,
         false},
        {"temporary-exit file before a stopped machine",
         [stopped](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) {
             v.on_poll = stopped;
             TEMP_SLOT::write("shared/later", "600\n");
         },
         true,
         600,
         "VM Temporary Exit File Detected.",
         {"normal_priority", "take_snapshot(0)", "poweroff_vm"},
         "",
         false,
         true},
        {"host out of memory before the guest's",
         [stopped](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) {
             v.on_poll = stopped;
             // Both markers are in the log. The host's gives a temporary end, where the guest's
             // alone would end the job for good with 205.
             v.vm_log = "VERR_NO_MEMORY\nEXIT_OUT_OF_MEMORY\n";
         },
         true,
         86400,
         "NOTE: VirtualBox has failed to allocate enough memory to continue.",
         {"normal_priority", "poweroff_vm"},
         "VM Hypervisor was unable to allocate enough memory.",
         false,
         false},
        {"stopped early",
         [stopped](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) {
             v.on_poll = stopped;
             // No time has been counted yet, so this stop comes before the duration is over.
             // Without a duration the same stop is a normal end with 0, as in the next case.
             v.job_duration = 10;
         },
         false,
         194,
         "VM Premature Shutdown Detected.",
         {"shutdown_and_remove", "dump_logs(true)", "get_exit_status"},
         "",
         false,
         false},
        {"stopped",
         [stopped](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) { v.on_poll = stopped; },
         false,
         0,
         "Virtual machine exited.",
         {"shutdown_and_remove", "dump_logs(false)"},
         "",
         false,
         false},
        {"guest out of memory before a suspend",
         [](FAKE_VM& v, FAKE_RUNTIME& r, DRIVER&) {
             v.vm_log_tail = "EXIT_OUT_OF_MEMORY";
             r.suspended_flag = true;
         },
         false,
         205,
         "ERROR: VM reports there is not enough memory to finish the task.",
         {"normal_priority", "dump_logs(true)", "poweroff_vm"},
         "",
         false,
         false},
        {"failed checkpoint",
         [](FAKE_VM& v, FAKE_RUNTIME& r, DRIVER& dr) {
             // Interval 0, offset 0 and the runtime's flag make a checkpoint due in the very first
             // pass.
             v.minimum_checkpoint_interval = 0;
             v.results["take_snapshot"] = {-7};
             r.checkpoint_due_flag = true;
             dr.checkpoint_offset = 0;
         },
         true,
         86400,
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-7)",
         {"take_snapshot(0)", "poweroff_vm"},
         "VM job unmanageable, restarting later.",
         false,
         false},
        // One reason alone.
        {"poll failure",
         [](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) { v.results["poll_vm_state"] = {-148}; },
         true,
         86400,
         nullptr,
         {"normal_priority", "poweroff_vm"},
         "VM job unmanageable, restarting later.",
         false,
         false},
        {"quit without savestate",
         [](FAKE_VM&, FAKE_RUNTIME& r, DRIVER&) { r.quit_flag = true; },
         true,
         86400,
         nullptr,
         {"normal_priority", "poweroff_vm"},
         "",
         false,
         false},
        {"abort",
         [](FAKE_VM&, FAKE_RUNTIME& r, DRIVER&) { r.abort_flag = true; },
         false,
         194,
         nullptr,
         {"normal_priority", "shutdown_and_remove", "dump_logs(true)"},
         "",
         false,
         false},
        {"completion file with a notice",
         [](FAKE_VM&, FAKE_RUNTIME&, DRIVER&) {
             // Flag 1 turns the rest of the file, line breaks included, into the reason and sets
             // notice.
             TEMP_SLOT::write("shared/done", "3\n1\nAll good\nsecond line\n");
         },
         false,
         3,
         nullptr,
         {"normal_priority", "shutdown_and_remove"},
         "All good\nsecond line\n",
         true,
         false},
        {"completion file with only a status",
         [](FAKE_VM&, FAKE_RUNTIME&, DRIVER&) { TEMP_SLOT::write("shared/done", "3\n"); },
         false,
         3,
         nullptr,
         {"normal_priority", "shutdown_and_remove"},
         "",
         false,
         false},
        {"machine in an error state, no duration",
         [](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) {
             // No duration is set, so a plain stop would give 0; the error state is what makes it
             // 194 with dump_logs(true).
             v.on_poll = [](FAKE_VM& m) {
                 m.active = false;
                 m.in_error_state = true;
             };
         },
         false,
         194,
         nullptr,
         {"shutdown_and_remove", "dump_logs(true)", "get_exit_status"},
         "",
         false,
         false},
        {"guest out of memory",
         [](FAKE_VM& v, FAKE_RUNTIME&, DRIVER&) { v.vm_log_tail = "kernel: EXIT_OUT_OF_MEMORY"; },
         false,
         205,
         nullptr,
         {"normal_priority", "dump_logs(true)", "poweroff_vm"},
         "",
         false,
         false},
    };
    for (const CASE& c : cases) {
        // The cases share one slot. A trigger file left by the case before could end the next one,
        // and an old checkpoint would upset its file check, so both are cleared first.
        std::filesystem::remove_all("shared");
        std::filesystem::create_directory("shared");
        std::filesystem::remove("vbox_checkpoint.xml");
        FAKE_VM v;
        FAKE_RUNTIME r;
        DRIVER dr{v, r, clock};
        v.completion_trigger_file = "done";
        v.temporary_exit_trigger_file = "later";
        c.setup(v, r, dr);
        capture_stderr();
        JOB_END end{};
        bool ended = false;
        try {
            dr.run_pass();
        } catch (const JOB_END& e) {
            end = e;
            ended = true;
        }
        std::string log = captured_stderr();
        // Stops the whole test, since without an end the checks below would compare an empty
        // JOB_END.
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(end.temporary, c.temporary) << c.name;
        EXPECT_EQ(end.value, c.value) << c.name;
        EXPECT_EQ(end.reason, c.reason) << c.name;
        EXPECT_EQ(end.notice, c.notice) << c.name;
        EXPECT_EQ(v.calls_without({"poll_vm_state", "log_shows_", "read_vm_log"}), c.actions)
            << c.name;
        EXPECT_EQ(TEMP_SLOT::exists("vbox_checkpoint.xml"), c.checkpoint) << c.name;
        if (c.log_line) {
            // The message must fill the line from "): " to the line break, so words added after it
            // fail the check.
            EXPECT_NE(log.find(std::string("): ") + c.log_line + "\n"), std::string::npos)
                << c.name << "\n"
                << log;
        }
    }
}

// A restarted VBoxSVC shows a running machine as powered off while its VM process
// lives on; that process then ends by itself. Neither is the guest's end.
TEST_F(Supervisor, MachineLostByARestartedServiceIsKept) {
    struct CASE {
        const char* name;
        double lives_for;  // seconds the VM process stays after the machine shows stopped
        const char* vm_log;
        bool temporary;
    };
    // The process that stays and the one whose log has the VBoxSVC line both give a temporary end;
    // 2 or 0 seconds with an empty log count as the guest's own power-off.
    const CASE cases[] = {
        {"VM process lives on", 1e9, "", true},
        {"VM process ended for its service", 30,
         "00:05:01.000000 VBoxSVC became unavailable, exiting.\n", true},
        {"guest powered off, VM process a moment behind", 2, "", false},
        {"guest powered off, VM process gone", 0, "", false},
    };
    // Static so that the lambda below can read them without a capture; both are set again for each
    // case before its pass.
    static double lives_until;
    static TEST_CLOCK* now;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        FAKE_VM v;
        FAKE_RUNTIME r;
        TEST_CLOCK fake;
        DRIVER dr{v, r, fake};
        now = &fake;
        // With lives_for 0 the process is gone from the first question on, as mono < mono is
        // false; with 2 it is gone once the fake clock has moved on by 2 seconds.
        lives_until = fake.mono + c.lives_for;
        dr.process_lives = [](int) { return now->mono < lives_until; };
        v.vm_process_id = 4242;
        v.active = false;
        v.vm_log = c.vm_log;
        JOB_END end{};
        capture_stderr();
        try {
            dr.run_pass();
            ADD_FAILURE() << "the pass went on";
        } catch (const JOB_END& e) {
            end = e;
        }
        std::string log = captured_stderr();
        EXPECT_EQ(end.temporary, c.temporary) << log;
        CALLS calls = v.calls_without({"poll_vm_state", "log_shows_", "read_vm_log"});
        // Keeping the machine is judged by this call alone: it must be missing from a temporary
        // end and present in a final one.
        bool removed = std::find(calls.begin(), calls.end(), "shutdown_and_remove") != calls.end();
        EXPECT_EQ(removed, !c.temporary);
        if (c.temporary) {
            EXPECT_EQ(end.value, 86400);
            EXPECT_EQ(end.reason.rfind("VirtualBox's service was restarted", 0), 0u) << end.reason;
        } else {
            EXPECT_EQ(end.value, 0);
            EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
        }
    }
}

// With savestate in use the machine is ended by stop_vm, not poweroff_vm. The snapshot gets the
// elapsed time, 1234, and because it succeeds, the checkpoint file is written and checkpoint_done
// is the last runtime call.
TEST_F(Supervisor, LostHeartbeatWithSavestateSnapshotsRecordsAndSaves) {
    vm.enable_vm_savestate_usage = true;
    d.state.elapsed_time = 1234;
    d.state.cpu_time = 99;
    rt.no_heartbeat_flag = true;
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(actions(), (CALLS{"normal_priority", "take_snapshot(1234)", "stop_vm"}));
    EXPECT_NE(
        TEMP_SLOT::read("vbox_checkpoint.xml").find("<elapsed_time>1234.000000</elapsed_time>"),
        std::string::npos);
    EXPECT_EQ(rt.calls.back(), "checkpoint_done");
}

// A snapshot failing with -5 does not hold up the stop, but neither vbox_checkpoint.xml nor
// checkpoint_done may follow: they would vouch for a snapshot that failed.
TEST_F(Supervisor, QuitWithSavestateAndFailedSnapshotKeepsTheOldCheckpoint) {
    vm.enable_vm_savestate_usage = true;
    vm.results["take_snapshot"] = {-5};
    rt.quit_flag = true;
    run_until_end();
    EXPECT_EQ(actions(), (CALLS{"normal_priority", "take_snapshot(0)", "stop_vm"}));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.xml"));
    EXPECT_TRUE(rt.calls.empty());
}

// Whatever the guest put there under the completion file's name ends the job,
// but only a plain file is read, and anything else is named in the log.
TEST_F(Supervisor, CompletionEntryThatIsNoPlainFileIsLoggedAndNotRead) {
    vm.completion_trigger_file = "done";
    // A well-formed completion file outside the shared directory. If it were read through a link,
    // the job would end with 7 and the reason "host secret"; the 0 and the empty reason below show
    // that it was not.
    TEMP_SLOT::write("secret", "7\n1\nhost secret\n");
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a symbolic link", [] { std::filesystem::create_symlink("../secret", "shared/done"); }},
        {"a directory", [] { std::filesystem::create_directory("shared/done"); }},
        {"a file with 2 hard links",
         [] { std::filesystem::create_hard_link("secret", "shared/done"); }},
        {"a special file", [] { ASSERT_EQ(mkfifo("shared/done", 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Creating over an existing name fails, so the entry before goes first. This removes a
        // link itself and not its target, so "secret" survives for the hard link case.
        std::filesystem::remove("shared/done");
        c.make();
        capture_stderr();
        JOB_END end = run_until_end();
        std::string log = captured_stderr();
        EXPECT_FALSE(end.temporary);
        EXPECT_EQ(end.value, 0);
        EXPECT_EQ(end.reason, "");
        EXPECT_NE(log.find(std::string("'done' in the shared directory is ") + c.what),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("host secret"), std::string::npos);
    }
}

// The parts of the file come back as value, notice and reason. The trigger has to go: its mere
// presence ends the job, so one left behind could end the next run as well.
TEST_F(Supervisor, TemporaryExitFileSnapshotsPowersOffAndRemovesTheTrigger) {
    vm.temporary_exit_trigger_file = "later";
    TEMP_SLOT::write("shared/later", "600\n1\nback soon\n");
    d.state.elapsed_time = 50;
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.value, 600);
    EXPECT_EQ(end.reason, "back soon\n");
    EXPECT_TRUE(end.notice);
    EXPECT_EQ(actions(), (CALLS{"normal_priority", "take_snapshot(50)", "poweroff_vm"}));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/later"));
    EXPECT_TRUE(TEMP_SLOT::exists("vbox_checkpoint.xml"));
}

// An empty file still ends the job; the missing lines count as 0, no notice and no reason.
TEST_F(Supervisor, TemporaryExitFileWithoutNoticeOrFirstLine) {
    vm.temporary_exit_trigger_file = "later";
    TEMP_SLOT::write("shared/later", "");
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.value, 0);
    EXPECT_EQ(end.reason, "");
    EXPECT_FALSE(end.notice);
}

// Compares the unfiltered calls, because read_vm_log has to come before the log is searched. The
// old tail "stale" has no marker, so without that read the shortage would go unseen.
TEST_F(Supervisor, StoppedMachineWithHostOutOfMemoryReadsAFreshLogTail) {
    vm.on_poll = [](FAKE_VM& v) { v.active = false; };
    vm.vm_log_tail = "stale";
    vm.vm_log = "... VERR_NO_MEMORY ...";
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.reason, "VM Hypervisor was unable to allocate enough memory.");
    EXPECT_EQ(vm.calls, (CALLS{"poll_vm_state(true)", "read_vm_log", "log_shows_host_out_of_memory",
                               "normal_priority", "poweroff_vm"}));
}

// After 100 of 3600 seconds the stop is early. A status of 9 becomes the job's value; a status of
// 0 would look like success, so it becomes 194.
TEST_F(Supervisor, MachineStoppedEarlyFinishesWithItsStatusOr194) {
    for (unsigned long status : {0ul, 9ul}) {
        FAKE_VM v;
        FAKE_RUNTIME r;
        DRIVER dr{v, r, clock};
        v.on_poll = [](FAKE_VM& m) { m.active = false; };
        v.job_duration = 3600;
        dr.state.elapsed_time = 100;
        v.exit_status_value = status;
        try {
            dr.run_pass();
            ADD_FAILURE() << "no end";
        } catch (const JOB_END& end) {
            EXPECT_FALSE(end.temporary);
            EXPECT_EQ(end.value, status ? 9 : 194);
        }
        EXPECT_EQ(v.calls_without({"poll_vm_state", "log_shows_", "read_vm_log"}),
                  (CALLS{"shutdown_and_remove", "dump_logs(true)", "get_exit_status"}));
    }
}

// An invalid object state from pause or resume ends the job at the first failure, unlike the
// failure in OtherPauseFailuresAreIgnored, which is tried again in the next pass.
TEST_F(Supervisor, PauseAndResumeLockErrorsAreTemporaryExits) {
    rt.suspended_flag = true;
    vm.results["pause_vm"] = {VBOX_E_INVALID_OBJECT_STATE_CODE};
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.reason, "VM job unmanageable, restarting later.");
    EXPECT_EQ(actions(), (CALLS{"pause_vm", "poweroff_vm"}));

    FAKE_VM v;
    FAKE_RUNTIME r;
    DRIVER dr{v, r, clock};
    v.paused = true;
    v.results["resume_vm"] = {VBOX_E_INVALID_OBJECT_STATE_CODE};
    try {
        dr.run_pass();
        ADD_FAILURE() << "no end";
    } catch (const JOB_END& e) {
        EXPECT_TRUE(e.temporary);
    }
    EXPECT_EQ(v.calls_without({"poll_vm_state"}), (CALLS{"resume_vm", "poweroff_vm"}));
}

// Each call uses up one result: pass 1 gets -5, pass 2 tries again and gets 0, and pass 3 finds
// the machine paused and makes no call. Hence two calls in three passes.
TEST_F(Supervisor, OtherPauseFailuresAreIgnored) {
    rt.suspended_flag = true;
    vm.results["pause_vm"] = {-5, 0};
    passes(3);
    EXPECT_EQ(actions(), (CALLS{"pause_vm", "pause_vm"}));
    EXPECT_TRUE(vm.paused);
}

// Checkpoint, trickle and reread are all armed, yet 30 passes make a single pause_vm call. Even
// the CPU time, otherwise read every tenth pass, is left alone.
TEST_F(Supervisor, SuspendedJobGainsNoTimeAndSkipsTheUnsuspendedWork) {
    rt.suspended_flag = true;
    rt.checkpoint_due_flag = true;
    rt.reread_flag = true;
    vm.minimum_checkpoint_interval = 0;
    d.options.trickle_interval = -1;
    passes(30);
    EXPECT_EQ(d.state.elapsed_time, 0);
    EXPECT_EQ(rt.progress_reports, 0);
    EXPECT_TRUE(rt.trickles.empty());
    // The request is left standing rather than dropped, so it can still be met after a resume.
    EXPECT_TRUE(rt.reread_flag);
    EXPECT_EQ(actions(), (CALLS{"pause_vm"}));

    // Still reacts to quit while suspended.
    rt.quit_flag = true;
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);

    // And after a resume time counts again.
}

// Suspended passes add nothing to the elapsed time but do count as passes: get_cpu_time comes in
// the tenth pass overall, only the fifth after the resume.
TEST_F(Supervisor, ResumeContinuesCounting) {
    rt.suspended_flag = true;
    passes(5);
    rt.suspended_flag = false;
    passes(5);
    EXPECT_EQ(d.state.elapsed_time, 5);
    EXPECT_EQ(actions(), (CALLS{"pause_vm", "resume_vm", "get_cpu_time"}));
}

// Each pass adds one second, so pass n starts with n - 1. Pass 61 starts with exactly 60 and goes
// on; pass 62 starts with 61, above the duration, and ends the job.
TEST_F(Supervisor, JobDurationEndsInThe62ndPassAndWritesTheOutputFile) {
    vm.job_duration = 60;
    vm.enable_kelb_dataformat = true;
    int n = 0;
    JOB_END end;
    for (;;) {
        ++n;
        try {
            d.run_pass();
        } catch (const JOB_END& e) {
            end = e;
            break;
        }
        ASSERT_LT(n, 100);
    }
    EXPECT_EQ(n, 62);
    EXPECT_FALSE(end.temporary);
    EXPECT_EQ(end.value, 0);
    EXPECT_EQ(TEMP_SLOT::read("output"), "Work Unit completed!\n");
    EXPECT_EQ(actions().back(), "shutdown_and_remove");
    EXPECT_DOUBLE_EQ(d.state.fraction_done, 1);
}

// The first snapshot is due at 600 + 120 = 720 seconds. The offset is then 0, so the second
// follows at 720 + 600 = 1320, and a third would need 1920, beyond the 1400 passes.
TEST_F(Supervisor, CheckpointWaitsForIntervalPlusOffsetThenOnlyTheInterval) {
    vm.minimum_checkpoint_interval = 600;
    d.checkpoint_offset = 120;
    rt.checkpoint_due_flag = true;
    std::vector<double> taken;
    for (int i = 0; i < 1400; ++i) {
        // Raised before every pass, so the runtime's flag is never what delays a checkpoint.
        rt.checkpoint_due_flag = true;
        size_t before = vm.calls.size();
        // Read before the pass, because the pass itself adds a second.
        double e = d.state.elapsed_time;
        d.run_pass();
        for (size_t k = before; k < vm.calls.size(); ++k) {
            if (vm.calls[k].rfind("take_snapshot", 0) == 0) taken.push_back(e);
        }
    }
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], 720);
    EXPECT_EQ(taken[1], 1320);
    EXPECT_EQ(d.checkpoint_offset, 0);
    EXPECT_EQ(d.state.checkpoint_elapsed_time, 1320);
    EXPECT_NE(
        TEMP_SLOT::read("vbox_checkpoint.xml").find("<elapsed_time>1320.000000</elapsed_time>"),
        std::string::npos);
}

// An interval of 0 is not enough without the runtime's flag. The two calls are the CPU time
// readings of passes 10 and 20.
TEST_F(Supervisor, CheckpointNeedsTheRuntimeToSayItIsDue) {
    vm.minimum_checkpoint_interval = 0;
    passes(20);
    EXPECT_EQ(actions(), (CALLS{"get_cpu_time", "get_cpu_time"}));
}

// The record depends on the snapshot: since that fails, no vbox_checkpoint.xml may appear, and the
// job ends rather than going on without a checkpoint.
TEST_F(Supervisor, FailedCheckpointSnapshotIsATemporaryExit) {
    vm.minimum_checkpoint_interval = 0;
    rt.checkpoint_due_flag = true;
    d.checkpoint_offset = 0;
    vm.results["take_snapshot"] = {-7};
    JOB_END end = run_until_end();
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.reason, "VM job unmanageable, restarting later.");
    EXPECT_EQ(actions(), (CALLS{"take_snapshot(0)", "poweroff_vm"}));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.xml"));
}

// The reading is added to base_cpu_time, 100 + 5 = 105. Until the tenth pass the state keeps its 0
// and does not show the base time either.
TEST_F(Supervisor, CpuTimeEveryTenthPassOnTopOfTheRestoredTime) {
    d.state.base_cpu_time = 100;
    vm.cpu_time_value = 5;
    passes(9);
    EXPECT_EQ(d.state.cpu_time, 0);
    passes(1);
    EXPECT_EQ(d.state.cpu_time, 105);
}

// The limits are in bytes per second and the throttle gets 51200 / 1024 = 50, the lower of the two
// directions here. The second pass shows that the request is met once: one load_init_data and one
// call per throttle.
TEST_F(Supervisor, PreferenceChangeRereadsAndAppliesThrottles) {
    rt.reread_flag = true;
    rt.init_data.global_preferences.cpu_usage_limit = 50;
    rt.init_data.global_preferences.max_bytes_sec_up = 51200;
    rt.init_data.global_preferences.max_bytes_sec_down = 102400;
    rt.init_data.checkpoint_period = 900;
    passes(2);
    EXPECT_FALSE(rt.reread_flag);
    EXPECT_EQ(rt.calls, CALLS{"load_init_data"});
    EXPECT_EQ(actions(), (CALLS{"set_cpu_throttle(50)", "set_network_throttle(50)"}));
    EXPECT_EQ(d.aid.checkpoint_period, 900);
}

// Pass 1 prints and notes 7000 as the time of the last report. Pass 2 is one second later and
// prints nothing.
TEST_F(Supervisor, StatusReportBlockAfter6000Seconds) {
    d.state.elapsed_time = 7000;
    passes(2);
    EXPECT_EQ(d.state.last_status_report, 7000);
    EXPECT_EQ(actions(), CALLS{"print_status_reports"});
}

// The third trickle carries 2, the seconds counted by the two passes before it; get_cpu_time is
// not called until pass 10.
TEST_F(Supervisor, NegativeTrickleIntervalTricklesEveryPass) {
    d.options.trickle_interval = -1;
    passes(3);
    ASSERT_EQ(rt.trickles.size(), 3u);
    EXPECT_EQ(rt.trickles[2].first, "cpu_time");
    EXPECT_EQ(rt.trickles[2].second, "<cpu_time>2.000000</cpu_time>");
}

// The network is switched only when the flag changes: passes 1 and 3 make a call, 2 and 4 make
// none.
TEST_F(Supervisor, NetworkSuspensionFollowsTheFlagEvenWhileSuspended) {
    vm.enable_network = true;
    rt.suspended_flag = true;
    rt.network_suspended_flag = true;
    passes(2);
    rt.network_suspended_flag = false;
    passes(2);
    EXPECT_EQ(actions(),
              (CALLS{"pause_vm", "set_network_enabled(false)", "set_network_enabled(true)"}));

    FAKE_VM v;
    FAKE_RUNTIME r;
    DRIVER dr{v, r, clock};
    r.network_suspended_flag = true;  // no network in the job: nothing to do
    dr.run_pass();
    EXPECT_EQ(v.calls_without({"poll_vm_state"}), CALLS{});
}

// Pass 600 starts with 599 seconds and reads both totals. The report fails with -103 and stays
// pending, so pass 601 sends the same totals with 600 seconds; that succeeds, and pass 602 sends
// nothing.
TEST_F(Supervisor, TrafficTotalsEvery600PassesReportedWithElapsedTime) {
    vm.enable_network = true;
    d.aid.global_preferences.daily_xfer_limit_mb = 100;
    vm.bytes_sent_value = 1000;
    vm.bytes_received_value = 234;
    vm.vm_process_id = 42;
    rt.report_status_result = -103;
    passes(599);
    EXPECT_EQ(vm.calls_without({"poll_vm_state", "get_cpu_time"}), CALLS{});
    passes(1);
    EXPECT_EQ(vm.calls_without({"poll_vm_state", "get_cpu_time"}),
              (CALLS{"get_bytes_sent", "get_bytes_received"}));
    EXPECT_EQ(rt.calls, CALLS{"report_status(42,599,0,0,1000,234)"});
    rt.report_status_result = 0;
    passes(2);
    EXPECT_EQ(rt.calls,
              (CALLS{"report_status(42,599,0,0,1000,234)", "report_status(42,600,0,0,1000,234)"}));
    EXPECT_FALSE(d.state.traffic_report_pending);
}

// A sleep fills a short pass up to one second: 0.25 used leaves 0.75. A pass of 30 seconds needs
// no sleep and counts in full, 1 + 30 = 31. One of 100 seconds is over the minute and adds just 1,
// giving 32.
TEST_F(Supervisor, PacingCountsLongPassesUpToAMinute) {
    clock.per_reading = 0.25;  // each reading of the clock takes a quarter second
    d.run_pass();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(clock.sleeps[0], 0.75);
    EXPECT_EQ(d.state.elapsed_time, 1);

    clock.per_reading = 30;
    d.run_pass();
    EXPECT_EQ(clock.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(d.state.elapsed_time, 31);

    clock.per_reading = 100;  // across a host sleep: counts as one second after a sleep
    d.run_pass();
    EXPECT_DOUBLE_EQ(clock.sleeps.back(), 1);
    EXPECT_DOUBLE_EQ(d.state.elapsed_time, 32);
}

// The last line of the file counts, so the first file gives 0.5. Values above 1 are cut to 1, and
// with the file gone the last fraction stays.
TEST_F(Supervisor, FractionDoneFromTheGuestFile) {
    vm.fraction_done_filename = "progress";
    TEMP_SLOT::write("shared/progress", "0.1\n0.25\n0.5\n");
    d.run_pass();
    EXPECT_DOUBLE_EQ(d.state.fraction_done, 0.5);
    TEMP_SLOT::write("shared/progress", "0.5\n1.7\n");
    d.run_pass();
    EXPECT_DOUBLE_EQ(d.state.fraction_done, 1);
    std::filesystem::remove("shared/progress");
    d.run_pass();
    EXPECT_DOUBLE_EQ(d.state.fraction_done, 1);
}

// The job is suspended here, and the status is still saved once per pass.
TEST_F(Supervisor, GraphicsStatusEveryPassWhenEnabled) {
    vm.enable_graphics_support = true;
    rt.suspended_flag = true;
    passes(2);
    EXPECT_EQ(rt.calls, (CALLS{"save_graphics_status", "save_graphics_status"}));
}

}  // namespace
