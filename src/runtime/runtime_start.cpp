// Runtime start-up: options, slot lock, init data, shared memory, the
// checkpoint countdown and the timer thread.
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "support/wrapper_log.h"

// Found in the executable by whoever needs to know the protocol version;
// nothing reads it at run time.
extern "C" __attribute__((used, retain)) const char quelk_api_version[] = "API_VERSION_7.5.1";

RUNTIME_STATUS quelk_status;

namespace {

constexpr const char* LOCKFILE_NAME = "quelk_lockfile";
constexpr int LOCK_RETRY_SECONDS = 35;

// The timer thread's own frames get 32 KiB; the sanitizers' instrumentation
// needs far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

int add_tls_size(struct dl_phdr_info* info, size_t, void* data) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_TLS) {
            size_t align = ph.p_align ? ph.p_align : 1;
            *static_cast<size_t*>(data) += (ph.p_memsz + align - 1) / align * align;
        }
    }
    return 0;
}

// glibc carves the static thread-local storage of every loaded object (and
// its thread control block) out of the requested stack, and refuses a stack
// that cannot hold it. Ask for the 32 KiB plus that share, so the thread
// keeps its 32 KiB whatever the program links.
size_t timer_stack_request() {
    size_t tls = 0;
    dl_iterate_phdr(add_tls_size, &tls);
    size_t size = TIMER_STACK_SIZE + tls + 16384;
    long min = sysconf(_SC_THREAD_STACK_MIN);
    if (min > 0 && size < static_cast<size_t>(min)) size = static_cast<size_t>(min);
    return (size + 4095) / 4096 * 4096;
}

void* timer_thread_main(void*) {
    for (;;) {
        sleep_seconds(0.1);
        timer_tick();
    }
    return nullptr;
}

constexpr int LOCK_WAIT_DELAY = 600;
constexpr const char* LOCK_WAIT_REASON = "Waiting to acquire lock";

[[noreturn]] void exit_waiting_for_lock() {
    quelk_exit_temporarily(LOCK_WAIT_DELAY, LOCK_WAIT_REASON, false);
    // The exit file could not be written (a read-only slot, say); the slot is
    // still someone else's, or no one's.
    quelk_fail_temporary_exit(LOCK_WAIT_REASON);
}

// True when the lock was held by a live process at the first attempt.
bool take_slot_lock() {
    RUNTIME_STATE& st = runtime_state();
    int retval = st.lock_file.lock(LOCKFILE_NAME);
    if (retval == 0) return false;
    runtime_log("Can't acquire lockfile (%d) - waiting %ds\n", retval, LOCK_RETRY_SECONDS);
    runtime_sleep(LOCK_RETRY_SECONDS);
    retval = st.lock_file.lock(LOCKFILE_NAME);
    if (retval == 0) return true;
    runtime_log("Can't acquire lockfile (%d) - exiting\n", retval);
    exit_waiting_for_lock();
}

}  // namespace

int runtime_setup(RUNTIME_OPTIONS* opts) {
    RUNTIME_STATE& st = runtime_state();
    st.owns_slot = opts->owns_slot;
    st.watch_heartbeat = opts->watch_heartbeat;
    st.obey_control_msgs = opts->obey_control_msgs;

    int retval = quelk_diag_setup(DIAG_DEFAULTS);
    // A second set-up (the main routine did it already) is no failure.
    if (retval != 0 && retval != ERR_INVALID_PARAM) return retval;

    quelk_status.no_heartbeat = 0;
    quelk_status.suspended = 0;
    quelk_status.quit_request = 0;
    quelk_status.abort_request = 0;

    bool waited_for_lock = st.owns_slot && take_slot_lock();
    if (st.owns_slot) reserve_slot_space();

    if (quelk_load_init_data() != 0) {
        st.standalone_mode = true;
    } else if (st.standalone_mode) {
        runtime_log("Standalone mode, so not using shared memory.\n");
    } else {
        runtime_attach_shmem();
    }
    // The slot was another run's a moment ago: a copy without a client (one
    // started by hand, or one whose client has gone) must not run that job
    // a second time beside or after it.
    if (waited_for_lock && st.standalone_mode) {
        runtime_log("Slot was locked by another run; not running standalone in it\n");
        exit_waiting_for_lock();
    }

    st.checkpoint_countdown = st.checkpoint_period.load();
    if (st.standalone_mode) st.watch_heartbeat = 0;
    st.heartbeat_deadline_tick = st.tick_count + HEARTBEAT_TIMEOUT_TICKS;
    return 0;
}

int quelk_start(RUNTIME_OPTIONS* opts) {
    int retval = runtime_setup(opts);
    if (retval) return retval;
    return start_timer_thread();
}

int start_timer_thread() {
    int retval = EINVAL;
    // Should the estimate of the system's share still be short, the request
    // grows until the system accepts it.
    for (size_t size = timer_stack_request(); retval == EINVAL && size <= (64u << 20); size *= 2) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        retval = pthread_attr_setstacksize(&attr, size);
        if (retval == 0) {
            pthread_t thread;
            retval = pthread_create(&thread, &attr, timer_thread_main, nullptr);
        }
        pthread_attr_destroy(&attr);
    }
    if (retval) {
        char prefix[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                runtime_msg_prefix(prefix, sizeof(prefix)), retval);
        return retval;
    }
    return 0;
}

int quelk_standalone() { return runtime_state().standalone_mode ? 1 : 0; }

int quelk_checkpoint_due() { return runtime_state().checkpoint_is_due ? 1 : 0; }

int quelk_checkpoint_done() {
    RUNTIME_STATE& st = runtime_state();
    std::lock_guard<std::mutex> guard(st.checkpoint_lock);
    st.checkpoint_countdown = st.checkpoint_period.load();
    st.checkpoint_is_due = false;
    return 0;
}

void runtime_reset_for_test() {
    RUNTIME_STATE& st = runtime_state();
    if (st.lock_file.locked) st.lock_file.unlock(LOCKFILE_NAME);
    release_slot_space();
    delete app_client_shm;
    app_client_shm = nullptr;
    // The records' initialisers are the one list of what "at load" means.
    st.~RUNTIME_STATE();
    new (&st) RUNTIME_STATE;
    quelk_status.~RUNTIME_STATUS();
    new (&quelk_status) RUNTIME_STATUS;
}
