// Signals: Ctrl-C asks first and kills second, SIGTERM and SIGHUP kill, a timeout quits then kills.
#include <sys/types.h>

#include <csignal>
#include <string>

#include "session.h"
#include "session_internal.h"

namespace quelk_client {

namespace {

void on_interrupt(int) { interrupt_count = interrupt_count + 1; }
void on_terminate(int) { terminate_requested = 1; }

}  // namespace

volatile sig_atomic_t interrupt_count = 0;
volatile sig_atomic_t terminate_requested = 0;

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_terminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

void CLIENT_SESSION::handle_interrupts() {
    if (terminate_requested) {
        terminate_requested = 0;
        stop_requested_ = true;
        log_.add("terminate");
        kill_job(SIGKILL);
    }
    while (interrupts_seen_ < interrupt_count) {
        ++interrupts_seen_;
        stop_requested_ = true;
        if (interrupts_seen_ == 1) {
            log_.add("interrupt", {{"action", "quit"}});
            message("interrupted: asking the job to quit (interrupt again to kill it)");
            control_queue_.push_back("<quit/>");
        } else {
            log_.add("interrupt", {{"action", "kill"}});
            message("interrupted again: killing the job");
            kill_job(SIGKILL);
        }
    }
}

// A timeout first asks the job to quit, so that it leaves its machine saved or
// powered off; only a job that has not ended after the grace period is killed.
void CLIENT_SESSION::check_timeout(double now) {
    if (o_.timeout <= 0) return;
    if (!timed_out_ && now - session_start_ >= o_.timeout) {
        timed_out_ = true;
        stop_requested_ = true;
        quit_deadline_ = now + o_.grace;
        log_.add("timeout", {{"action", "quit"}});
        message("timeout: asking the job to quit (killing it in " +
                std::to_string(static_cast<int>(o_.grace)) + " s if it has not ended)");
        control_queue_.push_back("<quit/>");
    } else if (timed_out_ && !killed_ && now >= quit_deadline_) {
        log_.add("timeout", {{"action", "kill"}});
        message("timeout: the job did not quit in time; killing it");
        kill_job(SIGKILL);
    }
}

void CLIENT_SESSION::kill_job(int signal) {
    // Never a pid <= 0: that would reach our own group or every process.
    if (job_pid_ <= 0) return;
    if (signal == SIGKILL) killed_ = true;
    kill(job_pid_, signal);
    if (signal == SIGKILL) kill(-job_pid_, SIGKILL);  // its children too
}

}  // namespace quelk_client
