// How a run of the job ended, from its exit and the files it left in the slot.
#pragma once

#include <string>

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
    bool notice = false;
};

// Lines of a finish or temporary-exit file: a number, then an optional
// message and an optional "notice" line. False when the first line is no number.
bool parse_outcome_file(const std::string& text, int& number, std::string& message, bool& notice);

// Read the slot's files after the process ended with `wait_status`.
JOB_OUTCOME read_outcome(const std::string& slot_dir, int wait_status, bool timed_out);

int outcome_exit_code(const JOB_OUTCOME& outcome);
std::string describe_outcome(const JOB_OUTCOME& outcome);
const char* outcome_name(OUTCOME_KIND kind);

}  // namespace quelk_client
