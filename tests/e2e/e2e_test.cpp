// quelk-client + vmtender + the VirtualBox stand-in, end to end. Each test is
// one short scenario in its own temporary slot and VirtualBox home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace std::chrono_literals;

// Places extra as it stands between a fixed head and the closing tag, so a caller passes complete
// elements, each with its own line break. The head sets neither a duration nor a trigger file.
// With an empty extra the job therefore ends through its guest, a client message or a fault, not
// through a time limit.
std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

// A guest that runs until the machine is powered off.
const char* const IDLE_GUEST = "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

// A guest that runs for S seconds and then ends itself.
std::string guest_for(int seconds, const std::string& before_end = "") {
    // Builds a shell script as the guest. before_end runs after the sleep and must bring its own
    // line break. Left empty, the script simply ends, which the ends_itself row uses as a machine
    // that stops on its own: guest_for(3) prints one line, sleeps 3 and is over.
    return "#!/bin/sh\necho guest: up\nsleep " + std::to_string(seconds) + "\n" + before_end;
}

// A guest that writes the completion file after S seconds.
std::string completing_guest(int seconds) {
    // The doubled backslash leaves the line breaks to the guest's printf, so done holds two lines,
    // each with a 0. The long sleep afterwards keeps the guest alive, so the job can only finish
    // in time by noticing the file. The job must name done as its completion trigger file.
    return guest_for(seconds, "printf '0\\n0\\n' > done\nsleep 600\n");
}

// The disk image placed in the slot with modification time 0, which fixes the
// checkpoint offset: srand(0) draws 18 seconds.
void pin_checkpoint_offset(SCENARIO& s, const std::string& guest) {
    // The image has to be written before its time is set, since writing it afterwards would give
    // it the current time again and the offset would no longer be 18.
    s.write_slot_file("vm_image.vdi", guest);
    struct utimbuf epoch = {0, 0};
    // ASSERT_EQ returns from the enclosing function, which is why this helper returns void. A
    // failure here is recorded against the test but leaves only the helper.
    ASSERT_EQ(utime((s.slot + "/vm_image.vdi").c_str(), &epoch), 0);
}

// run counts from 0 and picks the outcome when one scenario was run or restarted more than once.
// Status is compared as decimal text, so a negative code such as -148 has to arrive with its sign.
// The message is printed on a mismatch because it often tells why the job ended otherwise.
void expect_finished(const RUN_RESULT& r, int status, int run = 0) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "finished") << "message: " << o.get("message");
    EXPECT_EQ(o.get("status"), std::to_string(status));
}

// Steering waits for the supervision loop: its first pass re-reads the preferences and logs
// this line once their throttle command is done, so a fault injected next meets a poll.
bool loop_running(SCENARIO& s) { return s.wait_for_log("Checkpoint Interval is now"); }

// A report may lack the field, and std::stod throws on an empty string, so a missing fraction
// counts as 0.
double fraction(const EVENT& status) {
    std::string f = status.get("fraction");
    return f.empty() ? 0 : std::stod(f);
}

// Checks the whole shape of a temporary exit: the delay, the exact reason, whether the user is to
// be notified, and an exit status of 0, so a job that died on the way does not pass. An empty
// reason is compared too: after a quit the message must really be empty.
void expect_temporary(const RUN_RESULT& r, int delay, const std::string& reason,
                      bool notice = false, int run = 0) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "temporary_exit");
    EXPECT_EQ(o.get("delay"), std::to_string(delay));
    EXPECT_EQ(o.get("message"), reason);
    EXPECT_EQ(o.get("notice"), notice ? "1" : "0");
    EXPECT_EQ(o.get("exit_status"), "0");
}

// --- the loop's exits ---

TEST(EndToEnd, CompletionFileWithMessage) {
    SCENARIO s("completion");
    s.use_example("complete_with_message");
    // GUEST_STEPS reaches the example's guest through the environment, and the 4 comes back in the
    // completion message checked below.
    RUN_RESULT r = s.run({}, nullptr, {"GUEST_STEPS=4"});
    EXPECT_EQ(r.client_status, 0);
    expect_finished(r, 0);
    EXPECT_EQ(r.outcome().get("message"), "Found 42 answers in 4 steps.");
    EXPECT_EQ(r.outcome().get("notice"), "1");
    EXPECT_EQ(s.count_log_lines("VM Completion File Detected."), 1);
    EXPECT_NE(s.log().find("VM Completion Message: Found 42 answers in 4 steps."),
              std::string::npos);
    // Removed from VirtualBox with its media.
    EXPECT_EQ(s.count_invocations({"unregistervm", "--delete"}), 1);
    // Only a lower bound, because the number of media closed is not what this test fixes.
    EXPECT_GE(s.count_invocations({"closemedium", "disk", "--delete"}), 1);
    // Progress from the guest's file reached the client.
    bool saw_progress = false;
    // Looks for one report above 0.2 anywhere in the run rather than at the last one, so the
    // moment at which the client samples does not matter. The emptiness check comes first because
    // std::stod would throw on a report without a fraction.
    for (const auto& e : r.all("status")) {
        std::string f = e.get("fraction");
        saw_progress = saw_progress || (!f.empty() && std::stod(f) > 0.2);
    }
    EXPECT_TRUE(saw_progress);
}

TEST(EndToEnd, JobDurationWithKelbFormat) {
    // The example is laid out first and the job file written after it, so this test runs the
    // example's guest under its own job with a duration of 8. The job names no completion file;
    // reaching the duration is what finishes it with status 0.
    SCENARIO s("kelb");
    s.use_example("kelb_duration");
    s.write_job(
        "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><enable_floppyio/>"
        "<enable_kelb_dataformat/><job_duration>8</job_duration></vbox_job>");
    RUN_RESULT r = s.run({"--user-name", "ann", "--init", "authenticator=S3CRET-KEY-77"});
    EXPECT_EQ(r.client_status, 0);
    expect_finished(r, 0);
    EXPECT_EQ(s.slot_file("output"), "Work Unit completed!\n");
    EXPECT_NE(s.log().find("guest: QUELK_USERNAME=ann"), std::string::npos);
    EXPECT_NE(s.log().find("guest: got an authenticator"), std::string::npos);
    // The authenticator reaches the guest but never a log.
    EXPECT_EQ(s.log().find("S3CRET-KEY-77"), std::string::npos);
    // The recorded VBoxManage command lines are searched as well as the log, since a key passed as
    // an argument would show up there.
    EXPECT_EQ(s.invocations().find("S3CRET-KEY-77"), std::string::npos);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 1);
}

// The machine stops, or the loop meets what ends the job: how it tells the rows apart.
struct STOP_CASE {
    // Serves as the scenario's name and, through the generator at the end of the table, as the
    // test's name. It must therefore be unique within the suite and hold only letters, digits and
    // underscores.
    const char* name;
    std::string job_extra;
    std::string guest;
    bool temporary;
    int value;  // finish status, or the delay of a temporary exit
    // Compared only for a temporary exit; rows that finish leave it empty.
    std::string reason;
    // Must occur in exactly one log line, so a message logged on two passes fails the row just as
    // a missing one does.
    std::string log_line;
    bool removed;
    // From here on the members have defaults, so a row can stop early and leave the rest off. A
    // row that needs a late member has to spell out those before it, as guru_meditation does to
    // reach last_guest.
    std::string fault = "";                           // a stand-in rule from the start
    std::vector<std::string> client_args = {};        // for quelk-client
    std::function<void(SCENARIO&)> during = nullptr;  // steering while the job runs
    bool pinned_offset = false;                       // the disk fixes the checkpoint offset
    // The count is checked only when this list is not empty, so the default count of 0 makes no
    // claim on its own.
    std::vector<std::string> counted = {};            // VBoxManage words counted...
    int count = 0;                                    // ...this many times
    std::string last_guest = "";                      // a guest line the log must relay
};

class MachineStops : public ::testing::TestWithParam<STOP_CASE> {};

// Lays out the slot, applies the row's fault, runs the job once and then compares outcome, log and
// recorded VBoxManage calls with the row. The fault goes in before the run because a rule from the
// table has to be in force at the first call; later faults come through during.
TEST_P(MachineStops, EndsAsTheLoopSays) {
    const STOP_CASE& c = GetParam();
    SCENARIO s(c.name);
    s.write_job(job_xml(c.job_extra));
    // Both branches supply the guest. The pinned one writes it as the disk image with a fixed
    // time, so the checkpoint offset is the same in each run of the test.
    if (c.pinned_offset) {
        pin_checkpoint_offset(s, c.guest);
    } else {
        s.write_guest(c.guest);
    }
    if (!c.fault.empty()) s.fault(c.fault);
    RUN_RESULT r = s.run(c.client_args, c.during);
    if (c.temporary) {
        expect_temporary(r, c.value, c.reason);
    } else {
        expect_finished(r, c.value);
    }
    EXPECT_EQ(s.count_log_lines(c.log_line), 1) << c.log_line;
    // A machine that should stay registered is checked as strictly as one that should go: the
    // count must be 0, not merely unchecked.
    EXPECT_EQ(s.count_invocations({"unregistervm", "--delete"}), c.removed ? 1 : 0);
    if (!c.counted.empty()) {
        EXPECT_EQ(s.count_invocations(c.counted), c.count);
    }
    // Counts the lines that carry both the relay prefix and the guest's text, each adding 1 or 0.
    // The total must be 1, so the guest's last line may neither be lost behind a long dump nor be
    // relayed twice.
    if (!c.last_guest.empty()) {
        std::istringstream log(s.log());
        int relayed = 0;
        for (std::string line; std::getline(log, line);)
            relayed += line.find("): Guest Log: ") != std::string::npos &&
                       line.find(c.last_guest) != std::string::npos;
        EXPECT_EQ(relayed, 1) << s.log();
    }
}

// Neighbouring rows differ in one thing at a time. The guest that ends after 3 seconds gives
// status 0 without a duration, but 194 with a duration of 3600. In failed_checkpoint_snapshot the
// interval of 2 and the pinned offset of 18 put the first snapshot, which is made to fail, at
// about 20 seconds, so that row runs longer than most.
INSTANTIATE_TEST_SUITE_P(
    Loop, MachineStops,
    ::testing::Values(
        STOP_CASE{"ends_itself", "", guest_for(3), false, 0, "", "Virtual machine exited.", true},
        // Stopped before the online wait's first poll: handled at once, not after its 300 s.
        STOP_CASE{"ends_right_after_its_start", "", "#!/bin/sh\necho guest: bye\n", false, 0, "",
                  "Virtual machine exited.", true},
        STOP_CASE{"ends_before_its_duration", "<job_duration>3600</job_duration>\n", guest_for(3),
                  false, 194, "", "VM Premature Shutdown Detected.", true},
        // A guest killed by a signal leaves the machine aborted: an error state.
        STOP_CASE{"aborted", "", "#!/bin/sh\necho guest: up\nsleep 3\nkill -9 $$\n", false, 194, "",
                  "VM Premature Shutdown Detected.", true},
        // A guru meditation keeps its VM process (and the machine locked) until a poweroff;
        // the guest's last line comes before a dump far larger than the relayed tail.
        STOP_CASE{"guru_meditation",
                  "",
                  "#!/bin/sh\necho guest: up\nsleep 1\necho guest: last words\nsleep 600\n",
                  false,
                  194,
                  "",
                  "VM Premature Shutdown Detected.",
                  true,
                  "guru-meditation count=1 3",
                  {},
                  nullptr,
                  false,
                  {},
                  0,
                  "guest: last words"},
        STOP_CASE{"host_out_of_memory", "", guest_for(3, "echo 'fatal: VERR_NO_MEMORY'\nsleep 1\n"),
                  true, 86400, "VM Hypervisor was unable to allocate enough memory.",
                  "NOTE: VirtualBox has failed to allocate enough memory to continue.", false},
        STOP_CASE{
            "guest_out_of_memory", "",
            "#!/bin/sh\nsleep 3\necho 'kernel: EXIT_OUT_OF_MEMORY'\nwhile :; do sleep 1; done\n",
            false, 205, "", "ERROR: VM reports there is not enough memory to finish the task.",
            false},
        // One poll meets a service that died (Linux's shape); the power-off that follows
        // finds it back.
        STOP_CASE{"lost_communication",
                  "",
                  IDLE_GUEST,
                  true,
                  86400,
                  "VM job unmanageable, restarting later.",
                  "ERROR: Vmtender lost communication with VirtualBox, rescheduling task for a "
                  "later time.",
                  false,
                  "",
                  {},
                  [](SCENARIO& sc) {
                      // The rule holds for one showvminfo call only. Set any earlier, it could be
                      // used up by a call made during start-up, and the loop's poll would then
                      // succeed.
                      ASSERT_TRUE(loop_running(sc));
                      sc.fault("service-died showvminfo count=1");
                  }},
        STOP_CASE{"pause_refused_with_a_session_lock",
                  "",
                  IDLE_GUEST,
                  true,
                  86400,
                  "VM job unmanageable, restarting later.",
                  "ERROR: VM task failed to pause, rescheduling task for a later time.",
                  false,
                  "error controlvm:pause VBOX_E_INVALID_OBJECT_STATE",
                  {"--at", "4:suspend"},
                  nullptr,
                  false,
                  {"controlvm", "pause"},
                  6},
        STOP_CASE{"failed_checkpoint_snapshot",
                  "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n",
                  IDLE_GUEST,
                  true,
                  86400,
                  "VM job unmanageable, restarting later.",
                  "ERROR: Checkpoint maintenance failed, rescheduling task for a later time.",
                  false,
                  "error snapshot:take NS_ERROR_FAILURE",
                  {"--checkpoint-period", "2"},
                  nullptr,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, AbortWhileSuspendedRemovesTheMachine) {
    SCENARIO s("abort");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        // The order matters: the loop must be running before the suspend, and the pause must have
        // been issued before the abort, or the abort would meet a running machine and the test
        // would cover a different path.
        ASSERT_TRUE(loop_running(sc));
        sc.send("suspend");
        ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "pause"}));
        sc.send("abort");
    });
    // The same status as a premature shutdown, so the removal of the machine and its media is
    // checked separately below.
    expect_finished(r, 194);
    EXPECT_EQ(s.count_invocations({"unregistervm", "--delete"}), 1);
    EXPECT_GE(s.count_invocations({"closemedium", "disk", "--delete"}), 1);
}

// The job does not enable savestate usage, so a quit has to power the machine off. It stays
// registered for a later run, which is why no unregistervm call may appear. The client-gone test
// below covers the path with savestate enabled.
TEST(EndToEnd, QuitPowersOffAndKeepsTheMachineRegistered) {
    SCENARIO s("quit");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        sc.send("quit");
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 0);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
}

TEST(EndToEnd, ClientGoneSavesTheMachineState) {
    SCENARIO s("clientgone");
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    // The client process that the job watches; it ends once the loop runs.
    pid_t client = fork();
    // In the child the process image is replaced by sleep. If that fails, _exit ends the child at
    // once without running the parent's exit handlers or going on with the tests as a second copy.
    // The 300 seconds bound how long the process can outlive a test that breaks off.
    if (client == 0) {
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(client, 0);
    RUN_RESULT r = s.run({"--client-pid", std::to_string(client)}, [client](SCENARIO& sc) {
        // The result is kept and asserted only after the cleanup, since an ASSERT at this point
        // would return early and leave the child running.
        bool running = loop_running(sc);
        kill(client, SIGKILL);
        // Reaping is part of the setup: a killed but unreaped child still holds its process ID, so
        // a check for that ID would go on finding it.
        waitpid(client, nullptr, 0);
        ASSERT_TRUE(running);
    });
    expect_temporary(r, 86400, "");
    EXPECT_NE(s.log().find("QUELK client no longer exists"), std::string::npos);
    // With savestate enabled the loop leaves both a snapshot and a saved state, and no power-off
    // follows. The checkpoint file checked below stays in the slot with them.
    EXPECT_EQ(s.count_invocations({"snapshot", "take"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), 0);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_TRUE(s.slot_has("vbox_checkpoint.xml"));
}

// Quit with savestate usage, then a restart. The current snapshot is restored
// exactly when the checkpoint recorded CPU time, which the loop samples every
// tenth pass; before that the machine goes on from its saved state.
struct RESTART_CASE {
    const char* name;
    // Decides how long the first run lasts before the quit: until a status report shows CPU time
    // above 0, or just until the guest has reached step 2.
    bool after_cpu_sample;
};

class Restart : public ::testing::TestWithParam<RESTART_CASE> {};

// One client call covers two runs: the first ends by the quit, and the restart option brings the
// second, which goes on to the end. Log lines and VBoxManage calls are counted over both, so a
// count of 1 also says that the other run did not do it.
TEST_P(Restart, QuitWithSavestateThenRestart) {
    const RESTART_CASE& c = GetParam();
    SCENARIO s(c.name);
    s.use_example("checkpoint_restart");
    RUN_RESULT r = s.run(
        {"--restart", "1"},
        [&c](SCENARIO& sc) {
            ASSERT_TRUE(loop_running(sc));
            ASSERT_TRUE(SCENARIO::wait_until([&] {
                std::string state = sc.slot_file("shared/state");
                // The file is empty or absent until the guest first writes it, and std::stoi would
                // throw on that. Waiting for step 2 makes sure there is progress worth carrying
                // over.
                if (state.empty() || std::stoi(state) < 2) return false;
                if (!c.after_cpu_sample) return true;
                for (const auto& e : sc.events())
                    if (e.kind == "status" && !e.get("cpu").empty() && std::stod(e.get("cpu")) > 0)
                        return true;
                return false;
            }));
            sc.send("quit");
        },
        {"GUEST_STEPS=16"});
    expect_temporary(r, 86400, "", false, 0);
    expect_finished(r, 0, 1);
    // The guest was given 16 steps in all. Finishing with that count, once, shows that the two
    // runs add up to one job.
    EXPECT_EQ(s.count_log_lines("VM Completion Message: Finished after 16 steps."), 1);
    ASSERT_EQ(r.all("start").size(), 2u);
    // The snapshot and the saved state both stem from the quit of the first run; the second run
    // finishes and adds neither.
    EXPECT_EQ(s.count_invocations({"snapshot", "take"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 1);
    EXPECT_EQ(s.count_invocations({"createvm"}), 1);  // the second run found it registered
    EXPECT_EQ(s.count_invocations({"snapshot", "restorecurrent"}), c.after_cpu_sample ? 1 : 0);
    EXPECT_EQ(s.count_log_lines("Restore completed."), c.after_cpu_sample ? 1 : 0);
    // How the guest came back (the slot's copy of the VM log is the second run's).
    std::string vm_log = s.slot_file("VBox.log");
    EXPECT_NE(vm_log.find(c.after_cpu_sample ? "(restored: snapshot)" : "(restored: saved)"),
              std::string::npos);

    // The counters carry on: the second run starts from what the first recorded.
    double first_cpu = -1, second_cpu = -1;
    // Separates the reports of the two runs by time, as they arrive in one list. The loop below
    // keeps the last CPU value before this moment and the first one after it.
    double second_start = r.all("start")[1].time;
    for (const auto& e : r.all("status")) {
        if (e.get("cpu").empty()) continue;
        if (e.time < second_start) first_cpu = std::stod(e.get("cpu"));
        if (e.time > second_start && second_cpu < 0) second_cpu = std::stod(e.get("cpu"));
    }
    // An exact comparison is right here: the second run's first report repeats the recorded value
    // before any new sample is added. If the first run ended on 5, the second must open with 5,
    // not with 0.
    EXPECT_EQ(second_cpu, first_cpu);
    EXPECT_EQ(second_cpu > 0, c.after_cpu_sample);
    std::string ckpt = s.slot_file("vbox_checkpoint.xml");
    // 14 is the length of the opening tag, so the number starts right behind it; std::stod stops
    // at the closing tag.
    double elapsed = std::stod(ckpt.substr(ckpt.find("<elapsed_time>") + 14));
    // CPU time is sampled at the tenth pass, so a run that waited for it has at least 10 seconds
    // behind it, while the short case only needs to show that time was recorded at all.
    EXPECT_GE(elapsed, c.after_cpu_sample ? 10 : 1);
}

INSTANTIATE_TEST_SUITE_P(Loop, Restart,
                         ::testing::Values(RESTART_CASE{"from_the_snapshot", true},
                                           RESTART_CASE{"from_the_saved_state", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, TemporaryExitFileSnapshotsAndAsksForTheDelay) {
    SCENARIO s("tempexit");
    s.write_job(job_xml("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"));
    // The three lines the guest writes are the delay, the notice flag and the reason, and they
    // come back as 600, true and "back later" below. The guest then sleeps on, so the job ends
    // because of the file and not because the machine stopped.
    s.write_guest(guest_for(4, "printf '600\\n1\\nback later\\n' > later\nsleep 600\n"));
    RUN_RESULT r = s.run({});
    expect_temporary(r, 600, "back later", true);
    EXPECT_EQ(s.count_invocations({"snapshot", "take"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), 1);
    // The trigger file is consumed; left in place, it would still be there when the job is started
    // again.
    EXPECT_FALSE(s.slot_has("shared/later"));
    EXPECT_TRUE(s.slot_has("vbox_checkpoint.xml"));
}

TEST(EndToEnd, CheckpointScheduleWithTheOffset) {
    SCENARIO s("ckptsched");
    s.write_job(job_xml("<minimum_checkpoint_interval>5</minimum_checkpoint_interval>\n"));
    pin_checkpoint_offset(s, IDLE_GUEST);
    // The client asks for checkpoints every 3 seconds but the job's minimum is 5, so 5 is the
    // spacing that counts. Two completed checkpoints are awaited because the first shows the
    // offset and the second shows that it is not applied again.
    RUN_RESULT r = s.run({"--checkpoint-period", "3"}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint completed.", 90, 2));
        sc.send("quit");
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_log_lines("Feature: Checkpoint interval offset (18 seconds)"), 1);
    std::vector<int> taken;
    std::istringstream in(s.invocations());
    std::string line;
    while (std::getline(in, line)) {
        // The snapshot's name ends in the elapsed seconds. The searched text is 14 characters
        // long, so for "quelk_23" the conversion starts at the 2 and yields 23.
        size_t p = line.find("\"take\" \"quelk_");
        if (p != std::string::npos) taken.push_back(std::stoi(line.substr(p + 14)));
    }
    ASSERT_GE(taken.size(), 2u);
    EXPECT_GE(taken[0], 23);  // interval 5 plus the offset 18
    // Leaves two seconds for the loop to get round to the checkpoint once it is due at 23.
    EXPECT_LE(taken[0], 25);
    EXPECT_GE(taken[1], taken[0] + 5);  // later ones only the interval apart
    std::string ckpt = s.slot_file("vbox_checkpoint.xml");
    // The elapsed time in the checkpoint file and the number in the last snapshot's name must
    // agree, or a later restore would pair the snapshot with the wrong elapsed time. std::stoi
    // drops any fraction.
    EXPECT_EQ(std::stoi(ckpt.substr(ckpt.find("<elapsed_time>") + 14)), taken.back());
}

// --- start-up ---

struct START_CASE {
    const char* name;
    // Applied in the order given, before the client starts.
    std::vector<std::string> faults;
    // Empty stands for the plain job without extra elements.
    std::string job;
    std::vector<std::string> client_args;
    // When not empty, written as the checkpoint file before the run, as if an earlier run had left
    // it.
    std::string slot_checkpoint;
    bool temporary;
    int value;  // delay, or finish status
    std::string reason;
    bool notice;
    // Needs to occur at least once anywhere in the log; empty skips the check.
    std::string log_text;
    bool removed;  // the machine was taken out of VirtualBox with its media
};

class StartUp : public ::testing::TestWithParam<START_CASE> {};

// The guest idles for good, so nothing in these rows ends because the guest did. The outcome comes
// from a failed check, a failed start, the quit, or the job's own duration in the rows that set
// one.
TEST_P(StartUp, EndsAsTheTableSays) {
    const START_CASE& c = GetParam();
    SCENARIO s(c.name);
    s.write_job(c.job.empty() ? job_xml("") : c.job);
    s.write_guest(IDLE_GUEST);
    if (!c.slot_checkpoint.empty()) s.write_slot_file("vbox_checkpoint.xml", c.slot_checkpoint);
    for (const auto& f : c.faults) s.fault(f);
    RUN_RESULT r = s.run(c.client_args);
    if (c.temporary) {
        expect_temporary(r, c.value, c.reason, c.notice);
    } else {
        expect_finished(r, c.value);
    }
    if (!c.log_text.empty()) {
        EXPECT_NE(s.log().find(c.log_text), std::string::npos) << c.log_text;
    }
    // A creation that fails takes its machine out too, but keeps the media.
    EXPECT_EQ(s.count_invocations({"unregistervm", "--delete"}) > 0, c.removed);
}

// Shared by the rows whose machine could not be prepared or started and by the test of a machine
// that cannot be powered off; all of them expect this exact reason.
const std::string CLEAN_UP = "VM environment needed to be cleaned up.";
// The CPU time above 0 is what matters: it makes the next run restore the current snapshot instead
// of going on from a saved state.
const std::string CKPT_WITH_CPU =
    "<vbox_checkpoint><elapsed_time>30</elapsed_time><cpu_time>5</cpu_time></vbox_checkpoint>\n";

// The service dies while the current snapshot is restored. Once is a host event that
// can pass: a temporary exit, everything kept. When the next run's restore meets it
// again, the job finishes with -148 and the machine stays registered.
class ServiceCrashAtRestore : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ServiceCrashAtRestore, OnceIsKeptTwiceEndsTheJob) {
    SCENARIO s("service_crash_at_restore");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    // Written before the first run, so that run already takes the restore path although no
    // snapshot was ever made. That is enough here, because the fault answers the restore call
    // itself.
    s.write_slot_file("vbox_checkpoint.xml", CKPT_WITH_CPU);
    for (const auto& f : GetParam()) s.fault(f);
    RUN_RESULT first = s.run({});
    expect_temporary(first, 86400,
                     "VirtualBox's service crashed while the job's checkpoint was restored; the "
                     "job is kept and tried again later.");
    EXPECT_TRUE(s.slot_has("vm_image.vdi"));
    // Uses the same scenario, so the slot keeps what the first run left and the fault is still in
    // force. Only the memory of the first crash can turn the same event into a final status.
    RUN_RESULT second = s.run({});
    expect_finished(second, -148);
    EXPECT_NE(s.log().find("VboxSvc crashed while attempting to restore the current snapshot."),
              std::string::npos);
    // Both counts cover the two runs together: the machine was never taken out and never started.
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"startvm"}), 0);
}

// The service gone as Linux shows it takes the same row as the Windows code.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceCrashAtRestore,
    ::testing::Values(std::vector<std::string>{"error snapshot:restorecurrent 0x800706ba"},
                      std::vector<std::string>{"service-died snapshot:restorecurrent"},
                      std::vector<std::string>{
                          "service-died snapshot:restorecurrent NS_ERROR_ABORT"},
                      std::vector<std::string>{"windows", "service-died snapshot:restorecurrent"}),
    [](const auto& info) { return "faults_" + std::to_string(info.index); });

// Rows for what is checked around the start. Two of them show that a bad input need not end the
// job: a refused completion file name and an unreadable checkpoint file both let it run to its
// duration of 4 and finish with 0, after which the machine is removed. A job file without its
// closing tag, however, finishes with -112.
INSTANTIATE_TEST_SUITE_P(
    Checks, StartUp,
    ::testing::Values(
        START_CASE{"no_hypervisor",
                   {"output --version exit=1 VBoxManage: error: broken (0x80004005)"},
                   "",
                   {},
                   "",
                   true,
                   86400,
                   "Detection of VM Hypervisor failed.",
                   false,
                   "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
                   false},
        START_CASE{
            "refused_version",
            {"version 4.3.0r91027"},
            "",
            {},
            "",
            true,
            86400,
            "Incompatible version of VirtualBox detected; please upgrade.",
            true,
            "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
            false},
        START_CASE{
            "empty_host_info",
            {"empty-hostinfo"},
            "",
            {},
            "",
            true,
            86400,
            "Communication with VM Hypervisor failed.",
            false,
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.",
            false},
        START_CASE{"sandbox_window",
                   {},
                   "",
                   {"--sandbox", "--window"},
                   "",
                   true,
                   86400,
                   "Incompatible configuration detected.",
                   false,
                   "Invalid configuration detected.",
                   false},
        START_CASE{"truncated_job",
                   {},
                   "<vbox_job>\n<job_duration>5</job_duration>\n",
                   {},
                   "",
                   false,
                   -112,
                   "",
                   false,
                   "ERROR: Cannot parse job file: -112",
                   false},
        START_CASE{"unsafe_names",
                   {},
                   job_xml("<completion_trigger_file>../x</completion_trigger_file>\n"
                           "<job_duration>4</job_duration>\n"),
                   {},
                   "",
                   false,
                   0,
                   "",
                   false,
                   "ERROR: Refusing completion trigger file '../x'",
                   true},
        START_CASE{"bad_checkpoint_file",
                   {},
                   job_xml("<job_duration>4</job_duration>\n"),
                   {},
                   "garbage <<<",
                   false,
                   0,
                   "",
                   false,
                   "",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows for failures while the machine is prepared or started. The delayed createvm gives the quit
// time to arrive during preparation. The cast turns 0x80004005 into the negative int -2147467259,
// the form in which the status is compared as text. Causes that can pass, such as a lack of host
// memory or another hypervisor holding the hardware, expect a temporary exit with the machine
// kept; the others shown with a finish status expect it removed.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartUp,
    ::testing::Values(
        START_CASE{"quit_during_preparation",
                   {"delay createvm 3"},
                   "",
                   {"--at", "1:quit"},
                   "",
                   true,
                   86400,
                   CLEAN_UP,
                   false,
                   "QUELK will be notified that it needs to clean up the environment.",
                   false},
        // Before 6.1 acceleration can be switched off, so a 64-bit guest without it is refused.
        START_CASE{"invalid_configuration",
                   {"version 6.0.24r139119"},
                   job_xml("").replace(job_xml("").find("Linux26"), 7, "Linux26_64"),
                   {"--host", "p_features=fpu sse sse2"},
                   "",
                   true,
                   86400,
                   "Please upgrade QUELK to the latest version.",
                   false,
                   "ERROR: Invalid configuration.",
                   false},
        START_CASE{"session_lock_at_start",
                   {"error startvm VBOX_E_INVALID_OBJECT_STATE"},
                   "",
                   {},
                   "",
                   true,
                   86400,
                   CLEAN_UP,
                   false,
                   "NOTE: VM session lock error encountered.",
                   false},
        START_CASE{"vtx_disabled",
                   {"powerup-fail VERR_VMX_MSR_LOCKED_OR_DISABLED"},
                   "",
                   {},
                   "",
                   false,
                   -148,
                   "",
                   false,
                   "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
                   true},
        START_CASE{"vtx_missing",
                   {"powerup-fail VERR_VMX_NO_VMX"},
                   "",
                   {},
                   "",
                   false,
                   static_cast<int>(0x80004005u),
                   "",
                   false,
                   "improperly configured virtual machine",
                   true},
        START_CASE{"vtx_in_use",
                   {"powerup-fail VERR_VMX_IN_VMX_ROOT_MODE"},
                   "",
                   {},
                   "",
                   true,
                   86400,
                   "Forign VM Hypervisor locked hardware acceleration features.",
                   false,
                   "another hypervisor has locked the hardware acceleration",
                   false},
        START_CASE{"host_memory_at_start",
                   {"powerup-fail VERR_NO_MEMORY"},
                   "",
                   {},
                   "",
                   true,
                   86400,
                   "VM Hypervisor was unable to allocate enough memory to start VM.",
                   false,
                   "failed to allocate enough memory to start the configured virtual machine",
                   false},
        START_CASE{"other_start_failure",
                   {"error startvm NS_ERROR_FAILURE"},
                   "",
                   {},
                   "",
                   false,
                   static_cast<int>(0x80004005u),
                   "",
                   false,
                   "VM Execution Log:",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, JobFileMissing) {
    SCENARIO s("nojob");
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({});
    // A missing job file gives -108, where the truncated one in the table above gives -112, so the
    // two causes stay distinguishable.
    expect_finished(r, -108);
    EXPECT_NE(s.log().find("ERROR: Cannot parse job file: -108"), std::string::npos);
}

TEST(EndToEnd, JobAlreadyOverExits197) {
    SCENARIO s("over");
    s.write_job(job_xml("<job_duration>50</job_duration>\n"));
    s.write_guest(IDLE_GUEST);
    // 50.5 seconds already exceed the duration of 50, so the job is over before this run begins.
    // It reports no outcome to the client, only its exit status, and neither creates nor starts a
    // machine.
    s.write_slot_file("vbox_checkpoint.xml",
                      "<vbox_checkpoint><elapsed_time>50.5</elapsed_time><cpu_time>3</cpu_time></"
                      "vbox_checkpoint>\n");
    RUN_RESULT r = s.run({});
    EXPECT_EQ(r.outcome().get("kind"), "no_outcome");
    EXPECT_EQ(r.outcome().get("exit_status"), "197");
    EXPECT_EQ(s.count_invocations({"startvm"}), 0);
    EXPECT_EQ(s.count_invocations({"createvm"}), 0);
}

TEST(EndToEnd, MachineLeftRunningThatCannotBePoweredOff) {
    SCENARIO s("running");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    // The first run dies once its machine is online, leaving it running.
    RUN_RESULT first = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Preference change detected"));
        // The check guards the kill below: a pid of 0 would signal the test's own process group,
        // and -1 every process it may signal.
        ASSERT_GT(sc.job_pid(), 0);
        kill(sc.job_pid(), SIGKILL);
    });
    // The killed job could report nothing, which shows that it had no chance to clean up and that
    // its machine is still running.
    EXPECT_EQ(first.outcome().get("kind"), "no_outcome");
    // VirtualBox then refuses the power-off, and the machine's log no longer
    // names its process, so the last-resort kill has nothing to hit.
    std::string machine_log = s.machine_log_path();
    ASSERT_FALSE(machine_log.empty());
    std::string text = read_text_file(machine_log);
    size_t pid_line = text.find("Process ID: ");
    ASSERT_NE(pid_line, std::string::npos);
    // Removes the whole line with its line break. With the line starting at 100 and the break at
    // 115, the length is 115 + 1 - 100 = 16.
    text.erase(pid_line, text.find('\n', pid_line) + 1 - pid_line);
    write_text_file(machine_log + ".new", text);
    // The edited copy takes the log's place in one step. A process that still has the old file
    // open goes on writing to that one, so it cannot disturb the new text.
    ASSERT_EQ(rename((machine_log + ".new").c_str(), machine_log.c_str()), 0);
    // Set only now, so the first run is not affected by it.
    s.fault("error controlvm:poweroff NS_ERROR_FAILURE");

    RUN_RESULT r = s.run({});
    expect_temporary(r, 86400, CLEAN_UP);
    EXPECT_NE(s.log().find("NOTE: VM was already running."), std::string::npos);
    EXPECT_EQ(s.count_log_lines("VM was NOT successfully terminated."), 1);
    EXPECT_EQ(s.count_invocations({"startvm"}), 1);  // the second run started nothing
}

// --- features ---

TEST(EndToEnd, SuspendAndResume) {
    SCENARIO s("suspend");
    s.write_job(job_xml("<job_duration>8</job_duration>\n"));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        // Gives the job time to make progress, so that the fraction before the suspension is above
        // 0.
        std::this_thread::sleep_for(2s);
        sc.send("suspend");
        ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "pause"}));
        // Longer than the 4 seconds required between the two control messages below, which leaves
        // room for delays in delivery.
        std::this_thread::sleep_for(5s);
        sc.send("resume");
    });
    expect_finished(r, 0);
    EXPECT_EQ(s.count_invocations({"controlvm", "pause"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "resume"}), 1);
    // Progress is elapsed time over the duration: it stops while suspended
    // (no reports at all) and goes on from where it stopped.
    double suspended_at = -1, resumed_at = -1;
    for (const auto& e : r.all("control")) {
        if (e.get("text").find("<suspend/>") != std::string::npos) suspended_at = e.time;
        if (e.get("text").find("<resume/>") != std::string::npos) resumed_at = e.time;
    }
    ASSERT_GT(suspended_at, 0);
    ASSERT_GT(resumed_at, suspended_at + 4);
    double before = -1, after = -1;
    int reports_while_suspended = 0;
    for (const auto& e : r.all("status")) {
        // Keeps the last fraction up to the suspension; the line for the resumed side keeps the
        // first one after it. The 1.5 seconds in between allow for a report that was already on
        // its way when the suspend was sent.
        if (e.time <= suspended_at) before = fraction(e);
        if (e.time > suspended_at + 1.5 && e.time < resumed_at) ++reports_while_suspended;
        if (e.time > resumed_at && after < 0) after = fraction(e);
    }
    EXPECT_EQ(reports_while_suspended, 0);
    EXPECT_GT(before, 0);
    EXPECT_GE(after, before);
    // 2.5 of 8 seconds is 0.3125. From a fraction of 0.25 the next report may reach 0.5625 at
    // most, whereas counting the 5 suspended seconds would add 0.625 and fail.
    EXPECT_LE(after, before + 2.5 / 8);  // at most the passes around the switches
}

TEST(EndToEnd, NetworkSuspension) {
    SCENARIO s("network");
    s.write_job(job_xml("<enable_network/>\n"));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        sc.send("network_suspend");
        // Each message is sent only after the previous one has shown its effect. Sent back to
        // back, the two could be handled together and the link might never be seen going down.
        ASSERT_TRUE(sc.wait_for_invocations({"setlinkstate1", "off"}));
        sc.send("network_resume");
        ASSERT_TRUE(sc.wait_for_invocations({"setlinkstate1", "on"}));
        sc.send("quit");
    });
    expect_temporary(r, 86400, "");
    std::string inv = s.invocations();
    // The first position of each command in the recorded calls gives their order, which the counts
    // alone would not show.
    size_t off = inv.find("\"setlinkstate1\" \"off\"");
    size_t on = inv.find("\"setlinkstate1\" \"on\"");
    ASSERT_NE(off, std::string::npos);
    ASSERT_NE(on, std::string::npos);
    EXPECT_LT(off, on);
    EXPECT_EQ(s.count_invocations({"controlvm", "pause"}), 0);  // never pauses the machine
}

TEST(EndToEnd, ThrottlesFromThePreferences) {
    SCENARIO s("throttle");
    s.write_job(job_xml("<enable_network/>\n"));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r =
        s.run({"--cpu-limit", "50", "--max-up", "51200", "--max-down", "102400"}, [](SCENARIO& sc) {
            // The first limit must be applied before the preferences change, or the value 50 could
            // be replaced without ever reaching VirtualBox.
            ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "cpuexecutioncap", "50"}));
            // Changes the value and then has the job read its preferences again; that makes the
            // second of the two logged preference changes, the first being the loop's first pass.
            // Both apply the network rate too: min(51200, 102400) / 1024 = 50, hence 50K twice.
            sc.send("pref:cpu_usage_limit=30+reread");
            ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "cpuexecutioncap", "30"}));
            sc.send("quit");
        });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_invocations({"controlvm", "cpuexecutioncap", "50"}), 1);
    EXPECT_EQ(s.count_invocations({"controlvm", "cpuexecutioncap", "30"}), 1);
    // The smaller of the two rates, in kilobytes per second, at each application.
    EXPECT_EQ(s.count_invocations({"bandwidthctl", "set", "50K"}), 2);
    EXPECT_EQ(s.count_log_lines("Preference change detected"), 2);
}

TEST(EndToEnd, PortAnnouncements) {
    SCENARIO s("ports");
    s.use_example("web_application");
    // Replaces the example's job with one that has both a forwarded guest port and a remote
    // desktop, so that one run announces both addresses. The example's guest ends it through the
    // completion file.
    s.write_job(
        "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb><enable_network/>"
        "<enable_shared_directory/><enable_remotedesktop/><pf_guest_port>80</pf_guest_port>"
        "<completion_trigger_file>quelk_job_done</completion_trigger_file></vbox_job>");
    RUN_RESULT r = s.run({}, nullptr, {"GUEST_SECONDS=6"});
    expect_finished(r, 0);
    std::string webapi = s.slot_file("vbox_webapi.xml");
    // The host port is not fixed in advance, so it is read from the file in the slot and then
    // compared with what the client was told. 11 is the length of the opening tag.
    int port = std::stoi(webapi.substr(webapi.find("<host_port>") + 11));
    EXPECT_GT(port, 0);
    EXPECT_EQ(r.first("web_graphics_url").get("url"), "http://127.0.0.1:" + std::to_string(port));
    std::string rdp = s.slot_file("vbox_remote_desktop.xml");
    int rdp_port = std::stoi(rdp.substr(rdp.find("<host_port>") + 11));
    EXPECT_GT(rdp_port, 0);
    EXPECT_EQ(r.first("remote_desktop_addr").get("addr"), "127.0.0.1:" + std::to_string(rdp_port));
    EXPECT_EQ(s.count_invocations(
                  {"modifyvm", "--natpf1", ",tcp,127.0.0.1," + std::to_string(port) + ",,80"}),
              1);
}

TEST(EndToEnd, TricklesAndIntermediateUpload) {
    SCENARIO s("trickle");
    s.use_example("trickle_upload");
    // The guest writes the upload into "shared": the client finds it there on its own.
    RUN_RESULT r = s.run({"--", "--trickle", "5"});
    expect_finished(r, 0);
    std::vector<std::string> steps;
    int time_trickles = 0;
    for (const auto& e : r.all("trickle_up")) {
        // Status trickles are kept with their text because their order is checked. Time trickles
        // are only counted, against a lower bound, since their number depends on how long the run
        // takes.
        if (e.get("variety") == "status") steps.push_back(e.get("text"));
        if (e.get("variety") == "cpu_time" && e.get("text").find("<cpu_time>") != std::string::npos)
            ++time_trickles;
    }
    // Each trigger file became one trickle, in order.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NE(steps[0].find("<step>1</step>"), std::string::npos);
    EXPECT_NE(steps[1].find("<step>2</step>"), std::string::npos);
    EXPECT_GE(time_trickles, 2);
    EXPECT_EQ(r.first("upload").get("name"), "partial_result.dat");
    EXPECT_EQ(r.first("upload").get("status"), "0") << r.first("upload").get("detail");
    // The client's copy lies in a directory next to the slot, so finding content there shows that
    // the upload was carried out and not just reported.
    EXPECT_FALSE(read_text_file(s.slot + ".out/partial_result.dat").empty());
    EXPECT_EQ(r.outcome().get("text").find("Upload failed"), std::string::npos);
    EXPECT_EQ(s.count_log_lines("Intermediate file uploaded. (partial_result.dat)"), 1);
    // The status trigger file is gone once it has been handled; otherwise the same step could be
    // sent again.
    EXPECT_FALSE(s.slot_has("shared/status"));
    EXPECT_NE(s.log().find("Feature: Enabling trickle-ups (Interval: 5.000000)"),
              std::string::npos);
}

TEST(EndToEnd, StandaloneWithoutInitData) {
    SCENARIO s("standalone");
    s.write_job(job_xml("<completion_trigger_file>done</completion_trigger_file>\n"));
    s.write_guest(completing_guest(4));
    RUN_RESULT r = s.run({"--no-init-data"});
    expect_finished(r, 0);
    // Without init data the machine gets a fixed standalone name, which is how this test and the
    // next recognise the mode.
    EXPECT_GE(s.count_invocations({"createvm", "quelk_standalone"}), 1);
    EXPECT_NE(s.log().find("Detected: Headless Mode Disabled"), std::string::npos);
}

TEST(EndToEnd, UnreadableInitDataRunsStandalone) {
    SCENARIO s("badinit");
    s.write_job(job_xml("<completion_trigger_file>done</completion_trigger_file>\n"));
    s.write_guest(completing_guest(4));
    std::string broken = s.root + "/broken_init_data.xml";
    // The closing tag is left out on purpose, so the file exists but cannot be parsed. The job
    // must fall back to standalone mode and still finish, instead of ending with an error.
    write_text_file(broken, "<app_init_data><slot>3</slot>\n");
    RUN_RESULT r = s.run({"--init-data-file", broken});
    expect_finished(r, 0);
    EXPECT_GE(s.count_invocations({"createvm", "quelk_standalone"}), 1);
    EXPECT_NE(s.log().find("Can't parse init data file - running in standalone mode"),
              std::string::npos);
}

TEST(EndToEnd, HelpAndVersionLeaveNothingBehind) {
    SCENARIO s("help");
    for (const char* arg : {"--help", "--version"}) {
        std::string cmd = "cd '" + s.slot + "' && VBOX_USER_HOME='" + s.home +
                          "' PATH=\"" VMT_STANDIN_BIN ":$PATH\" '" VMT_BIN "/vmtender' --ncpus 2 " +
                          arg + " >out.txt 2>err.txt";
        EXPECT_EQ(system(cmd.c_str()), 0) << arg;
        EXPECT_FALSE(s.slot_file("out.txt").empty()) << arg;
        EXPECT_TRUE(s.slot_file("err.txt").empty()) << arg;
        EXPECT_FALSE(s.slot_has("stderr.txt")) << arg;
        EXPECT_FALSE(s.slot_has("quelk_lockfile")) << arg;
        EXPECT_TRUE(s.invocations().empty()) << arg;
    }
    // Each pass overwrites out.txt, so this sees the output of --version only because it is the
    // last of the two arguments.
    EXPECT_EQ(s.slot_file("out.txt"), "vmtender 7.5.26163\n");
}

}  // namespace
