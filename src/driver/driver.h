// The main routine's state and its two phases: the start-up sequence that
// brings the machine up, and the once-a-second supervision loop that ends
// the job. Every way out goes through the runtime port (finish or temporary
// exit), except the one start-up check that returns 197.
#pragma once

#include <string>

#include "driver/command_line.h"
#include "driver/shutdown_signals.h"
#include "driver/side_channels.h"
#include "driver/transient_faults.h"
#include "job/vbox_checkpoint.h"
#include "runtime/app_init_data.h"
#include "support/files.h"
#include "support/procinfo.h"

class VBOX_BASE;
class RUNTIME_PORT;
class CLOCK;

// Exit statuses of the driver's own.
inline constexpr int JOB_ALREADY_OVER = 197;
// Finish status of a job the client aborted, or whose machine stopped early
// without an exit status of its own.
inline constexpr int FINISH_ABORTED = 194;
// Finish status of a guest that ran out of memory.
inline constexpr int FINISH_GUEST_OUT_OF_MEMORY = 205;
// Seconds until the client starts the job again after a temporary exit.
inline constexpr int TEMPORARY_DELAY = 86400;

// Intervals and sizes of the start-up and the loop.
inline constexpr double PASS_SECONDS = 1;              // one pass of the loop
inline constexpr double PASS_TIME_LIMIT = 60;          // a longer pass is not counted
inline constexpr int CPU_SAMPLE_PASSES = 10;           // CPU time and shared-folder scans
inline constexpr int TRAFFIC_POLL_PASSES = 600;        // network byte counters
inline constexpr double STATUS_REPORT_SECONDS = 6000;  // elapsed time between status blocks
inline constexpr double ONLINE_WAIT_SECONDS = 300;     // for the machine to come up
inline constexpr double SETTLE_SECONDS = 5;            // for VirtualBox after a failed start
inline constexpr unsigned VM_LOG_TAIL_BYTES = 8192;    // what the log tests look at
// For a VM process still there when its machine shows stopped: one its service lost
// gives up after about 45 s.
inline constexpr double LOST_VM_PROCESS_WAIT_SECONDS = 60;

// In the slot while the last run's start-up restore met a VirtualBox service crash.
inline constexpr const char* RESTORE_CRASH_FILE = "vbox_restore_crashed";

// Counters and values of one run; restored from "vbox_checkpoint.xml".
struct RUN_STATE {
    double elapsed_time = 0;
    double cpu_time = 0;
    double base_cpu_time = 0;
    double checkpoint_elapsed_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    int iteration = 0;
    double last_status_report = 0;
    double traffic_poll_countdown = TRAFFIC_POLL_PASSES;
    bool traffic_report_pending = false;
    unsigned long exit_code = 0;
    bool is_notice = false;
    int temp_delay = TEMPORARY_DELAY;
    std::string message;
};

class DRIVER {
  public:
    DRIVER(VBOX_BASE& vm, RUNTIME_PORT& rt, CLOCK& clock);

    VBOX_BASE& vm;
    RUNTIME_PORT& rt;
    CLOCK& clock;
    APP_INIT_DATA aid;
    VBOX_CHECKPOINT checkpoint;
    COMMAND_LINE options;
    double checkpoint_offset = 0;
    RUN_STATE state;
    SIDE_CHANNELS side;
    // The first shutdown signal received, or 0; tests put their own here.
    int (*pending_signal)() = pending_shutdown_signal;
    // Why the slot cannot be written now (an errno value), or 0.
    int (*slot_write_problem)(const char* dir) = directory_write_problem;
    // Where the kernel driver of VirtualBox shows while it is loaded.
    const char* vbox_driver_device = VBOX_DRIVER_DEVICE;
    // Whether a process with this id is still there.
    bool (*process_lives)(int pid) = process_exists;
    // Ends the VM process at once (SIGKILL): 0, or ERR_KILL.
    int (*kill_vm_process)(int pid) = kill_process;

    // --- start-up (startup.cpp) ---
    // From the environment check to the hand-over: 0 when the loop may
    // start, JOB_ALREADY_OVER when the job's duration had already passed.
    int start_up();

    void check_environment();
    void log_detections();
    void check_configuration();
    void check_version();
    void check_host();
    void parse_job();
    void prepare_shared_directory();
    void name_machine();
    void size_machine();
    void restore_counters();
    bool job_already_over() const;
    void start_machine();
    [[noreturn]] void handle_start_failure(int code);
    void report_vm_process();
    void wait_until_online();
    void hand_over_to_guest();
    void write_first_checkpoint();

    // --- supervision (supervisor.cpp) ---
    [[noreturn]] void supervise();
    void run_pass();

    // The steps of a pass, in order.
    void poll_machine();
    void save_graphics_status();
    void check_quit();
    void check_abort();
    void check_completion_file();
    void check_temporary_exit_file();
    void check_machine_state();
    void keep_paused();
    void keep_running();
    void sample_cpu_time_and_scan();
    void update_progress();
    void status_report();
    void maybe_checkpoint();
    void reread_preferences();
    void check_job_duration();
    void follow_network_suspension();
    void poll_traffic();
    void report_traffic();
    void pace_and_count(double pass_start);

    // The loop's exits, one per row of its table.
    [[noreturn]] void exit_lost_communication();
    [[noreturn]] void exit_on_quit();
    [[noreturn]] void exit_on_abort();
    [[noreturn]] void exit_on_completion_file();
    [[noreturn]] void exit_on_temporary_exit_file();
    [[noreturn]] void exit_host_out_of_memory();
    [[noreturn]] void exit_premature_shutdown();
    [[noreturn]] void exit_machine_exited();
    [[noreturn]] void exit_service_lost_the_machine();
    [[noreturn]] void exit_guest_out_of_memory();
    [[noreturn]] void exit_unmanageable(const char* line);
    [[noreturn]] void exit_checkpoint_failed(int result);
    [[noreturn]] void exit_job_duration_reached();

    // Snapshot and record: a snapshot, then the checkpoint file and the
    // runtime's checkpoint timer when it worked.
    int snapshot_and_record();
    // The VM log's tail as it is now, for the log tests once the machine
    // is no longer polled as active.
    void refresh_vm_log_tail();

  private:
    // A machine shown stopped whose VM process lives on, or ended because its
    // service went away: VirtualBox's service was restarted under it.
    bool service_lost_the_machine();
    [[noreturn]] void exit_temporarily(const char* reason);
    void power_off_a_started_vm();
    // Remembers in the slot that the start-up restore met a service crash; false when
    // that cannot be written.
    bool note_restore_crash();
    // Reports the VM process, lets VirtualBox settle, then exits temporarily.
    [[noreturn]] void exit_after_start_failure(const char* reason);
    const char* note_after_settling = nullptr;
};
