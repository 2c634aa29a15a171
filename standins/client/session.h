// One quelk-client session: the slot, the segment and the job's runs.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "client_options.h"
#include "event_log.h"
#include "init_data_writer.h"
#include "outcome.h"
#include "progress.h"
#include "segment.h"
#include "slot_record.h"

namespace quelk_client {

class TERMINAL_KEYS;

class CLIENT_SESSION {
  public:
    explicit CLIENT_SESSION(CLIENT_OPTIONS options);
    ~CLIENT_SESSION();
    CLIENT_SESSION(const CLIENT_SESSION&) = delete;
    CLIENT_SESSION& operator=(const CLIENT_SESSION&) = delete;

    // Runs the job to its end (with restarts when asked); the exit status.
    int run();

  private:
    std::string setup();
    std::string check_first();
    void echo_job_log();
    std::string claim_slot();
    std::string build_init_settings();
    std::string write_init();
    bool run_job(JOB_OUTCOME& outcome);
    void report_outcome(const JOB_OUTCOME& outcome, int run_number);
    bool wait_before_restart(double seconds);
    // `resumable`: the slot can go on with its job, so the hint to resume it holds.
    void report_left_machines(bool resumable = true);
    void start_record();
    void save_record();

    void tick(double now);
    void run_schedule(double now);
    void run_actions(const std::vector<ACTION>& actions, double now);
    void send_pending(double now);
    void drain_job_channels();
    void handle_status(const std::string& text);
    void handle_trickle_notice(const std::string& text);
    void handle_graphics(const std::string& text);
    void collect_trickle_up();
    void answer_upload_requests();
    void answer_upload(const std::string& name);
    void queue_trickle_in(const std::string& text);
    void read_input(double now);
    void handle_interrupts();
    void kill_job(int signal);
    void check_timeout(double now);
    std::string heartbeat_text() const;
    void message(const std::string& text);

    CLIENT_OPTIONS o_;
    EVENT_LOG log_;
    DISPLAY display_;
    CLIENT_SEGMENT segment_;
    INIT_DATA_SETTINGS init_;
    TERMINAL_KEYS* keys_ = nullptr;

    double session_start_ = 0;
    double first_start_ = -1;  // the schedule counts from here
    std::vector<bool> schedule_done_;
    pid_t job_pid_ = -1;
    int slot_lock_fd_ = -1;
    int client_pid_ = 0;
    int shm_key_ = 0;
    int interrupts_seen_ = 0;
    bool stop_requested_ = false;  // no restart after an interrupt
    bool timed_out_ = false;
    double quit_deadline_ = 0;  // after a timeout's quit request: when to kill
    RUN_MARK run_mark_;
    long long job_log_shown_ = 0;  // --verbose: bytes of stderr.txt already shown
    bool quit_asked_ = false;
    bool abort_asked_ = false;
    bool killed_ = false;
    bool stdin_open_ = true;
    std::string stdin_buffer_;

    bool heartbeat_on_ = true;
    bool network_suspended_ = false;
    double next_heartbeat_ = 0;
    std::deque<std::string> control_queue_;
    std::deque<std::string> heartbeat_queue_;
    std::deque<std::string> trickle_in_queue_;
    bool held_ = false;
    bool suspended_ = false;

    PROGRESS_STATE progress_;
    SLOT_RECORD record_;
    bool slot_claimed_ = false;  // the slot's lock is ours
    bool record_failed_ = false;
    double record_saved_ = 0;  // monotonic seconds of the last save while the job runs
    double last_loop_ = 0;
    int trickles_collected_ = 0;
    std::vector<std::string> failed_uploads_;  // this run's, for its outcome

    // Carried into the next run's init data after a temporary exit.
    double starting_elapsed_ = 0;
    double wu_cpu_time_ = 0;
    double checkpoint_cpu_ = 0;
    double elapsed_at_checkpoint_ = 0;
};

}  // namespace quelk_client
