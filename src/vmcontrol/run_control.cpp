// Run control: starting, stopping, pausing and resuming the machine, and the
// once-a-pass state poll that keeps the controller's flags current.
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "support/errors.h"
#include "support/procinfo.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

namespace {

// VBox.log is bounded to its last 8192 bytes for the failure-marker tests.
constexpr unsigned VM_LOG_TAIL_BYTES = 8192;
// Seconds a start may take to show the VM process id in the log.
constexpr int START_PID_ATTEMPTS = 46;
// Seconds a savestate or poweroff may take before the VM process is killed.
constexpr double STOP_TIMEOUT = 300;

struct STOP_TEXTS {
    const char* first_line;
    const char* word;
    const char* description;
    const char* still_active;
};

constexpr STOP_TEXTS SAVE_STATE{"Stopping VM.", "savestate", "stop VM",
                                "VM did not stop when requested."};
constexpr STOP_TEXTS POWER_OFF{"Powering off VM.", "poweroff", "poweroff VM",
                               "VM did not power off when requested."};

int set_vm_priority(int pid, int nice_value) {
    // setpriority with a pid of 0 would change vmtender itself.
    if (pid <= 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
}

}  // namespace

int VBOX_VM::poll_vm_state(bool log_changes) {
    if (start_confirmed && vm_process_id != 0 && !process_exists(vm_process_id)) {
        wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    VBOX_COMMAND command("showvminfo ");
    command.quoted(vm_ref).add("--machinereadable ");
    std::string output;
    int rc = vbm_popen(command, output, "VM state",
                       {.log_error = false, .retry_failures = false, .log_trace = false});

    int result = ERR_EXEC;
    std::string state;
    if (rc == 0 && vbox_output::parse_vm_state(output, state)) {
        vbox_output::VM_STATE_FLAGS f = vbox_output::vm_state_flags(state);
        active = f.active;
        paused = f.paused;
        saving = f.saving;
        restoring = f.restoring;
        in_error_state = f.in_error_state;
        vm_state = state;
        if (log_changes) {
            if (!f.known) {
                wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
            }
            if (state != last_reported_state) {
                wrapper_log("VM state change detected. (old = '%s', new = '%s')",
                            last_reported_state.c_str(), state.c_str());
                last_reported_state = state;
            }
        }
        result = 0;
    }

    // One sync of the log copy per poll: the echo brings it up to date, and the
    // marker tail is cut from the same read.
    echo_guest_log();
    if (active) read_vm_log_copy(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return result;
}

int VBOX_VM::start_vm() {
    wrapper_log("Starting VM. (%s, slot#%d)", vm_ref.c_str(), runtime().slot());
    // A pid from before (a machine found running and stopped by the last-resort
    // kill, or an earlier start) must not pass for the new VM process: it would be
    // reniced and, in the end, killed.
    vm_process_id = 0;
    start_confirmed = false;
    // Nor may the state read before it: a machine powered off then is not one that
    // stopped after this start.
    vm_state.clear();
    // The process id and the markers come from the log this start begins.
    begin_vm_run();
    vm_may_run = false;
    start_without_process_id = false;

    VBOX_COMMAND command("startvm ");
    command.quoted_end(vm_ref);
    if (headless) command.add(" --type headless");
    std::string output;
    int rc = vbm_popen(command, output, "start VM", {.retry_failures = false});
    vm_may_run = rc == 0 || rc == ERR_TIMEOUT;

    if (rc == 0) {
        for (int attempt = 1;; ++attempt) {
            clock().sleep(1.0);
            find_process_id();
            if (vm_process_id != 0) break;
            if (attempt >= START_PID_ATTEMPTS) {
                rc = ERR_TIMEOUT;
                start_without_process_id = true;
                break;
            }
        }
    }

    if (rc != 0) {
        wrapper_log("VM failed to start.");
    } else {
        wrapper_log("Successfully started VM. (PID = '%d')", vm_process_id);
        start_confirmed = true;
    }
    return rc;
}

// Savestate and poweroff share their steps; only the texts differ.
static int stop_machine(VBOX_VM& vm, const STOP_TEXTS& texts) {
    wrapper_log("%s", texts.first_line);
    // `active` may be stale (a start that found no pid leaves a running machine
    // whose flag was read before the start); decide on what VirtualBox says now.
    vm.poll_vm_state(false);
    auto process_runs = [&vm] { return vbox_output::vm_state_flags(vm.vm_state).vm_process_runs; };
    if (!vm.active && !process_runs()) return 0;

    // A guru meditation keeps its VM process until a poweroff: the guest is beyond saving
    // (VirtualBox refuses savestate then), and unpowered the machine stays locked.
    const STOP_TEXTS& how = vm.active ? texts : POWER_OFF;
    if (&how != &texts) {
        wrapper_log("VM is in state '%s': its state cannot be saved; powering it off.",
                    vm.vm_state.c_str());
    }
    VBOX_COMMAND command("controlvm ");
    command.quoted(vm.vm_ref).add(how.word);
    std::string output;
    int rc = vm.vbm_popen(command, output, how.description, {.retry_failures = false});

    if (rc == 0) {
        double deadline = vm.clock().now() + STOP_TIMEOUT;
        do {
            vm.poll_vm_state(false);
            if (!process_runs()) break;
            vm.clock().sleep(1.0);
        } while (vm.clock().now() <= deadline);
    }

    if (process_runs()) {
        wrapper_log("%s", how.still_active);
        // A machine found running from an earlier run has no pid yet; its log has it.
        if (vm.vm_process_id <= 0) vm.find_process_id();
        int kr = vm.vm_process_id > 0 ? kill_process(vm.vm_process_id) : ERR_KILL;
        wrapper_log(kr != 0 ? "VM was NOT successfully terminated."
                            : "VM was successfully terminated.");
        return kr;
    }

    wrapper_log("Successfully stopped VM.");
    return 0;
}

int VBOX_VM::stop_vm() { return stop_machine(*this, SAVE_STATE); }

int VBOX_VM::poweroff_vm() { return stop_machine(*this, POWER_OFF); }

int VBOX_VM::pause_vm() {
    normal_priority();
    VBOX_COMMAND command("controlvm ");
    command.quoted(vm_ref).add("pause");
    std::string output;
    int rc = vbm_popen(command, output, "pause VM");
    if (rc == 0) paused = true;
    return rc;
}

int VBOX_VM::resume_vm() {
    lower_priority();
    VBOX_COMMAND command("controlvm ");
    command.quoted(vm_ref).add("resume");
    std::string output;
    int rc = vbm_popen(command, output, "resume VM");
    if (rc == 0) paused = false;
    return rc;
}

int VBOX_VM::find_process_id() {
    // From the header of the current run's log, wherever the slot copy begins: a guest
    // that logs megabytes at boot pushes the header out of the copy's bound.
    refresh_vm_log();
    if (vm_log_run.process_id == 0) return ERR_NOT_FOUND;
    vm_process_id = vm_log_run.process_id;
    return 0;
}

int VBOX_VM::get_exit_status(unsigned long& status) {
    int word = 0;
    // waitpid with 0 or -1 would collect any child of ours, so only a known pid is waited for.
    if (vm_process_id <= 0 || waitpid(vm_process_id, &word, WNOHANG) <= 0) word = 0;
    status = static_cast<unsigned long>(static_cast<unsigned int>(word));
    return 0;
}

int VBOX_VM::lower_priority() { return set_vm_priority(vm_process_id, 10); }

int VBOX_VM::normal_priority() { return set_vm_priority(vm_process_id, 0); }

}  // namespace vboxmanage

bool VBOX_BASE::machine_stopped() {
    if (!vm_state.empty() && vbox_output::vm_state_flags(vm_state).stopped) return true;
    return start_confirmed && vm_process_id > 0 && !process_exists(vm_process_id);
}
