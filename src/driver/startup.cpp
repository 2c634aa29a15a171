// The start-up sequence from the environment check to the hand-over to the
// supervision loop, with its failure table.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/numbers.h"
#include "driver/ports.h"
#include "driver/shared_files.h"
#include "driver/transient_faults.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/md5.h"
#include "support/owned.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_base.h"

namespace {

// Shared by three rows of the table below, and compared word for word by the tests.
const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

// Each of these notes brings its own indentation and closing newline. The format that logs them
// adds a newline in front, so the block starts on a line of its own.
const char* const NOTE_CLEAN_UP =
    "    QUELK will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    QUELK will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_SERVICE_CRASHED =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const NOTE_SESSION_LOCK =
    "   NOTE: VM session lock error encountered.\n"
    "    QUELK will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_VTX_DISABLED =
    "   NOTE: QUELK has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char* const NOTE_VTX_MISSING =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const NOTE_VTX_IN_USE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_OUT_OF_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// One row of the start-failure table. A row matches on the code, or, for
// the rows that look at the VM log, on a log test. Unless it says finish, the
// job exits temporarily with the row's reason.
struct START_FAILURE_ROW {
    // Left at 0 in the rows with a test and in OTHER_START_FAILURE. Zero cannot be mistaken for a
    // failure, since start_machine calls the handler with nonzero codes only.
    int code = 0;                         // matched when test is null
    bool (VBOX_BASE::*test)() = nullptr;  // a VM-log test, or null
    const char* note = nullptr;           // logged as "\n%s", or null
    bool finish = false;                  // finish, else temporary exit
    bool status_is_code = false;          // finish with the code itself
    // Ignored when status_is_code is set or when the row exits temporarily.
    int status = 0;                       // else with this status
    const char* reason = nullptr;         // of a temporary exit
    // A finishing row without this still powers off a machine that may run, but leaves it
    // registered with its disks.
    bool remove_vm = false;               // shutdown_and_remove before finishing
    bool dump_logs = false;               // dump_logs(true) before finishing
};

// The first match wins, so order matters. The rows matched by code stand before those that test
// the VM log: a code that has its own row is settled without reading the log, even if the log
// holds words that a later row looks for. A row that does not finish needs a reason, because that
// is what its temporary exit reports.
const START_FAILURE_ROW START_FAILURES[] = {
    {.code = VBOX_TEMPORARY_PROBLEM, .note = NOTE_CLEAN_UP, .reason = CLEAN_UP_REASON},
    {.code = ERR_PROCESS_NO_EXIT, .note = NOTE_ALREADY_RUNNING, .reason = CLEAN_UP_REASON},
    {.code = ERR_INVALID_PARAM, .reason = "Please upgrade QUELK to the latest version."},
    {.code = VBOX_RPC_SERVER_UNAVAILABLE_CODE,
     .note = NOTE_SERVICE_CRASHED,
     .finish = true,
     .status = ERR_EXEC},
    {.code = VBOX_E_INVALID_OBJECT_STATE_CODE,
     .note = NOTE_SESSION_LOCK,
     .reason = CLEAN_UP_REASON},
    {.test = &VBOX_BASE::log_shows_vtx_disabled,
     .note = NOTE_VTX_DISABLED,
     .finish = true,
     .status = ERR_EXEC,
     .remove_vm = true},
    {.test = &VBOX_BASE::log_shows_vtx_missing,
     .note = NOTE_VTX_MISSING,
     .finish = true,
     .status_is_code = true,
     .remove_vm = true},
    {.test = &VBOX_BASE::log_shows_vtx_in_use,
     .note = NOTE_VTX_IN_USE,
     .reason = "Forign VM Hypervisor locked hardware acceleration features."},
    {.test = &VBOX_BASE::log_shows_host_out_of_memory,
     .note = NOTE_HOST_OUT_OF_MEMORY,
     .reason = "VM Hypervisor was unable to allocate enough memory to start VM."},
};

// Any other code.
const START_FAILURE_ROW OTHER_START_FAILURE = {
    .finish = true, .status_is_code = true, .remove_vm = true, .dump_logs = true};

// Joins the parts as base_n.ext: "vm_image", 3 and "vdi" give "vm_image_3.vdi". A result longer
// than 63 characters would be cut by snprintf, so keep the bases short.
std::string numbered_name(const char* base, int n, const char* ext) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s_%d.%s", base, n, ext);
    return buf;
}

}  // namespace

// No step returns an error. A step that cannot go on ends the job through rt.exit_temporarily or
// rt.finish, and the code after those calls relies on their not returning. The order carries data:
// parse_job fills the settings that the naming, sizing and shared directory steps read, and
// restore_counters must follow it because it replaces the ports the job file set. The result is 0
// when supervision can begin, or JOB_ALREADY_OVER.
int DRIVER::start_up() {
    check_environment();
    log_detections();
    check_configuration();
    check_version();
    check_host();
    parse_job();
    // Follows parse_job for two reasons: the flag comes from the job file, and the names to copy
    // have by then been through refuse_unsafe_shared_names.
    if (vm.enable_shared_directory) prepare_shared_directory();
    name_machine();
    size_machine();
    restore_counters();
    // Asked before start_machine, so a job past its duration ends without its VM being prepared or
    // started.
    if (job_already_over()) return JOB_ALREADY_OVER;
    start_machine();
    report_vm_process();
    wait_until_online();
    hand_over_to_guest();
    write_first_checkpoint();
    rt.set_reread_app_info(true);
    return 0;
}

void DRIVER::check_environment() {
    if (vm.setup_environment() != 0) {
        wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        rt.exit_temporarily(TEMPORARY_DELAY, "Detection of VM Hypervisor failed.", false);
    }
}

// More than logging: this also settles whether the VM gets a window, so it has to run before
// start_machine.
void DRIVER::log_detections() {
    if (!vm.version_banner.empty()) wrapper_log("Detected: %s", vm.version_banner.c_str());
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (path_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
    if (aid.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
    // Either condition alone is enough. Nothing here sets headless back to true.
    if (aid.vbox_window || rt.standalone()) {
        wrapper_log("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
}

void DRIVER::check_configuration() {
    if (aid.using_sandbox && aid.vbox_window) {
        wrapper_log("Invalid configuration detected.");
        wrapper_log(
            "NOTE: QUELK cannot be installed as a service and run VirtualBox in headfull mode at "
            "the "
            "same time.");
        rt.exit_temporarily(TEMPORARY_DELAY, "Incompatible configuration detected.", false);
    }
}

void DRIVER::check_version() {
    // This is a substring search over the whole banner, so "4.2.6" also refuses a banner with
    // 4.2.60.
    for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (vm.version_banner.find(refused) != std::string::npos) {
            wrapper_log(
                "Incompatible version of VirtualBox detected. Please upgrade to a later version.");
            // The only exit in the start-up that passes true as its last argument, which the tests
            // record as the notice flag.
            rt.exit_temporarily(TEMPORARY_DELAY,
                                "Incompatible version of VirtualBox detected; please upgrade.",
                                true);
        }
    }
}

void DRIVER::check_host() {
    // On failure check_host_info leaves its explanation in state.message, which then serves as the
    // reason of the exit.
    if (!vm.check_host_info(state.message)) {
        wrapper_log(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        rt.exit_temporarily(TEMPORARY_DELAY, state.message.c_str(), false);
    }
}

void DRIVER::parse_job() {
    // An unreadable or malformed job file would fail the same way on every try, so this finishes
    // the job with the parser's code instead of rescheduling it.
    int r = vm.parse(rt.job_file());
    if (r) {
        wrapper_log("ERROR: Cannot parse job file: %d", r);
        rt.finish(r);
    }
    wrapper_log("Detected: Minimum checkpoint interval (%f seconds)",
                vm.minimum_checkpoint_interval);
    // Has to come before any use of the names. Entries such as "../escape.txt" are dropped from
    // the copy list, and a trigger file named ".." is emptied.
    refuse_unsafe_shared_names(vm);
}

// Problems here are logged and the start-up goes on, both for the directory itself and for each
// single copy.
void DRIVER::prepare_shared_directory() {
    if (!path_exists(SHARED_DIR)) {
        int r = make_directory(SHARED_DIR);
        if (r) wrapper_log("ERROR: couldn't created shared directory: %s.", error_text(r));
    } else if (!is_directory(SHARED_DIR)) {
        wrapper_log("ERROR: 'shared' exists but is not a directory.");
    }
    for (const std::string& name : vm.copy_to_shared) {
        // Whatever already has this name in the directory is kept, so a restart does not overwrite
        // a file the guest has changed. A dangling link counts as an entry too.
        if (shared_entry(name) != SHARED_ENTRY::missing) continue;
        // Created exclusively: never through an entry the guest put there.
        if (copy_file(name.c_str(), shared_path(name).c_str(), true) == 0) {
            wrapper_log("Successfully copied '%s' to the shared directory.", name.c_str());
        } else {
            wrapper_log("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
}

// Chooses names only and creates no file. The optional images get a name only when the job enables
// them, so parse_job must have run.
void DRIVER::name_machine() {
    bool standalone = rt.standalone();
    if (standalone) {
        vm.machine_name = "quelk_standalone";
        vm.machine_description = "standalone";
        vm.disk_image_file = "vm_image.vdi";
    } else {
        // The name depends on the result name alone, so a restart of the same job arrives at the
        // same machine. "quelk_" plus 16 digits of the digest makes 22 characters.
        std::string digest = md5_of_block(reinterpret_cast<const unsigned char*>(aid.result_name),
                                          static_cast<int>(strlen(aid.result_name)));
        vm.machine_name = "quelk_" + digest.substr(0, 16);
        vm.machine_description = aid.result_name;
        // Index 0 means that no index was given, and index 3 selects vm_image_3.vdi. A standalone
        // run ignores the index.
        vm.disk_image_file = options.vmimage_index != 0
                                 ? numbered_name("vm_image", options.vmimage_index, "vdi")
                                 : "vm_image.vdi";
    }
    if (vm.enable_floppyio) {
        vm.floppy_image_file =
            standalone ? "vm_floppy.img" : numbered_name("vm_floppy", aid.slot, "img");
    }
    if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
}

void DRIVER::size_machine() {
    // One value above 1 opens this branch, but a nonzero override then decides the count. With
    // ncpus 4 and an override of 0.5 the count is ceil(0.5), so "1"; with ncpus 2.2 and no
    // override it is "3".
    if (aid.ncpus > 1 || options.ncpus_override > 1) {
        double n = options.ncpus_override != 0 ? options.ncpus_override : aid.ncpus;
        vm.cpu_count = std::to_string(clamp_to_int(std::ceil(n)));
    } else {
        vm.cpu_count = "1";
    }
    // Rounds up to whole megabytes: 1023.4 becomes 1024, and an override of 1500.2 replaces 2048
    // with 1501. When neither value is above 1, the job's own value stays as parsed, 0 included.
    if (vm.memory_size_mb > 1 || options.memory_override > 1) {
        vm.memory_size_mb = options.memory_override != 0 ? std::ceil(options.memory_override)
                                                         : std::ceil(vm.memory_size_mb);
    }
}

void DRIVER::restore_counters() {
    checkpoint.parse();  // a missing or bad file leaves zeros
    state.elapsed_time = checkpoint.elapsed_time;
    // All the CPU counters begin at the restored value, so the time of earlier runs is carried on
    // and the last checkpoint counts as just written.
    state.cpu_time = state.base_cpu_time = state.checkpoint_cpu_time = checkpoint.cpu_time;
    state.checkpoint_elapsed_time = state.elapsed_time;
    // Replaces the job's own ports even when the checkpoint holds zeros: a job port of 7777
    // becomes 8123 if that was saved, and 0 if nothing was.
    vm.pf_host_port = checkpoint.webapi_port;
    vm.remote_desktop_port = checkpoint.remote_desktop_port;
}

bool DRIVER::job_already_over() const {
    // A duration of 0 means no limit. The comparison is strict: with a limit of 3600, a job at
    // exactly 3600 still starts and one at 3600.5 does not.
    return vm.job_duration != 0 && state.elapsed_time > vm.job_duration;
}

void DRIVER::start_machine() {
    // Recorded CPU time is what asks for a restore. Elapsed time without CPU time gives a fresh
    // start.
    int r = vm.prepare_and_start(state.cpu_time > 0);
    // Must not return: the unlink below would delete the crash marker that the handler may just
    // have written.
    if (r) handle_start_failure(r);
    // The restore went through: a crash there before was one that passed.
    unlink(RESTORE_CRASH_FILE);
}

// True only when the marker is fully on disk. The caller depends on this: if a lost marker were
// reported as written, the next crash would again look like the first and the job would be retried
// without end.
bool DRIVER::note_restore_crash() {
    OWNED_FILE f{fopen(RESTORE_CRASH_FILE, "we")};
    if (!f) return false;
    bool ok = fputs("VBoxSVC crashed during the restore\n", f.get()) >= 0;
    // close_file stands first so that it runs even after a failed write; it also reports errors
    // that appear only when the buffer is flushed.
    return close_file(f) && ok;
}

// Ends the job on every path, going from the special cases to the general one: a shutdown signal,
// a start without a process id, damaged media or saved state, the table, and last the transient
// causes. Each stage must stand before those that would explain the same code in another way.
void DRIVER::handle_start_failure(int code) {
    if (int sig = pending_signal()) {
        // The host is shutting down: the quit request's exit, without the settling wait.
        wrapper_log("%s received (the host is shutting down?): stopping as on a quit request.",
                    shutdown_signal_name(sig));
        power_off_a_started_vm();
        rt.exit_temporarily(TEMPORARY_DELAY, nullptr, false);
    }
    // Both conditions are needed. A timeout without the flag goes on to the checks below.
    if (code == ERR_TIMEOUT && vm.start_without_process_id) {
        // Not VirtualBox failing to answer: the machine was started and runs, but its log
        // never named its VM process.
        wrapper_log(
            "NOTE: VirtualBox started the VM, but its log named no VM process within the wait.");
        exit_after_start_failure(
            "VirtualBox started the VM but its log named no VM process; the VM was powered off, "
            "the job is kept and tried again later.");
    }
    TRANSIENT_CAUSE damaged;
    // Must precede the table. A damaged disk image can arrive with
    // VBOX_E_INVALID_OBJECT_STATE_CODE, which the session lock row would claim with the wrong
    // explanation. The second finder is asked only if the first finds nothing.
    if (find_damaged_media(vm, code, damaged) || find_unusable_saved_state(vm, damaged)) {
        wrapper_log("%s", damaged.note);
        exit_after_start_failure(damaged.reason.c_str());
    }
    // Further down this address is compared to learn that no row matched, so point to the constant
    // and not to a copy.
    const START_FAILURE_ROW* row = &OTHER_START_FAILURE;
    bool tail_fresh = false;
    for (const START_FAILURE_ROW& candidate : START_FAILURES) {
        bool match;
        if (candidate.test) {
            // The log is read at most once, and only when the first log test is reached.
            if (!tail_fresh) {
                // The failed start left no poll of an active machine behind.
                refresh_vm_log_tail();
                tail_fresh = true;
            }
            match = (vm.*candidate.test)();
        } else {
            match = candidate.code == code;
        }
        if (match) {
            row = &candidate;
            break;
        }
    }
    if (row->code == VBOX_RPC_SERVER_UNAVAILABLE_CODE && !row->test) {
        // A service crash is a host event that can pass: the first one keeps everything;
        // only a restore that meets it again ends the job as the row says.
        if (!path_exists(RESTORE_CRASH_FILE) && note_restore_crash()) {
            wrapper_log(
                "NOTE: VirtualBox's service (VBoxSVC) crashed while the current snapshot was "
                "restored. The job is kept and tried again later; a second crash there ends it.");
            exit_after_start_failure(
                "VirtualBox's service crashed while the job's checkpoint was restored; the job "
                "is kept and tried again later.");
        }
        unlink(RESTORE_CRASH_FILE);
    }
    TRANSIENT_CAUSE cause;
    // Considered only when no row matched, since a row is the more precise answer. It has to come
    // before the finish below, which for this row removes the machine.
    if (row == &OTHER_START_FAILURE &&
        find_transient_cause(vm, code, slot_write_problem, vbox_driver_device, cause)) {
        // Nothing of the job is removed: the machine and its disks wait for
        // the next start.
        wrapper_log("%s", cause.note);
        exit_after_start_failure(cause.reason.c_str());
    }
    if (row->finish) {
        if (row->remove_vm) {
            vm.shutdown_and_remove();
        } else {
            power_off_a_started_vm();
        }
        // Finishing rows save the counters; the temporary exits of this handler leave the
        // checkpoint file as it was.
        checkpoint.update(state.elapsed_time, state.cpu_time);
        if (row->note) wrapper_log("\n%s", row->note);
        if (row->dump_logs) vm.dump_logs(true);
        rt.finish(row->status_is_code ? code : row->status);
    }
    // Held back so that exit_after_start_failure logs it after its wait, directly before the exit.
    if (row->note) note_after_settling = row->note;
    exit_after_start_failure(row->reason);
}

// No exit leaves a VM process of the job running: a start that went through (and then
// failed, as one without a process id) powers the machine off again.
void DRIVER::power_off_a_started_vm() {
    if (vm.vm_may_run) vm.poweroff_vm();
}

void DRIVER::exit_after_start_failure(const char* reason) {
    power_off_a_started_vm();
    // Zero means that no VM process is known, so there is nothing to report.
    if (vm.vm_process_id != 0) {
        rt.report_status(vm.vm_process_id, state.cpu_time, state.checkpoint_cpu_time,
                         state.fraction_done, state.bytes_sent, state.bytes_received);
    }
    clock.sleep(SETTLE_SECONDS);
    if (note_after_settling) wrapper_log("\n%s", note_after_settling);
    rt.exit_temporarily(TEMPORARY_DELAY, reason, false);
}

void DRIVER::report_vm_process() {
    wrapper_log("Reporting VM Process ID to QUELK.");
    rt.report_status(vm.vm_process_id, state.cpu_time, state.checkpoint_cpu_time,
                     state.fraction_done, state.bytes_sent, state.bytes_received);
}

// Returns when the machine is online, and also when it has stopped early. Only a machine still
// inactive at the deadline ends the job here.
void DRIVER::wait_until_online() {
    double deadline = clock.now() + ONLINE_WAIT_SECONDS;
    do {
        vm.poll_vm_state(false);
        // A machine being restored is active but not yet online, so the wait goes on.
        if (vm.active && !vm.restoring) break;
        // A machine that stopped right after its start does not come up; the
        // loop handles it as any stopped machine.
        if (!vm.active && vm.machine_stopped()) break;
        clock.sleep(1);
    } while (deadline >= clock.now());
    vm.lower_priority();
    // One more poll, because the state may have changed since the loop ended.
    vm.poll_vm_state(true);
    // The time check separates the two inactive cases: a machine that stopped early gets here
    // before the deadline and passes on to the supervision loop.
    if (!vm.active && clock.now() >= deadline) {
        wrapper_log("NOTE: VM failed to enter an online state within the timeout period.");
        wrapper_log(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        // Undoes the lower_priority call above before the power-off and the log dump.
        vm.normal_priority();
        vm.poweroff_vm();
        vm.dump_logs(true);
        rt.exit_temporarily(TEMPORARY_DELAY,
                            "VM Hypervisor failed to enter an online state in a timely fashion.",
                            false);
    }
}

void DRIVER::hand_over_to_guest() {
    side.send_floppy_init_data(aid);
    side.announce_web_application();
    side.announce_remote_desktop();
}

void DRIVER::write_first_checkpoint() {
    // Saves the ports in use after the start; restore_counters reads them back at the next one.
    checkpoint.webapi_port = vm.pf_host_port;
    checkpoint.remote_desktop_port = vm.remote_desktop_port;
    checkpoint.update(state.elapsed_time, state.cpu_time);
}
