// How a run of the job ended, from its exit and the files it left in the slot.
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

enum class OUTCOME_KIND { finished, temporary_exit, no_outcome, timeout };

struct JOB_OUTCOME {
    OUTCOME_KIND kind = OUTCOME_KIND::no_outcome;
    bool exited = false;  // ended by exit (else by a signal)
    int exit_status = 0;
    int signal = 0;

    // "quelk_finish_called"
    int finish_status = 0;
    bool finish_file_bad = false;  // first line not a number: exit status used
    // "quelk_temporary_exit"
    int delay = 0;
    // Both files
    std::string message;
    std::string logged_message;  // the guest's message as stderr.txt logs it (notice or not)
    bool notice = false;

    // What the session did and what the slot's logs say about this run.
    bool restart_follows = false;  // the client restarts the job at once (--restart)
    bool quit_asked = false;       // the client asked the job to quit (keyboard, schedule, timeout)
    bool abort_asked = false;      // the client asked it to abort
    bool killed = false;           // the client killed it (second interrupt, timeout's grace over)
    std::string first_error;       // line of this run's stderr.txt, without its stamp
    bool completion_seen = false;  // "VM Completion File Detected."
    bool machine_exited = false;   // "Virtual machine exited.": the guest powered off by itself
    bool premature = false;        // "VM Premature Shutdown Detected."
    std::string guest_end;         // "exited with status 3", from the machine's log
    std::string slot_dir;          // where the run was, for the way back to it
};

// Where this run's part of the slot's logs starts.
struct RUN_MARK {
    long long stderr_offset = 0;  // size of stderr.txt when the run started
    long long started = 0;        // wall-clock seconds; older machine logs are not this run's
};
RUN_MARK mark_run_start(const std::string& slot_dir);

// Lines of a finish or temporary-exit file: a number, then an optional
// message and an optional "notice" line. False when the first line is no number.
bool parse_outcome_file(const std::string& text, int& number, std::string& message, bool& notice);

// Read the slot's files after the process ended with `wait_status`.
// The line of a run's stderr.txt that says why it failed: the cause VirtualBox gave for
// the command vmtender reports failed (with that report), else vmtender's first fatal
// error, else VirtualBox's first cause, a refused file, or any line holding "ERROR".
std::string choose_first_error(const std::vector<std::string>& lines);

JOB_OUTCOME read_outcome(const std::string& slot_dir, int wait_status, bool timed_out,
                         const RUN_MARK& mark = {});

int outcome_exit_code(const JOB_OUTCOME& outcome);
// Plain lines: how the job ended, what its status means, the first error, notes.
std::string describe_outcome(const JOB_OUTCOME& outcome);
const char* outcome_name(OUTCOME_KIND kind);

}  // namespace quelk_client
