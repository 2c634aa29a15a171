#include "driver/shutdown_signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "support/child_group.h"

namespace {

std::atomic<int> first_signal{0};

void write_text(const char* s) {
    ssize_t ignored = write(STDERR_FILENO, s, strlen(s));
    (void)ignored;
}

// Only async-signal-safe calls: the main thread may be anywhere.
extern "C" void on_shutdown_signal(int sig) {
    int expected = 0;
    if (first_signal.compare_exchange_strong(expected, sig)) return;
    if (expected != sig) return;  // another kind: the first one is being handled
    write_text(shutdown_signal_name(sig));
    write_text(" received again: exiting at once, the machine stays registered.\n");
    // A VBoxManage call runs in its own group and would outlive us with
    // nobody to hold it to its time limit; it gets the same signal.
    signal_running_child_group(sig);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    // Ended by the signal itself, as without a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

void hook_shutdown_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_shutdown_signal;
        sigemptyset(&sa.sa_mask);
        // The waits go on to their deadlines after the interruption.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

int pending_shutdown_signal() { return first_signal.load(); }

const char* shutdown_signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

void reset_shutdown_signal_for_test() { first_signal = 0; }
