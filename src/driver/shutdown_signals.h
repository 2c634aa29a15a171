// A host that shuts down sends SIGTERM, often SIGHUP or SIGINT first, to
// every process. Each is taken as the client's quit request at the next
// pass; a second signal of the same kind while that runs ends the process at
// once, leaving the machine registered, and is passed on to the VBoxManage
// call running then (in a process group of its own).
#pragma once

// Installs the handlers for SIGTERM, SIGINT and SIGHUP.
void hook_shutdown_signals();

// The first shutdown signal received, or 0.
int pending_shutdown_signal();

// Its name ("SIGTERM"), or "signal" for another number.
const char* shutdown_signal_name(int sig);

// Forgets a received signal; for tests in one process.
void reset_shutdown_signal_for_test();
