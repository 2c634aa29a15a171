// The process group of the child that runs now. VBoxManage children get a
// group of their own, so that a signal to ours (a terminal's Ctrl-C, a
// host's shutdown sent to the group) does not cut a snapshot short while
// we stop in order; a handler that ends the process at once passes its
// signal on to the child through this record.
#pragma once

#include <sys/types.h>

// Records the group of the child now running; 0 when none. Cleared before
// the child is collected, so that a group id that the system may hand out
// again is never signalled.
void set_running_child_group(pid_t group);

// Sends sig to the recorded group, if there is one (never to a group <= 1).
// Async-signal-safe.
void signal_running_child_group(int sig);
