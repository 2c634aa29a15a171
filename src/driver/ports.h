// The driver's two seams: the client runtime (status flags, reports, the
// ways of ending the process) and the clock (support/timeutil.h). The real
// ones forward to the quelk_* calls and to the system clock; tests put doubles
// in their place so that a supervision pass or the start-up runs without
// waiting and without ending the test process.
#pragma once

#include <cstdlib>
#include <string>

#include "support/timeutil.h"

struct APP_INIT_DATA;

class RUNTIME_PORT {
  public:
    virtual ~RUNTIME_PORT() = default;

    // RUNTIME_STATUS flags, read live.
    virtual bool no_heartbeat() = 0;
    virtual bool quit_request() = 0;
    virtual bool abort_request() = 0;
    virtual bool suspended() = 0;
    virtual bool reread_app_info() = 0;
    virtual void set_reread_app_info(bool on) = 0;
    virtual bool network_suspended() = 0;

    virtual bool standalone() = 0;
    virtual int load_init_data() = 0;
    virtual void copy_init_data(APP_INIT_DATA& aid) = 0;
    // The job description's file: "vbox_job.xml", or where that soft-link
    // file points.
    virtual std::string job_file() = 0;

    virtual int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, double bytes_sent, double bytes_received) = 0;
    virtual int report_progress(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done) = 0;
    virtual bool checkpoint_due() = 0;
    virtual void checkpoint_done() = 0;
    virtual void save_graphics_status(double cpu_time, double elapsed_time,
                                      double fraction_done) = 0;

    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    virtual int upload_file(const std::string& name) = 0;
    virtual int upload_result(const std::string& name) = 0;
    virtual void announce_web_graphics(const char* url) = 0;
    virtual void announce_remote_desktop(const char* addr) = 0;

    // The ends of the job; none of them returns.
    [[noreturn]] void finish(int status) {
        do_finish_with_message(status, nullptr, false);
        std::abort();
    }
    [[noreturn]] void finish_with_message(int status, const char* message, bool is_notice) {
        do_finish_with_message(status, message, is_notice);
        std::abort();
    }
    [[noreturn]] void exit_temporarily(int delay, const char* reason, bool is_notice) {
        do_exit_temporarily(delay, reason, is_notice);
        std::abort();
    }

  protected:
    // Overriders end the process (or, in tests, throw); they never return.
    virtual void do_finish_with_message(int status, const char* message, bool is_notice) = 0;
    virtual void do_exit_temporarily(int delay, const char* reason, bool is_notice) = 0;
};

// The process-wide runtime of runtime/quelk_api.h.
class QUELK_RUNTIME final : public RUNTIME_PORT {
  public:
    bool no_heartbeat() override;
    bool quit_request() override;
    bool abort_request() override;
    bool suspended() override;
    bool reread_app_info() override;
    void set_reread_app_info(bool on) override;
    bool network_suspended() override;
    bool standalone() override;
    int load_init_data() override;
    void copy_init_data(APP_INIT_DATA& aid) override;
    std::string job_file() override;
    int report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                      double fraction_done, double bytes_sent, double bytes_received) override;
    int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) override;
    bool checkpoint_due() override;
    void checkpoint_done() override;
    void save_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override;
    int send_trickle_up(const char* variety, const char* text) override;
    int upload_file(const std::string& name) override;
    int upload_result(const std::string& name) override;
    void announce_web_graphics(const char* url) override;
    void announce_remote_desktop(const char* addr) override;

  protected:
    void do_finish_with_message(int status, const char* message, bool is_notice) override;
    // When even the temporary-exit file cannot be written the process still
    // ends, with status 0 as a temporary exit would.
    void do_exit_temporarily(int delay, const char* reason, bool is_notice) override;
};
