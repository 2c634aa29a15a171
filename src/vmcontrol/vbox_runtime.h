// The controller's one way into the client runtime, given to it at
// construction: the init data (user home, sandbox flag, host features), the
// slot number of its log lines, and the client's status flags that keep a
// machine from being started. The real one calls the runtime's own interface.
#pragma once

struct APP_INIT_DATA;

class VBOX_RUNTIME {
  public:
    virtual ~VBOX_RUNTIME() = default;
    // A copy of the client's init data as the runtime holds it now.
    virtual void copy_init_data(APP_INIT_DATA& aid) = 0;
    virtual int slot() = 0;
    // The client went silent or asked the job to quit (read live: the timer
    // thread sets these).
    virtual bool client_stopping() = 0;
};

// The process-wide runtime (quelk_copy_init_data_p, RUNTIME_STATUS); never
// destroyed.
VBOX_RUNTIME& process_vbox_runtime();
