// The job side of the QUELK client protocol: start-up and the timer thread,
// status reports, finishing, trickles and uploads, init data, diagnostics.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "runtime/app_init_data.h"

// The runtime's switches (0 = off, 1 = on).
struct RUNTIME_OPTIONS {
    int owns_slot;          // slot lock, "quelk_finish_called", unlock at exit
    int watch_heartbeat;    // read heartbeat_in; detect a vanished client
    int obey_control_msgs;  // read control_in and record the requests
};

// The status record that the main routine polls. Written by the timer thread
// (reread_app_info is cleared by the main thread) and read without locks,
// so every field is a whole-word atomic.
struct RUNTIME_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_request{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> network_suspended{0};
};

// Lock-free, so no field is ever seen half-written and the fatal-signal
// handler may read the runtime's atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<double>::is_always_lock_free);

// The one process-wide status record.
extern RUNTIME_STATUS quelk_status;
inline RUNTIME_STATUS& quelk_runtime_status() { return quelk_status; }

// The protocol version marker, kept in every executable that links the runtime.
extern "C" const char quelk_api_version[];

// --- start-up and timer thread ---
int quelk_start(RUNTIME_OPTIONS* opts);  // 0 or an error number
int quelk_standalone();                  // 1 in standalone mode
int quelk_checkpoint_due();              // 1 once the checkpoint period ran out
int quelk_checkpoint_done();             // restart the countdown; 0
int start_timer_thread();                // 0 or the pthread_create error

// --- status reports (main thread only) ---
// 0 when placed on status_out (or standalone), -103 when the channel was full.
int quelk_report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                        double fraction_done, double bytes_sent, double bytes_received);
int quelk_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// --- finishing and temporary exit ---
[[noreturn]] void quelk_finish(int status);
[[noreturn]] void quelk_finish_with_message(int status, const char* message, bool is_notice);
// Returns -108 only when "quelk_temporary_exit" cannot be written whole (none is left).
int quelk_exit_temporarily(int delay_seconds, const char* reason, bool is_notice);
// Exit status of a temporary exit whose file could not be written: exit status 0
// without the file would read as a job that ended without saying how.
constexpr int TEMPORARY_EXIT_UNWRITTEN = 198;
// After quelk_exit_temporarily failed: says why (with the reason the exit was for)
// in the log and on the inherited standard error, and ends with
// TEMPORARY_EXIT_UNWRITTEN.
[[noreturn]] void quelk_fail_temporary_exit(const char* reason);
[[noreturn]] void quelk_terminate(int status);

// --- trickles, uploads, graphics status ---
// 0, -108 (cannot create), -103 (short write) or -204 (ERR_IN_PROGRESS: the
// client has not yet been told about the previous trickle-up; try later).
int quelk_send_trickle_up(const char* variety, const char* text);
// 0, -108, or -225 (ERR_BAD_FILENAME: empty, ".", "..", holds "/", or too
// long for the request file name).
int quelk_upload_file(const std::string& name);
// Status of the first upload status learned for the name; -161 when none.
int quelk_upload_result(const std::string& name);
void quelk_announce_web_graphics(const char* url);
void quelk_announce_remote_desktop(const char* addr);
int quelk_save_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// --- init data and soft links ---
int quelk_load_init_data();                      // 0, -108 or the parser's error
int quelk_copy_init_data(APP_INIT_DATA& aid);    // 0
int quelk_copy_init_data_p(APP_INIT_DATA* aid);  // 0
const APP_INIT_DATA& quelk_init_data();          // the runtime's own record
int quelk_follow_link(const char* logical_name, char* physical_name, int size);
int quelk_follow_link_s(const char* logical_name, std::string& physical_name);

// --- diagnostics ---
constexpr int DIAG_DUMP_CALLSTACK_ENABLED = 0x0001;
constexpr int DIAG_HEAPCHECK_ENABLED = 0x0002;
constexpr int DIAG_MEMORYLEAKCHECK_ENABLED = 0x0004;
constexpr int DIAG_STDERR_APPEND = 0x0020;
constexpr int DIAG_TRACE_STDERR = 0x0200;
constexpr int DIAG_DEFAULTS = 551;  // what the main routine passes

int quelk_diag_setup(int flags);  // 0, -108 (stderr.txt), -178 (second call)
int hook_fatal_signals();         // 0
// Writes text to the standard error the process was started with, when
// "stderr.txt" has taken its place (nothing otherwise): for what must reach
// someone even when the slot cannot be written.
void quelk_tell_inherited_stderr(const char* text);
extern "C" void quelk_catch_signal(int signal);
void set_signal_exit_code(int status);

// The "%H:%M:%S (pid):" prefix of every runtime message, into buf; returns buf.
char* runtime_msg_prefix(char* buf, std::size_t len);
