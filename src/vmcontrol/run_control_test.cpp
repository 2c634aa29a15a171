// Run control with a scripted VBoxManage: exact commands, the state flags, the
// start and stop schedules, and the last-resort kill, without real waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs VBOX_VM against a scripted runner that answers VBoxManage commands from a list of rules and
// records the calls and sleeps, so long schedules finish at once. A test queues answers, calls a
// start, stop, pause or poll method, then checks the return code, the flags, the recorded commands
// and the wrapper log. A rule with a count is used up after that many answers and the next
// matching one takes over, which is how a machine changes state during a test. Process ids reach
// the VM object through the text of VBox.log or are set directly. Where signals, priorities or
// exit statuses matter, the tests fork real children and reap them.
const char* const STATE_CMD = "showvminfo slot_1 --machinereadable";

// The change time follows the state as in real output, so each poll also meets the key that merely
// begins like VMState.
std::string state_output(const std::string& state) {
    return "name=\"slot_1\"\ngroups=\"/\"\nmemory=2048\nVMState=\"" + state +
           "\"\nVMStateChangeTime=\"2024-03-01T10:11:12.345000000\"\n";
}

// Has no VMState line, so a poll that gets this text has no state to read and fails.
const char* const NOT_FOUND =
    "VBoxManage: error: Could not find a registered machine named 'slot_1'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, "
    "interface IVirtualBox, callee nsISupports\n";

// A child process that sleeps until killed, standing in for the VM process.
pid_t spawn_sleeper() {
    // The sleep ends by itself after 300 seconds, so a test that stops early does not leave a
    // process behind for good. The caller has to kill and reap the child.
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        // Reached only if execlp failed. _exit skips the exit handlers and buffered output that
        // the child inherited from the test program.
        _exit(127);
    }
    // This is -1 when fork failed, and kill(-1) would signal every process this user may signal,
    // so callers assert that it is above 0 first.
    return pid;
}

// Gives each test its own slot directory, runner and VM, so rules, recorded calls and logs do not
// carry over.
class RunControl : public ::testing::Test {
  protected:
    void SetUp() override {
        // STATE_CMD and the expected command lines spell out slot_1, so this name has to stay in
        // step with them.
        vm.machine_name = vm.vm_ref = "slot_1";
        std::filesystem::create_directories(slot.dir + "/slot_1/Logs");
    }
    // Puts the log in place at once, as if a run were already going; start_writes_vm_log holds it
    // back until startvm is called.
    void write_vm_log(const std::string& text) {
        TEMP_SLOT::write(slot.dir + "/slot_1/Logs/VBox.log", text);
    }
    // The next startvm begins a new VM log holding text, as VirtualBox's does.
    void start_writes_vm_log(const std::string& text) {
        runner.start_writes_vm_log(slot.dir + "/slot_1/Logs/VBox.log", text);
    }
    // Runs f with stderr captured and returns what the wrapper log got.

    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    // Members are built in the order they are declared and destroyed in reverse, so the runner
    // exists before the VM gets it and outlives it.
    vboxmanage::VBOX_VM vm{runner};
};

TEST_F(RunControl, PollSetsFlagsLogsChangesAndIsNotTraced) {
    // The first poll uses up the counted rule and sees "running"; later polls fall through to
    // "saved".
    runner.on(STATE_CMD, state_output("running"), 1).on(STATE_CMD, state_output("saved"));
    std::string log = stderr_of([&] { EXPECT_EQ(vm.poll_vm_state(true), 0); });
    EXPECT_TRUE(vm.active);
    // No poll came before this one, so 'poweroff' is the state a new VM object starts from.
    EXPECT_THAT(log, HasSubstr("VM state change detected. (old = 'poweroff', new = 'running')"));
    EXPECT_THAT(log, Not(HasSubstr("no longer")));

    log = stderr_of([&] { EXPECT_EQ(vm.poll_vm_state(true), 0); });
    EXPECT_FALSE(vm.active);
    EXPECT_FALSE(vm.in_error_state);
    EXPECT_THAT(log, HasSubstr("VM is no longer is a running state. It is in 'saved'."));
    EXPECT_THAT(log, HasSubstr("VM state change detected. (old = 'running', new = 'saved')"));

    // The same state again: no change line; without log_changes nothing at all.
    log = stderr_of([&] { vm.poll_vm_state(true); });
    EXPECT_THAT(log, Not(HasSubstr("state change")));
    log = stderr_of([&] { vm.poll_vm_state(false); });
    EXPECT_EQ(log, "");

    EXPECT_THAT(runner.calls[0],
                ElementsAre("VBoxManage", "-q", "showvminfo", "slot_1", "--machinereadable"));
    EXPECT_FALSE(std::filesystem::exists(slot.dir + "/vbox_trace.txt"));
    EXPECT_FALSE(std::filesystem::exists(slot.dir + "/vbox_replay.txt"));
}

TEST_F(RunControl, PollStatesSetTheFlags) {
    struct Case {
        const char* state;
        bool active, paused, saving, restoring, error;
    } cases[] = {
        {"paused", true, true, false, false, false},
        {"saving", true, false, true, false, false},
        {"restoring", true, false, false, true, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"gurumeditation", false, false, false, false, true},
        {"aborted", false, false, false, false, true},
        {"poweroff", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The rule of the previous case has no count and would go on answering ahead of the new
        // one.
        runner.rules.clear();
        runner.on(STATE_CMD, state_output(c.state));
        // Starting with every flag set proves that a poll also clears flags; one that only
        // switched flags on would pass from a fresh object.
        vm.active = vm.paused = vm.saving = vm.restoring = vm.in_error_state = true;
        ASSERT_EQ(vm.poll_vm_state(false), 0) << c.state;
        EXPECT_EQ(vm.active, c.active) << c.state;
        EXPECT_EQ(vm.paused, c.paused) << c.state;
        EXPECT_EQ(vm.saving, c.saving) << c.state;
        EXPECT_EQ(vm.restoring, c.restoring) << c.state;
        EXPECT_EQ(vm.in_error_state, c.error) << c.state;
    }
}

// An error text and an inaccessible machine both lack a VMState line. The poll then returns
// ERR_EXEC and leaves the flags as they were, so one failed query does not make a running machine
// look stopped.
TEST_F(RunControl, FailedPollKeepsTheLastKnownState) {
    vm.active = vm.paused = true;
    for (const std::string& out :
         {std::string(NOT_FOUND), std::string("name=\"<inaccessible>\"\n")}) {
        runner.rules.clear();
        runner.on(STATE_CMD, out);
        EXPECT_EQ(vm.poll_vm_state(true), ERR_EXEC);
        EXPECT_TRUE(vm.active);
        EXPECT_TRUE(vm.paused);
    }
}

TEST_F(RunControl, PollRefreshesTheLogTailWhileActive) {
    std::string log;
    // Makes the log longer than the 8192 bytes kept as its tail. It stops at 805 lines and 20015
    // bytes.
    for (int i = 0; log.size() < 20000; ++i)
        log += "00:00:01." + std::to_string(100000 + i) + " line " + std::to_string(i) + "\n";
    write_vm_log(log);
    runner.on(STATE_CMD, state_output("poweroff"), 1).on(STATE_CMD, state_output("running"));
    vm.poll_vm_state(false);
    EXPECT_EQ(vm.vm_log_tail, "");  // not active: left alone

    vm.poll_vm_state(false);
    std::string tail = log.substr(log.size() - 8192);
    // Drops the line that the cut went through. The lines near the end are 25 bytes long, so 8192
    // bytes hold 327 whole lines (8175 bytes) and 17 bytes of a broken one, which goes.
    tail.erase(0, tail.find('\n') + 1);
    EXPECT_EQ(vm.vm_log_tail, tail);
    // The active poll also copies the VM log into the slot directory, and a log of this size
    // arrives there whole.
    EXPECT_EQ(TEMP_SLOT::read(slot.dir + "/VBox.log"), log);
}

TEST_F(RunControl, PollReportsAVmProcessThatIsGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // The child must be reaped, because an ended child that nobody has waited for still holds its
    // pid and would look alive.
    waitpid(child, nullptr, 0);
    runner.on(STATE_CMD, state_output("running"));
    vm.vm_process_id = child;
    std::string log = stderr_of([&] { vm.poll_vm_state(false); });
    EXPECT_THAT(log, Not(HasSubstr("no longer running")));  // start not confirmed yet
    vm.start_confirmed = true;
    log = stderr_of([&] { vm.poll_vm_state(false); });
    EXPECT_THAT(log, HasSubstr("Status Report: virtualbox/vboxheadless is no longer running."));
}

TEST_F(RunControl, StartFindsTheProcessId) {
    start_writes_vm_log(
        "00:00:01.524521 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
        "00:00:01.524599 Process ID: 4242\n");
    std::string log = stderr_of([&] { EXPECT_EQ(vm.start_vm(), 0); });
    EXPECT_EQ(vm.vm_process_id, 4242);
    EXPECT_TRUE(vm.start_confirmed);
    EXPECT_THAT(runner.calls[0],
                ElementsAre("VBoxManage", "-q", "startvm", "slot_1", "--type", "headless"));
    // One wait of a second comes before the pid is found, so the start does not look for it
    // without any delay.
    EXPECT_THAT(runner.sleeps, ElementsAre(1.0));
    EXPECT_THAT(log, HasSubstr("Starting VM. (slot_1, slot#3)"));
    EXPECT_THAT(log, HasSubstr("Successfully started VM. (PID = '4242')"));
    EXPECT_THAT(TEMP_SLOT::read(slot.dir + "/vbox_replay.txt"),
                HasSubstr("VBoxManage -q startvm \"slot_1\" --type headless\n"));
}

TEST_F(RunControl, StoppedMachineIsTheStateAfterTheStartOrAGoneProcess) {
    runner.on(STATE_CMD, state_output("poweroff"), 1);
    vm.poll_vm_state(false);
    EXPECT_TRUE(vm.machine_stopped());
    // Uses the pid of the test itself, a process sure to be alive, so that the check for a gone
    // process cannot make machine_stopped true in the steps that follow.
    start_writes_vm_log("00:00:01.524599 Process ID: " + std::to_string(getpid()) + "\n");
    stderr_of([&] { ASSERT_EQ(vm.start_vm(), 0); });
    // A poll that fails right after the start leaves nothing that says "stopped".
    runner.on(STATE_CMD, "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n", 1);
    vm.poll_vm_state(false);
    EXPECT_FALSE(vm.machine_stopped());
    runner.on(STATE_CMD, state_output("running"), 1);
    vm.poll_vm_state(false);
    EXPECT_FALSE(vm.machine_stopped());
    // Each rule answers one poll, so every state is seen exactly once. "gurumeditation" counts as
    // stopped although its VM process may still exist.
    for (const char* state : {"poweroff", "saved", "aborted", "aborted-saved", "gurumeditation"}) {
        runner.on(STATE_CMD, state_output(state), 1);
        vm.poll_vm_state(false);
        EXPECT_TRUE(vm.machine_stopped()) << state;
    }
    // The VM process of the confirmed start is gone, whatever the state says.
    runner.on(STATE_CMD, state_output("running"));
    vm.poll_vm_state(false);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // The state stays "running" and only the pid changes to that of a reaped child, so the true
    // result must come from the process check.
    vm.vm_process_id = dead;
    stderr_of([&] { EXPECT_TRUE(vm.machine_stopped()); });
}

TEST_F(RunControl, StartWithoutHeadlessHasNoType) {
    start_writes_vm_log("00:00:01.524599 Process ID: 77\n");
    vm.headless = false;
    EXPECT_EQ(vm.start_vm(), 0);
    EXPECT_THAT(runner.calls[0], ElementsAre("VBoxManage", "-q", "startvm", "slot_1"));
    EXPECT_EQ(TEMP_SLOT::read(slot.dir + "/vbox_replay.txt"), "VBoxManage -q startvm \"slot_1\"\n");
}

// The log does hold the text "Process ID: 1", but behind the guest prefix, so it must not end the
// search. The start looks again after each one-second sleep and gives up after 46 of them with
// ERR_TIMEOUT.
TEST_F(RunControl, StartWithoutProcessIdGivesUpAfter46Seconds) {
    start_writes_vm_log(
        "00:00:01.524521 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
        "00:00:14.571359 VMMDev: Guest Log: Process ID: 1\n");
    // A pid from an earlier process must not pass for the new one.
    vm.vm_process_id = 4242;
    vm.start_confirmed = true;
    std::string log = stderr_of([&] { EXPECT_EQ(vm.start_vm(), ERR_TIMEOUT); });
    EXPECT_EQ(runner.sleeps, std::vector<double>(46, 1.0));
    // The old pid is cleared rather than kept, so a later kill or priority change cannot hit
    // process 4242.
    EXPECT_EQ(vm.vm_process_id, 0);
    EXPECT_FALSE(vm.start_confirmed);
    EXPECT_THAT(log, HasSubstr("VM failed to start."));
}

TEST_F(RunControl, FailedStartCommandIsReturnedAtOnce) {
    runner.on("startvm",
              "Waiting for VM \"slot_1\" to power on...\n"
              "VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
              "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
              "ConsoleWrap, interface IConsole\n");
    // The return value is the code in the "Details:" line, kept bit for bit in an int: 0x80004005
    // becomes -2147467259.
    std::string log = stderr_of([&] { EXPECT_EQ(vm.start_vm(), static_cast<int>(0x80004005u)); });
    EXPECT_TRUE(runner.sleeps.empty());
    EXPECT_EQ(runner.count("startvm"), 1);  // start failures are not retried
    EXPECT_THAT(log, HasSubstr("VM failed to start."));
    EXPECT_FALSE(vm.start_confirmed);
}

TEST_F(RunControl, StopOfAMachineThatIsNotRunningSendsNothing) {
    runner.on(STATE_CMD, state_output("poweroff"));
    vm.active = true;  // stale: the fresh poll decides
    std::string log = stderr_of([&] { EXPECT_EQ(vm.stop_vm(), 0); });
    // The state query is the only command, so no savestate goes to a machine that is already off.
    EXPECT_EQ(runner.joined(), std::vector<std::string>{STATE_CMD});
    EXPECT_THAT(log, HasSubstr("Stopping VM."));
    EXPECT_THAT(log, Not(HasSubstr("Successfully stopped")));
}

TEST_F(RunControl, StopOfAMachineFoundRunningSavesItsState) {
    // The controller never saw it run (active false), but VirtualBox says it is.
    runner.on(STATE_CMD, state_output("running"), 1)
        .on(STATE_CMD, state_output("saving"), 2)
        .on(STATE_CMD, state_output("saved"));
    std::string log = stderr_of([&] { EXPECT_EQ(vm.stop_vm(), 0); });
    // The first answer, "running", leads to savestate. The next three polls see "saving", "saving"
    // and "saved", with a one-second sleep between them, which makes two sleeps.
    EXPECT_EQ(runner.joined(), (std::vector<std::string>{STATE_CMD, "controlvm slot_1 savestate",
                                                         STATE_CMD, STATE_CMD, STATE_CMD}));
    EXPECT_THAT(runner.sleeps, ElementsAre(1.0, 1.0));
    EXPECT_THAT(log, HasSubstr("Successfully stopped VM."));
    EXPECT_FALSE(vm.active);
}

TEST_F(RunControl, PoweroffThatNeverEndsWithUnknownPidSignalsNothing) {
    // A kill of pid 0 would take this test's own process group with it.
    runner.on(STATE_CMD, state_output("running"));
    std::string log = stderr_of([&] { EXPECT_EQ(vm.poweroff_vm(), ERR_KILL); });
    // The request goes out once; after that the machine is only polled, not asked again.
    EXPECT_EQ(runner.count("controlvm slot_1 poweroff"), 1);
    // Polled once a second until 300 s had passed on the (fake) clock.
    EXPECT_GE(runner.sleeps.size(), 300u);
    // The small margin above 300 leaves room for how the time limit falls between two polls.
    EXPECT_LE(runner.sleeps.size(), 302u);
    EXPECT_THAT(log, HasSubstr("Powering off VM."));
    EXPECT_THAT(log, HasSubstr("VM did not power off when requested."));
    EXPECT_THAT(log, HasSubstr("VM was NOT successfully terminated."));
    EXPECT_EQ(vm.vm_process_id, 0);
}

TEST_F(RunControl, StopThatFailsKillsTheProcessFromTheLog) {
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    // vm_process_id stays 0 in this test, so the log is the only place the kill can learn the pid
    // from.
    write_vm_log("00:00:01.524599 Process ID: " + std::to_string(child) + "\n");
    runner.on(STATE_CMD, state_output("running"))
        .on("controlvm slot_1 savestate",
            "VBoxManage: error: Cannot save the execution state as the machine is not running or "
            "paused\n"
            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component "
            "ConsoleWrap\n");
    // The result is 0 although savestate failed, because killing the process did bring the machine
    // down.
    std::string log = stderr_of([&] { EXPECT_EQ(vm.stop_vm(), 0); });
    int status = 0;
    pid_t got = 0;
    // Waits at most 5 seconds, 500 rounds of 10 ms, and WNOHANG keeps a child that was never
    // killed from hanging the test.
    for (int i = 0; i < 500 && got == 0; ++i) {
        got = waitpid(child, &status, WNOHANG);
        if (got == 0) usleep(10000);
    }
    if (got == 0) {
        // The cleanup has to come before FAIL, which returns from the test at once and would leave
        // the sleeper running.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the VM process was not killed";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(runner.sleeps.empty());  // no waiting after a failed command
    EXPECT_THAT(log, HasSubstr("VM did not stop when requested."));
    EXPECT_THAT(log, HasSubstr("VM was successfully terminated."));
}

TEST_F(RunControl, PauseAndResumeSetFlagsAndPriorities) {
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    vm.vm_process_id = child;
    EXPECT_EQ(vm.lower_priority(), 0);
    errno = 0;
    // lower_priority moves the VM process to nice 10, the value that resume_vm restores further
    // down.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);

    EXPECT_EQ(vm.pause_vm(), 0);
    EXPECT_TRUE(vm.paused);
    // Pausing brings the process back to nice 0. On Linux, going from 10 to a lower value needs
    // CAP_SYS_NICE or a suitable RLIMIT_NICE, so this check depends on the rights of the user who
    // runs the test.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 0);
    EXPECT_EQ(vm.resume_vm(), 0);
    EXPECT_FALSE(vm.paused);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    EXPECT_EQ(runner.joined(),
              (std::vector<std::string>{"controlvm slot_1 pause", "controlvm slot_1 resume"}));

    // A failure is returned and leaves the flag; pause and resume retry ordinary failures.
    runner.on("controlvm slot_1 resume",
              "VBoxManage: error: Cannot resume the machine as it is not paused (machine state: "
              "Running)\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component "
              "ConsoleWrap\n");
    // Set by hand, because the successful resume above cleared it and the failure must be seen to
    // leave it alone.
    vm.paused = true;
    EXPECT_EQ(vm.resume_vm(), static_cast<int>(0x80BB0002u));
    EXPECT_TRUE(vm.paused);
    // One call from the successful resume above plus six attempts for the failing one.
    EXPECT_EQ(runner.count("controlvm slot_1 resume"), 7);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(RunControl, PrioritiesWithoutPidLeaveVmtenderAlone) {
    errno = 0;
    // Priority calls take pid 0 to mean the calling process, so passing an unknown pid on would
    // change this process instead. The value before and after must be equal.
    int before = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(vm.lower_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

TEST_F(RunControl, ExitStatusOfTheVmProcess) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.vm_process_id = child;
    // A start value that is neither 0 nor 0x300 shows that the call really wrote the result.
    unsigned long status = 99;
    // Poll until the child has ended; each call is non-blocking.
    for (int i = 0; i < 1000 && status != 0x300; ++i) {
        EXPECT_EQ(vm.get_exit_status(status), 0);
        if (status != 0x300) usleep(10000);
    }
    EXPECT_EQ(status, 0x300u);

    // Without a pid nothing is collected, so another child of ours is not reaped.
    pid_t other = fork();
    if (other == 0) _exit(5);
    // Gives the child time to end, so that a call which collected just any child would find this
    // one ready and take it.
    usleep(50000);
    vm.vm_process_id = 0;
    status = 99;
    EXPECT_EQ(vm.get_exit_status(status), 0);
    EXPECT_EQ(status, 0u);
    int st = 0;
    // Succeeds only if the child is still waiting to be reaped; had get_exit_status collected it,
    // this would return -1.
    EXPECT_EQ(waitpid(other, &st, 0), other);
    EXPECT_EQ(WEXITSTATUS(st), 5);
}

}  // namespace

namespace {

// Lines of a VM log: a header with the process id, `filler` lines of a chatty guest,
// the given lines, then `teardown` lines of VirtualBox's own.
std::string run_log(int pid, size_t filler, const std::string& lines, size_t teardown) {
    std::string log =
        "00:00:00.023439 VirtualBox VM 7.1.6 r167084 linux.amd64 (Jan  4 2027) release log\n"
        "00:00:00.023555 Process ID: " +
        std::to_string(pid) + "\n";
    std::string guest(120, 'x');
    // Each of these lines is 156 bytes long, so the 9 << 13 = 73728 lines of the largest case come
    // to 11501568 bytes, well over 9 MiB.
    for (size_t i = 0; i < filler; ++i) log += "00:00:01.000000 VMMDev: Guest Log: " + guest + "\n";
    log += lines;
    // These lines push the markers away from the end of the log, where a reader that looks only at
    // the tail would miss them.
    for (size_t i = 0; i < teardown; ++i) {
        log +=
            "00:00:15.024545 /Devices/e1000#0/ReceiveBytes     " + std::to_string(i) + " bytes\n";
    }
    return log;
}

}  // namespace

// The VM log tests read the current run's VBox.log from its first line, however large
// it is, and never an earlier run's.
TEST_F(RunControl, VmLogIsReadPerRun) {
    struct CASE {
        const char* name;
        std::string old_log;  // there before the start; empty: none
        std::string new_log;  // what the start writes; empty: nothing
        int pid;              // found by the start, 0: none (-182)
        bool service_gone, out_of_memory, saved_state_invalid;
    };
    const std::string gone =
        "00:00:15.019958 VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_ABORT)\n"
        "00:00:15.020036 VBoxHeadless: VBoxSVC became unavailable, exiting.\n";
    const std::string bad_state =
        "00:00:00.085527 SSM: Bad footer magic: 9b 53 ae 06 8c 82 76 51\n"
        "00:00:00.085553 ERROR [COM]: aRC=VBOX_E_FILE_ERROR (0x80bb0004) aText={The saved state "
        "file '/s/Snapshots/x.sav' is invalid (VERR_SSM_INTEGRITY_FOOTER). Delete the saved "
        "state and try again}, preserve=false aResultDetail=-1821\n";
    // The distances are chosen to defeat a partial read. The 800 lines after the service messages
    // take 47890 bytes, far more than the 8192-byte tail, and the 16000 lines after the memory
    // marker take about 980 kB. In the earlier-run case the file holds a pid and two kinds of
    // marker, but startvm writes nothing, so the pid stays 0 and all three answers are false.
    const CASE cases[] = {
        {"header pushed out of the slot copy by 9 MiB of guest lines", "",
         run_log(4343, 9 << 13, "", 0), 4343, false, false, false},
        {"service gone 800 lines before the end", "", run_log(4344, 10, gone, 800), 4344, true,
         false, false},
        {"host memory marker a megabyte before the end", "",
         run_log(4345, 0, "00:00:02.000000 VERR_NO_MEMORY\n", 16000), 4345, false, true, false},
        {"saved state refused", "", run_log(4346, 0, bad_state, 3), 4346, false, false, true},
        {"earlier run's log only: none of its pid or markers",
         run_log(4347, 0, gone + bad_state, 0), "", 0, false, false, false},
        {"a guest line cannot name them", "",
         run_log(4348, 0, "00:00:03.000000 VMMDev: Guest Log: VBoxSVC became unavailable\n", 0),
         4348, false, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A new slot, runner and VM for each case keep one case's log and findings away from the
        // next; the fixture's own are not used here.
        TEMP_SLOT fresh;
        SCRIPTED_RUNNER r;
        vboxmanage::VBOX_VM v{r};
        v.machine_name = v.vm_ref = "slot_1";
        std::string log_path = fresh.dir + "/slot_1/Logs/VBox.log";
        std::filesystem::create_directories(fresh.dir + "/slot_1/Logs");
        // The old log must be there before start_vm runs, while the new one appears only when
        // startvm is called. That order is what separates an earlier run from the current one.
        if (!c.old_log.empty()) TEMP_SLOT::write(log_path, c.old_log);
        if (!c.new_log.empty()) r.start_writes_vm_log(log_path, c.new_log);
        r.on(STATE_CMD, state_output("poweroff"));
        // The return code is not checked because the case without a new log cannot start
        // successfully; the pid below tells the outcomes apart.
        stderr_of([&] { v.start_vm(); });
        EXPECT_EQ(v.vm_process_id, c.pid);
        stderr_of([&] { v.poll_vm_state(true); });
        // The machine is off by now, and a poll of an inactive machine leaves vm_log_tail alone,
        // so these answers cannot rest on a tail refreshed by that poll.
        EXPECT_EQ(v.log_shows_service_gone(), c.service_gone);
        EXPECT_EQ(v.log_shows_host_out_of_memory(), c.out_of_memory);
        EXPECT_EQ(v.log_shows_saved_state_invalid(), c.saved_state_invalid);
    }
}
