#include "support/child_group.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<pid_t> running_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

}  // namespace

void set_running_child_group(pid_t group) { running_group.store(group); }

void signal_running_child_group(int sig) {
    pid_t group = running_group.load();
    // kill(0) or kill(-1) would reach our own group or every process.
    if (group > 1) kill(-group, sig);
}
