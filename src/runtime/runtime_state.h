// Process-wide state of the runtime, shared by the main thread and the timer
// thread. Not part of the public interface: the runtime's own files and its
// tests use it (the tests to drive ticks directly, without waiting).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/quelk_api.h"
#include "runtime/shm.h"
#include "support/files.h"
#include "support/timeutil.h"

// The timer thread's steps in a second.
inline constexpr int TICKS_PER_SECOND = 10;
// A client silent this long counts as gone.
inline constexpr int HEARTBEAT_TIMEOUT_SECONDS = 30;
inline constexpr int HEARTBEAT_TIMEOUT_TICKS = HEARTBEAT_TIMEOUT_SECONDS * TICKS_PER_SECOND;
// Seconds between checkpoints when the init data names no period.
inline constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

struct UPLOAD_STATUS_ENTRY {
    std::string name;
    int status;
};

// Everything the timer thread touches lives in one heap object that is never
// destroyed, so exit() can run while the thread is mid-tick.
struct RUNTIME_STATE {
    std::atomic<bool> standalone_mode{false};
    std::atomic<int> tick_count{0};
    std::atomic<int> heartbeat_deadline_tick{0};
    std::atomic<int> checkpoint_countdown{0};
    std::atomic<bool> checkpoint_is_due{false};
    std::atomic<bool> finish_requested{false};
    std::atomic<bool> timer_quiet{false};
    std::atomic<int> checkpoint_period{DEFAULT_CHECKPOINT_PERIOD};
    std::atomic<int> client_pid{0};
    // Countdown and due flag change together: the timer's decrement and the
    // main thread's restart must not interleave.
    std::mutex checkpoint_lock;

    std::atomic<int> owns_slot{0};
    std::atomic<int> watch_heartbeat{0};
    std::atomic<int> obey_control_msgs{0};
    LOCK_FILE lock_file;
    // "quelk_slot_reserve" is ours (made after the lock was taken).
    std::atomic<bool> slot_reserve_held{false};

    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    std::atomic<bool> trickle_in_enabled{false};
    // The message last placed on trickle_out announced a trickle-up.
    std::atomic<bool> trickle_notice_sent{false};
    // Orders the application's trickle-up and upload calls against the
    // timer's notice, so no notice is lost or sent for a half-written file.
    std::mutex notice_lock;

    std::mutex upload_lock;  // guards upload_status
    std::vector<UPLOAD_STATUS_ENTRY> upload_status;

    std::mutex announce_lock;  // guards the two address texts
    char web_graphics_url[256] = {};
    std::atomic<bool> have_new_web_graphics_url{false};
    char remote_desktop_addr[256] = {};
    std::atomic<bool> have_new_remote_desktop_addr{false};

    APP_INIT_DATA init_data;  // main thread only

    // The clock of the waits of start-up (lock retry) and finish: the
    // system's unless a test gives one before start-up.
    CLOCK* clock = nullptr;
};

RUNTIME_STATE& runtime_state();

// Room kept free in the slot, from taking its lock to the last writes.
inline constexpr int SLOT_RESERVE_BYTES = 64 * 1024;
void reserve_slot_space();
// Frees the room again (for the writes that follow); no-op when not held.
void release_slot_space();

// Sleeps on the state's clock.
void runtime_sleep(double seconds);

// Start-up without the timer thread: options, diagnostics, lock, init data,
// shared memory, countdown, heartbeat deadline. quelk_start is this followed
// by start_timer_thread. 0 or the diagnostics' error.
int runtime_setup(RUNTIME_OPTIONS* opts);

// Attach the client's segment as the init data says; on failure the runtime
// goes standalone with its message. 0 or -1.
int runtime_attach_shmem();

// One 0.1 s step of the timer thread (everything after its sleep).
void timer_tick();

// Parts of a tick, callable on their own.
void handle_heartbeat_msg(const char* msg);
void handle_control_msg(const char* msg);
void handle_trickle_in_msg(const char* msg);
void handle_upload_file_status();
bool client_dead();
void send_trickle_notices();
void send_graphics_announcements();

// Build the status message into buf (1024 bytes); returns its length.
int build_status_message(char* buf, int size, int other_pid, double cpu_time,
                         double checkpoint_cpu_time, double fraction_done, double bytes_sent,
                         double bytes_received);

// A message for one line of the finish or temporary-exit file: trailing line
// ends dropped, each interior run of CR/LF characters turned into one blank.
std::string one_line_message(const char* msg);

// Back to the state at load: the slot lock released, the shared memory handle
// dropped, and the state and status records made anew from their own
// initialisers; for tests in one process, with no timer thread running.
void runtime_reset_for_test();

// Diagnostics count as not set up again (quelk_terminate; tests).
void diag_mark_finished();

// Print "<prefix> <text>" on standard error (text holds its own newline).
void runtime_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
