// The supervision loop: one pass a second until the job ends.
#include <cstdio>

#include "driver/driver.h"
#include "driver/numbers.h"
#include "driver/ports.h"
#include "driver/shutdown_signals.h"
#include "support/owned.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_base.h"

// Runs a virtual machine job pass by pass and turns each way it can end into a log entry, an
// action on the machine and a final or temporary exit through the runtime port. A pass polls the
// machine first, then tests the reasons to stop, then either keeps the machine paused or does the
// running work, and last handles network traffic and timing. The steps share the state record,
// whose elapsed time moves only at the end of a pass. The exit methods are written as endings: the
// loop has no other way out, so their port calls are expected not to return.
DRIVER::DRIVER(VBOX_BASE& machine, RUNTIME_PORT& runtime, CLOCK& clock_source)
    : vm(machine), rt(runtime), clock(clock_source), side(machine, runtime) {
    // The callback holds a pointer to this driver, so the machine must not call it once the driver
    // is gone.
    vm.stop_requested = [this] { return pending_signal() != 0; };
}

void DRIVER::supervise() {
    for (;;) run_pass();
}

void DRIVER::run_pass() {
    double pass_start = clock.now();
    state.iteration += 1;
    // The order of the checks decides which ending wins. The completion file is tested before the
    // machine state, so a guest that writes it and then powers off ends with its own exit code,
    // not as a premature shutdown.
    poll_machine();
    save_graphics_status();
    check_quit();
    check_abort();
    check_completion_file();
    check_temporary_exit_file();
    check_machine_state();
    if (rt.suspended()) {
        keep_paused();
    } else {
        keep_running();
    }
    follow_network_suspension();
    poll_traffic();
    report_traffic();
    pace_and_count(pass_start);
}

// --- steps ---

void DRIVER::poll_machine() {
    if (vm.poll_vm_state(true) != 0) exit_lost_communication();
}

void DRIVER::save_graphics_status() {
    if (vm.enable_graphics_support) {
        rt.save_graphics_status(state.cpu_time, state.elapsed_time, state.fraction_done);
    }
}

void DRIVER::check_quit() {
    // A pending signal is tested first so that the log names it; both branches then take the same
    // exit.
    if (int sig = pending_signal()) {
        wrapper_log("%s received (the host is shutting down?): stopping as on a quit request.",
                    shutdown_signal_name(sig));
        exit_on_quit();
    }
    if (rt.no_heartbeat() || rt.quit_request()) exit_on_quit();
}

void DRIVER::check_abort() {
    if (rt.abort_request()) exit_on_abort();
}

void DRIVER::check_completion_file() {
    if (side.completion_requested()) exit_on_completion_file();
}

void DRIVER::check_temporary_exit_file() {
    if (side.temporary_exit_requested()) exit_on_temporary_exit_file();
}

void DRIVER::check_machine_state() {
    if (!vm.active) {
        refresh_vm_log_tail();
        // The two temporary causes are ruled out before the removal below, because their exits
        // leave the machine in place for a later run.
        if (vm.log_shows_host_out_of_memory()) exit_host_out_of_memory();
        if (service_lost_the_machine()) exit_service_lost_the_machine();
        // The removal powers a guru meditation off: what counts is the state it stopped in.
        bool stopped_in_error = vm.in_error_state;
        vm.shutdown_and_remove();
        // With a job duration of 3600 and 3000 seconds elapsed, the stop counts as premature. With
        // a duration of 0 the comparison is never true, so only an error state makes it premature.
        if (stopped_in_error || vm.job_duration > state.elapsed_time) exit_premature_shutdown();
        exit_machine_exited();
    }
    if (vm.log_shows_guest_out_of_memory()) exit_guest_out_of_memory();
}

void DRIVER::keep_paused() {
    if (vm.paused) return;
    // Only this one result ends the run. After any other failure the next pass tries again, as
    // long as the machine is still not marked as paused.
    if (vm.pause_vm() == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        exit_unmanageable("ERROR: VM task failed to pause, rescheduling task for a later time.");
    }
}

void DRIVER::keep_running() {
    // The resume is tried only on a paused machine. A failure with another code lets the rest of
    // this pass go on.
    if (vm.paused && vm.resume_vm() == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        exit_unmanageable("ERROR: VM task failed to resume, rescheduling task for a later time.");
    }
    // The iteration is raised before this test, so the first sample comes on pass
    // CPU_SAMPLE_PASSES, not on the first pass. In between, the reports below repeat the last
    // sampled CPU time.
    if (state.iteration % CPU_SAMPLE_PASSES == 0) sample_cpu_time_and_scan();
    update_progress();
    rt.report_progress(state.cpu_time, state.checkpoint_cpu_time, state.fraction_done);
    status_report();
    maybe_checkpoint();
    if (options.trickle_interval != 0)
        side.periodic_trickle(state.elapsed_time, options.trickle_interval);
    reread_preferences();
    check_job_duration();
}

void DRIVER::sample_cpu_time_and_scan() {
    // The machine's own count is added to the base and not to the previous total, so repeated
    // samples do not add up twice.
    state.cpu_time = state.base_cpu_time + vm.get_cpu_time();
    side.scan_trickle_triggers();
    side.scan_intermediate_uploads();
}

void DRIVER::update_progress() {
    if (vm.job_duration != 0) {
        // A known duration takes precedence over the guest's progress file: 900 seconds of 3600
        // gives 0.25. Elapsed time can pass the duration before the job is ended, hence the cap at
        // 1 below.
        state.fraction_done = state.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        side.load_fraction_done(state.fraction_done);
    }
    if (state.fraction_done > 1) state.fraction_done = 1;
}

void DRIVER::status_report() {
    if (state.elapsed_time - state.last_status_report < STATUS_REPORT_SECONDS) return;
    state.last_status_report = state.elapsed_time;
    if (vm.job_duration != 0) wrapper_log("Status Report: Job Duration: '%f'", vm.job_duration);
    if (state.elapsed_time != 0)
        wrapper_log("Status Report: Elapsed Time: '%f'", state.elapsed_time);
    wrapper_log("Status Report: CPU Time: '%f'", state.cpu_time);
    if (aid.global_preferences.daily_xfer_limit_mb != 0) {
        wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", state.bytes_sent);
        wrapper_log("Status Report: Network Bytes Received (Total): '%f'", state.bytes_received);
    }
    vm.print_status_reports();
}

void DRIVER::maybe_checkpoint() {
    if (!rt.checkpoint_due()) return;
    // With the last checkpoint at 1000, a minimum interval of 600 and an offset of 120, nothing
    // happens before 1720. A positive offset delays only the first checkpoint, as it is then set
    // to zero.
    if (state.elapsed_time <
        state.checkpoint_elapsed_time + vm.minimum_checkpoint_interval + checkpoint_offset) {
        return;
    }
    if (checkpoint_offset > 0) checkpoint_offset = 0;
    int r = vm.take_snapshot(state.elapsed_time);
    // The records below move only after a successful snapshot, so they never name a time that no
    // snapshot holds.
    if (r) exit_checkpoint_failed(r);
    checkpoint.update(state.elapsed_time, state.cpu_time);
    state.checkpoint_elapsed_time = state.elapsed_time;
    state.checkpoint_cpu_time = state.cpu_time;
    rt.checkpoint_done();
}

void DRIVER::reread_preferences() {
    if (!rt.reread_app_info()) return;
    // The flag is cleared before the data is loaded, so that clearing it cannot wipe out a request
    // raised during the reload.
    rt.set_reread_app_info(false);
    wrapper_log("Preference change detected");
    rt.load_init_data();
    rt.copy_init_data(aid);
    side.apply_throttles(aid);
    wrapper_log("Checkpoint Interval is now %d seconds.", clamp_to_int(aid.checkpoint_period));
}

void DRIVER::check_job_duration() {
    if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) exit_job_duration_reached();
}

void DRIVER::follow_network_suspension() {
    if (!vm.enable_network) return;
    bool suspended = rt.network_suspended();
    // The machine is called only when its setting differs from what the runtime asks, not on every
    // pass.
    if (suspended && !vm.network_disabled) {
        vm.set_network_enabled(false);
    } else if (!suspended && vm.network_disabled) {
        vm.set_network_enabled(true);
    }
}

void DRIVER::poll_traffic() {
    if (aid.global_preferences.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.paused) return;
    // Only passes that get past the test above count down, so time spent paused does not bring the
    // next reading closer.
    state.traffic_poll_countdown -= 1;
    if (state.traffic_poll_countdown > 0) return;
    state.traffic_poll_countdown = TRAFFIC_POLL_PASSES;
    double v = 0;
    // A failed reading keeps the last known total, and an unchanged one does not ask for a new
    // report.
    if (vm.get_bytes_sent(v) == 0 && v != state.bytes_sent) {
        state.bytes_sent = v;
        state.traffic_report_pending = true;
    }
    v = 0;
    if (vm.get_bytes_received(v) == 0 && v != state.bytes_received) {
        state.bytes_received = v;
        state.traffic_report_pending = true;
    }
}

void DRIVER::report_traffic() {
    if (!state.traffic_report_pending) return;
    // The second value is the elapsed time here, unlike the other reports.
    if (rt.report_status(vm.vm_process_id, state.elapsed_time, state.checkpoint_cpu_time,
                         state.fraction_done, state.bytes_sent, state.bytes_received) == 0) {
        // Until the runtime accepts the report the flag stays set, so each later pass sends it
        // again with the current values.
        state.traffic_report_pending = false;
    }
}

void DRIVER::pace_and_count(double pass_start) {
    double pass_time = clock.now() - pass_start;
    // A clock that was set back or jumped far ahead gives a useless pass time; taking it as 0
    // makes the pass count as one normal period.
    if (pass_time < 0 || pass_time > PASS_TIME_LIMIT) pass_time = 0;
    double sleep_time = PASS_SECONDS - pass_time;
    if (sleep_time > 0) clock.sleep(sleep_time);
    if (!rt.suspended() && !vm.paused) {
        // If PASS_SECONDS is 1, a pass that took 0.3 sleeps 0.7 and counts 1, while one that took
        // 2.5 does not sleep and counts 2.5. Suspended or paused time is not counted.
        state.elapsed_time += sleep_time > 0 ? PASS_SECONDS : pass_time;
    }
}

// --- helpers ---

int DRIVER::snapshot_and_record() {
    int r = vm.take_snapshot(state.elapsed_time);
    if (r == 0) {
        // A failed snapshot leaves the earlier checkpoint record as it was.
        checkpoint.update(state.elapsed_time, state.cpu_time);
        rt.checkpoint_done();
    }
    return r;
}

void DRIVER::refresh_vm_log_tail() { vm.read_vm_log(vm.vm_log_tail, true, VM_LOG_TAIL_BYTES); }

void DRIVER::exit_temporarily(const char* reason) {
    rt.exit_temporarily(TEMPORARY_DELAY, reason, false);
}

// --- exits ---

void DRIVER::exit_lost_communication() {
    wrapper_log(
        "ERROR: Vmtender lost communication with VirtualBox, rescheduling task for a later time.");
    vm.normal_priority();
    vm.poweroff_vm();
    exit_temporarily("VM job unmanageable, restarting later.");
}

void DRIVER::exit_on_quit() {
    vm.normal_priority();
    if (vm.enable_vm_savestate_usage) {
        // The snapshot must come before the stop, while the machine is still there to be captured.
        snapshot_and_record();
        vm.stop_vm();
    } else {
        vm.poweroff_vm();
    }
    exit_temporarily(nullptr);
}

void DRIVER::exit_on_abort() {
    vm.normal_priority();
    vm.shutdown_and_remove();
    vm.dump_logs(true);
    rt.finish(FINISH_ABORTED);
}

namespace {

// The message as the guest wrote it, but for the line ends after its last line: those
// would leave the full stop alone on a line of its own.
void log_trigger_message(const char* kind, const std::string& message) {
    // For "done\r\n" the last other character is at index 3, so "done" is logged. An empty
    // message, or one of line ends only, logs nothing.
    size_t end = message.find_last_not_of("\r\n");
    if (end == std::string::npos) return;
    wrapper_log("VM %s Message: %s.", kind, message.substr(0, end + 1).c_str());
}

}  // namespace

void DRIVER::exit_on_completion_file() {
    wrapper_log("VM Completion File Detected.");
    side.load_completion_request(state.exit_code, state.is_notice, state.message);
    log_trigger_message("Completion", state.message);
    vm.normal_priority();
    vm.shutdown_and_remove();
    int status = static_cast<int>(state.exit_code);
    // The message goes to the runtime only when the guest marked it as a notice; otherwise just
    // the status does.
    if (state.is_notice) rt.finish_with_message(status, state.message.c_str(), true);
    rt.finish(status);
}

void DRIVER::exit_on_temporary_exit_file() {
    wrapper_log("VM Temporary Exit File Detected.");
    side.load_temporary_exit_request(state.temp_delay, state.is_notice, state.message);
    log_trigger_message("Temporary Exit", state.message);
    // If the trigger stayed, the next run would find it on its first pass and exit again.
    side.remove_temporary_exit_trigger();
    vm.normal_priority();
    snapshot_and_record();
    vm.poweroff_vm();
    if (state.is_notice) rt.exit_temporarily(state.temp_delay, state.message.c_str(), true);
    rt.exit_temporarily(state.temp_delay, nullptr, false);
}

void DRIVER::exit_host_out_of_memory() {
    wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
    wrapper_log(
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time.");
    vm.normal_priority();
    vm.poweroff_vm();
    exit_temporarily("VM Hypervisor was unable to allocate enough memory.");
}

void DRIVER::exit_premature_shutdown() {
    wrapper_log("VM Premature Shutdown Detected.");
    vm.dump_logs(true);
    vm.get_exit_status(state.exit_code);
    // A stop with no exit code from the guest must not look like success, so 0 becomes
    // FINISH_ABORTED.
    rt.finish(state.exit_code != 0 ? static_cast<int>(state.exit_code) : FINISH_ABORTED);
}

void DRIVER::exit_machine_exited() {
    wrapper_log("Virtual machine exited.");
    vm.dump_logs(false);
    rt.finish(0);
}

bool DRIVER::service_lost_the_machine() {
    // A machine in an error state is one the service still holds: it is the one that
    // reports it (and a guru meditation's VM process lives until it is powered off).
    if (!vm.in_error_state) {
        // A guest that powered off ends its VM process at once; one that the service lost
        // notices within about 45 s and leaves its reason in the VM log.
        double deadline = clock.now() + LOST_VM_PROCESS_WAIT_SECONDS;
        // The wait ends at the first of two events, the process going away or the deadline.
        // Without a known process id there is no wait.
        while (vm.vm_process_id > 0 && process_lives(vm.vm_process_id) && clock.now() < deadline) {
            clock.sleep(1);
        }
    }
    // The caller has read the log already, but the process may have written its reason during the
    // wait.
    refresh_vm_log_tail();
    if (vm.log_shows_service_gone()) return true;
    // Stopped to the service while its VM process runs on: the service does not know it.
    return !vm.in_error_state && vm.vm_process_id > 0 && process_lives(vm.vm_process_id);
}

void DRIVER::exit_service_lost_the_machine() {
    wrapper_log(
        "NOTE: VirtualBox's service was restarted while the VM ran and lost it; the machine "
        "and its disks are kept.");
    vm.normal_priority();
    // Its VM process should have gone by itself; one that still runs would go on
    // writing the disk with nobody watching it.
    if (vm.vm_process_id > 0 && process_lives(vm.vm_process_id)) {
        wrapper_log("The VM process (%d) of the lost machine still runs; ending it.",
                    vm.vm_process_id);
        // The process is ended directly, since the service no longer knows the machine and could
        // not be asked to power it off.
        kill_vm_process(vm.vm_process_id);
    }
    rt.exit_temporarily(TEMPORARY_DELAY,
                        "VirtualBox's service was restarted under the running VM; the job goes "
                        "on from its last checkpoint later.",
                        false);
}

void DRIVER::exit_guest_out_of_memory() {
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    vm.normal_priority();
    vm.dump_logs(true);
    vm.poweroff_vm();
    rt.finish(FINISH_GUEST_OUT_OF_MEMORY);
}

void DRIVER::exit_unmanageable(const char* line) {
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    wrapper_log("%s", line);
    vm.poweroff_vm();
    exit_temporarily("VM job unmanageable, restarting later.");
}

void DRIVER::exit_checkpoint_failed(int result) {
    wrapper_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                result);
    vm.poweroff_vm();
    exit_temporarily("VM job unmanageable, restarting later.");
}

void DRIVER::exit_job_duration_reached() {
    vm.shutdown_and_remove();
    if (vm.enable_kelb_dataformat) {
        // The file object lives only within this if statement, so it is released before the finish
        // call. If the file cannot be opened, the job still finishes with 0.
        if (OWNED_FILE f{fopen("output", "w")}) fputs("Work Unit completed!\n", f.get());
    }
    rt.finish(0);
}
