// Standard error into "stderr.txt", the fatal-signal handler with its stack
// trace, and the time prefix of the runtime's messages.
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/owned.h"

namespace {

std::atomic<bool> diag_initialised{false};
std::atomic<int> diag_flags{0};
std::atomic<int> signal_exit_status{193};
// The standard error we were started with, once "stderr.txt" took its place.
std::atomic<int> inherited_stderr{-1};

constexpr int MAX_FRAMES = 64;

void write_text_to(int fd, const char* s) {
    ssize_t ignored = write(fd, s, strlen(s));
    (void)ignored;
}

void write_text(const char* s) { write_text_to(STDERR_FILENO, s); }

// Decimal text of n into buf (at least 12 bytes), without printf.
const char* decimal(int n, char* buf) {
    char tmp[12];
    int i = 0;
    // Negating in unsigned arithmetic keeps INT_MIN defined: it becomes 2147483648, whose ten
    // digits plus sign and terminator fill exactly 12 bytes.
    unsigned int u = n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
    // Digits come out lowest first and are copied back in reverse: -45 gives '5', '4' in tmp, then
    // "-45". Testing at the end lets 0 produce one digit.
    do {
        tmp[i++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int j = 0;
    if (n < 0) buf[j++] = '-';
    while (i) buf[j++] = tmp[--i];
    buf[j] = 0;
    return buf;
}

}  // namespace

void diag_mark_finished() { diag_initialised = false; }

void quelk_tell_inherited_stderr(const char* text) {
    int fd = inherited_stderr.load();
    if (fd >= 0) write_text_to(fd, text);
}

void set_signal_exit_code(int status) { signal_exit_status = status; }

int quelk_diag_setup(int flags) {
    if (diag_initialised.exchange(true)) return ERR_INVALID_PARAM;
    diag_flags = flags;
    if (flags & DIAG_STDERR_APPEND) {
        // A slot that cannot be written (read-only, full, not ours) keeps the
        // inherited standard error, so that the reason reaches someone.
        OWNED_FD fd{open("stderr.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
        if (!fd) {
            fprintf(stderr, "Can't open stderr.txt in the slot (%s); logging here instead\n",
                    strerror(errno));
            hook_fatal_signals();
            return ERR_FOPEN;
        }
        fflush(stderr);
        inherited_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(fd.get(), STDERR_FILENO);
        setbuf(stderr, nullptr);
    }
    hook_fatal_signals();
    return 0;
}

int hook_fatal_signals() {
    // backtrace() loads its unwinder on first use; do that now rather than
    // inside the handler of a process that may be corrupt.
    void* frames[1];
    backtrace(frames, 1);
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0) continue;
        // A signal ignored beforehand stays ignored. sa_handler may share storage with
        // sa_sigaction, so it is meaningful only when SA_SIGINFO is off.
        if (sa.sa_handler == SIG_IGN && !(sa.sa_flags & SA_SIGINFO)) continue;
        sa.sa_flags &= ~SA_SIGINFO;  // the handler takes the signal number only
        sa.sa_handler = quelk_catch_signal;
        sigaction(sig, &sa, nullptr);
    }
    return 0;
}

// Only async-signal-safe calls from here on: the process may be corrupt.
extern "C" void quelk_catch_signal(int signal) {
    char num[16];
    switch (signal) {
        case SIGHUP:
            write_text("SIGHUP: terminal line hangup\n");
            return;
        case SIGINT:
            write_text("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_text("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_text("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_text("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_text("SIGSEGV: segmentation violation\n");
            break;
        case SIGPIPE:
            write_text("SIGPIPE: write on a pipe with no reader\n");
            // Returning lets the interrupted write fail with EPIPE, so the caller handles it as an
            // ordinary error.
            return;
        case SIGSYS:
            write_text("SIGSYS: system call given invalid argument\n");
            break;
        default:
            write_text("unknown signal ");
            write_text(decimal(signal, num));
            write_text("\n");
            break;
    }
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    write_text("Stack trace (");
    write_text(decimal(n, num));
    write_text(" frames):\n");
    // Writes straight to the descriptor; backtrace_symbols would call malloc, which can deadlock
    // if the signal arrived inside the allocator.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    write_text("\nExiting...\n");
    // _exit skips atexit handlers and stdio flushing, neither of which may run in a signal
    // handler.
    _exit(signal_exit_status.load());
}

char* runtime_msg_prefix(char* buf, std::size_t len) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        snprintf(buf, len, "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        snprintf(buf, len, "localtime() failed");
        return buf;
    }
    char stamp[64];
    if (!strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm)) {
        snprintf(buf, len, "strftime() failed");
        return buf;
    }
    // Gives for example "14:05:09 (4321):" with no trailing space; snprintf cuts it to len if buf
    // is smaller.
    if (snprintf(buf, len, "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
        snprintf(buf, len, "sprintf() failed");
    }
    return buf;
}
