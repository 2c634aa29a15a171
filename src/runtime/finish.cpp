// The two ways a job ends: finished (with its status) or a temporary exit
// (retry after a delay), both through quelk_terminate.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/owned.h"

namespace {
constexpr const char* LOCKFILE_NAME = "quelk_lockfile";
}

// Each run of line ends between text becomes one space, and runs at either end vanish:
// "a\r\n\nb\n" gives "a b". msg must not be null; the callers check first.
std::string one_line_message(const char* msg) {
    std::string out;
    bool in_break = false;
    for (const char* p = msg; *p; p++) {
        if (*p == '\n' || *p == '\r') {
            in_break = true;
            continue;
        }
        // The space waits for the next ordinary character, which is why a trailing break adds
        // nothing.
        if (in_break && !out.empty()) out += ' ';
        in_break = false;
        out += *p;
    }
    return out;
}

void quelk_finish(int status) { quelk_finish_with_message(status, nullptr, false); }

void quelk_finish_with_message(int status, const char* message, bool is_notice) {
    RUNTIME_STATE& st = runtime_state();
    runtime_log("called quelk_finish(%d)\n", status);
    st.finish_requested = true;
    runtime_sleep(2.0);
    st.timer_quiet = true;
    release_slot_space();
    if (st.owns_slot) {
        // Closed at the end of this block: quelk_terminate does not return.
        if (OWNED_FILE f{fopen("quelk_finish_called", "w")}) {
            fprintf(f.get(), "%d\n", status);
            // The client reads the message from line 2 and "notice" from
            // line 3, so the message must stay on one line.
            if (message)
                fprintf(f.get(), "%s\n%s\n", one_line_message(message).c_str(),
                        is_notice ? "notice" : "");
        }
    }
    quelk_terminate(status);
}

int quelk_exit_temporarily(int delay_seconds, const char* reason, bool is_notice) {
    release_slot_space();
    OWNED_FILE f{fopen("quelk_temporary_exit", "w")};
    if (!f) return ERR_FOPEN;
    fprintf(f.get(), "%d\n", delay_seconds);
    if (reason) {
        fprintf(f.get(), "%s\n", one_line_message(reason).c_str());
        if (is_notice) fputs("notice\n", f.get());
    }
    bool whole = !ferror(f.get());
    whole = close_file(f) && whole;
    if (!whole) {
        // An empty or cut file would have the client restart at once, without a
        // reason: none is better.
        int saved = errno;
        unlink("quelk_temporary_exit");
        errno = saved;
        return ERR_FOPEN;
    }
    quelk_terminate(0);
}

void quelk_fail_temporary_exit(const char* reason) {
    const char* why = strerror(errno);
    char text[1024];
    snprintf(text, sizeof text,
             "Can't write quelk_temporary_exit in the slot (%s); exiting with status %d "
             "without it. The temporary exit was for: %s\n",
             why, TEMPORARY_EXIT_UNWRITTEN, reason && *reason ? reason : "(no reason given)");
    runtime_log("%s", text);
    char prefix[256];
    std::string told = std::string(runtime_msg_prefix(prefix, sizeof prefix)) + " " + text;
    quelk_tell_inherited_stderr(told.c_str());
    quelk_terminate(TEMPORARY_EXIT_UNWRITTEN);
}

void quelk_terminate(int status) {
    RUNTIME_STATE& st = runtime_state();
    if (st.owns_slot && st.lock_file.locked) {
        int retval = st.lock_file.unlock(LOCKFILE_NAME);
        if (retval) {
            runtime_log("Can't unlock lockfile (%d)\n", retval);
            perror("file unlock failed");
        }
    }
    release_slot_space();
    diag_mark_finished();
    fflush(nullptr);
    set_signal_exit_code(status);
    exit(status);
}
