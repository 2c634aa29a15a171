// The session's runs: each outcome reported, a temporary exit restarted when asked.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "clock.h"
#include "machines.h"
#include "session.h"
#include "session_internal.h"
#include "slot.h"

namespace quelk_client {

int CLIENT_SESSION::run() {
    install_signal_handlers();
    std::string error = setup();
    if (!error.empty()) {
        std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
        log_.add("setup_failed", {{"error", error}});
        // A slot refused for its state may still have the old run's machine; it can be
        // resumed only when the refusal was not about the job's own state.
        if (slot_claimed_ && slot_lock_holder(o_.slot_dir) == 0)
            report_left_machines(slot_reuse_refusal(o_.job_dir, o_.slot_dir, false).empty());
        return EXIT_SETUP;
    }
    bool want_keys = o_.keys.value_or(isatty(STDIN_FILENO) != 0 && !o_.stdin_commands);
    if (want_keys) {
        keys_ = new TERMINAL_KEYS();
        if (keys_->active())
            message(
                "keys: s suspend, r resume, q quit, a abort, p re-read preferences, "
                "n network on/off, h heartbeats on/off, k kill");
    }
    int code = EXIT_NO_OUTCOME;
    for (int run_number = 1;; ++run_number) {
        JOB_OUTCOME outcome;
        if (!run_job(outcome)) {
            code = EXIT_SETUP;
            break;
        }
        outcome.restart_follows = outcome.kind == OUTCOME_KIND::temporary_exit &&
                                  !stop_requested_ && run_number <= o_.restarts;
        report_outcome(outcome, run_number);
        code = outcome_exit_code(outcome);
        if (outcome.kind != OUTCOME_KIND::temporary_exit || stop_requested_ ||
            run_number > o_.restarts)
            break;
        double wait = std::min(static_cast<double>(std::max(outcome.delay, 0)), o_.restart_wait);
        message("restarting the job in " + std::to_string(static_cast<int>(wait + 0.5)) +
                " s (restart " + std::to_string(run_number) + " of " + std::to_string(o_.restarts) +
                ")");
        log_.add("restart",
                 {{"run", std::to_string(run_number + 1)}, {"wait", std::to_string(wait)}});
        if (!wait_before_restart(wait)) break;
    }
    delete keys_;
    keys_ = nullptr;
    record_.state = "ended";
    record_.exit_code = code;
    save_record();
    report_left_machines();
    segment_.remove();
    log_.add("segment_removed");
    log_.add("exit", {{"code", std::to_string(code)}});
    message("slot " + o_.slot_dir + " (job log: stderr.txt), collected files in " + o_.outbox_dir);
    return code;
}

bool CLIENT_SESSION::wait_before_restart(double seconds) {
    double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until) {
        if (interrupt_count > 0 || terminate_requested) return false;
        usleep(50000);
    }
    return true;
}

void CLIENT_SESSION::report_outcome(const JOB_OUTCOME& o, int run_number) {
    EVENT_FIELDS fields{{"run", std::to_string(run_number)},
                        {"kind", outcome_name(o.kind)},
                        {"exited", o.exited ? "1" : "0"},
                        {"exit_status", std::to_string(o.exit_status)},
                        {"signal", std::to_string(o.signal)}};
    if (o.kind == OUTCOME_KIND::finished) {
        fields.emplace_back("status", std::to_string(o.finish_status));
        if (o.finish_file_bad) fields.emplace_back("finish_file", "unreadable");
    }
    if (o.kind == OUTCOME_KIND::temporary_exit)
        fields.emplace_back("delay", std::to_string(o.delay));
    fields.emplace_back("message", o.message);
    fields.emplace_back("notice", o.notice ? "1" : "0");
    std::string text = describe_outcome(o);
    for (const auto& failed : failed_uploads_) text += "\nUpload failed: " + failed;
    fields.emplace_back("text", text);
    log_.add("outcome", fields);
    message(text);
    record_.outcome = text;
    // The client's record of where the job stands: its last checkpoint.
    if (checkpoint_cpu_ > 0) {
        wu_cpu_time_ = checkpoint_cpu_;
        starting_elapsed_ = elapsed_at_checkpoint_;
    }
    record_.state = "between runs";
    save_record();
}

}  // namespace quelk_client
