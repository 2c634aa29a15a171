// Helpers for the runtime's tests: a scratch slot directory, captured
// standard error, a stand-in client segment, and running code in a child.
#pragma once

#include <functional>
#include <string>

#include "runtime/runtime_state.h"
#include "support/stderr_capture_test_util.h"
#include "support/test_clock_test_util.h"

// A fresh directory that is the current directory while the object lives.
class ScratchSlot {
  public:
    ScratchSlot();
    ~ScratchSlot();
    const std::string& path() const { return dir_; }

  private:
    std::string dir_;
    std::string old_cwd_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Standard error goes to a file while the object lives; text() reads it.
using StderrCapture = STDERR_CAPTURE;

// An init_data.xml with the given extra elements (inside app_init_data).
void write_init_data(const std::string& extra);

// The record as an init data document that parse_init_data_file reads back:
// every field of the record's table, the sections left out. 0 or -105 when
// the stream failed. (The client stand-in writes its documents from its own
// field lists, so it can also write what this record cannot hold.)
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);

// The client's side of a mapped segment ("quelk_mmap_file" in the current
// directory), created before the runtime attaches.
struct FakeClient {
    CLIENT_SHM* shm = nullptr;
    FakeClient();
    ~FakeClient();
    bool send(SHM_CHANNEL& ch, const char* text) { return put_msg(&ch, text); }
    // The waiting message, or "" when the channel is empty.
    std::string take(SHM_CHANNEL& ch);
};

// The runtime's own init data, for a test to preset what the runtime hands
// its users (quelk_copy_init_data, quelk_init_data) as if it had been loaded.
inline APP_INIT_DATA& init_data_for_test() { return runtime_state().init_data; }

// Runtime state as at load, diagnostics marked set up without redirecting
// standard error, and no real waits.
void reset_runtime();

// Set up the runtime in the current directory as the main routine does,
// without starting the timer thread.
int setup_runtime(int owns_slot = 0, int watch_heartbeat = 1, int obey_control_msgs = 1);

void ticks(int n);

struct ChildResult {
    bool exited = false;  // normal exit
    int status = -1;      // exit status, or the signal when !exited
    std::string err;      // what the child wrote on standard error
};
// Runs fn in a forked child whose standard error goes to a file; fn may end
// the process itself, else the child exits with 0.
ChildResult run_in_child(const std::function<void()>& fn);
