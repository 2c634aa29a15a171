#include "outcome.h"

#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client_options.h"
#include "slot.h"

namespace quelk_client {

bool parse_outcome_file(const std::string& text, int& number, std::string& message, bool& notice) {
    std::string lines[3];
    std::size_t start = 0;
    for (auto& line : lines) {
        if (start >= text.size()) break;
        auto nl = text.find('\n', start);
        line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    message = lines[1];
    notice = lines[2] == "notice";
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(lines[0].c_str(), &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\r')) ++end;
    if (lines[0].empty() || errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        number = 0;
        return false;
    }
    number = static_cast<int>(v);
    return true;
}

JOB_OUTCOME read_outcome(const std::string& slot_dir, int wait_status, bool timed_out) {
    JOB_OUTCOME o;
    o.exited = WIFEXITED(wait_status);
    o.exit_status = o.exited ? WEXITSTATUS(wait_status) : 0;
    o.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    std::string text;
    if (read_regular_file(slot_dir + "/quelk_finish_called", text, 65536)) {
        o.kind = OUTCOME_KIND::finished;
        if (!parse_outcome_file(text, o.finish_status, o.message, o.notice)) {
            o.finish_file_bad = true;
            o.finish_status = o.exit_status;
        }
    } else if (read_regular_file(slot_dir + "/quelk_temporary_exit", text, 65536)) {
        o.kind = OUTCOME_KIND::temporary_exit;
        parse_outcome_file(text, o.delay, o.message, o.notice);
    }
    if (timed_out) o.kind = OUTCOME_KIND::timeout;
    return o;
}

int outcome_exit_code(const JOB_OUTCOME& o) {
    switch (o.kind) {
        case OUTCOME_KIND::finished:
            return o.finish_status == 0 ? EXIT_FINISHED_OK : EXIT_FINISHED_ERROR;
        case OUTCOME_KIND::temporary_exit:
            return EXIT_TEMPORARY;
        case OUTCOME_KIND::timeout:
            return EXIT_TIMEOUT;
        case OUTCOME_KIND::no_outcome:
            break;
    }
    return EXIT_NO_OUTCOME;
}

const char* outcome_name(OUTCOME_KIND kind) {
    switch (kind) {
        case OUTCOME_KIND::finished:
            return "finished";
        case OUTCOME_KIND::temporary_exit:
            return "temporary_exit";
        case OUTCOME_KIND::timeout:
            return "timeout";
        case OUTCOME_KIND::no_outcome:
            break;
    }
    return "no_outcome";
}

std::string describe_outcome(const JOB_OUTCOME& o) {
    std::string how = o.exited
                          ? "exit status " + std::to_string(o.exit_status)
                          : "signal " + std::to_string(o.signal) + " (" + strsignal(o.signal) + ")";
    std::string text;
    switch (o.kind) {
        case OUTCOME_KIND::finished:
            text = "Job finished with status " + std::to_string(o.finish_status);
            if (o.finish_file_bad)
                text += " (quelk_finish_called unreadable; from the exit status)";
            else if (!o.exited || o.exit_status != (o.finish_status & 0xff))
                text += " (process ended with " + how + ")";
            text += ".";
            break;
        case OUTCOME_KIND::temporary_exit:
            text = "Job exited temporarily; it may be restarted after " + std::to_string(o.delay) +
                   " s.";
            if (!o.exited || o.exit_status != 0) text += " (process ended with " + how + ")";
            break;
        case OUTCOME_KIND::timeout:
            text = "Job killed after the --timeout; it ended with " + how + ".";
            break;
        case OUTCOME_KIND::no_outcome:
            text = "Job ended with " + how + " without quelk_finish_called or quelk_temporary_exit";
            if (o.exited && o.exit_status == 193) text += " (it crashed: see stderr.txt)";
            text += ".";
            break;
    }
    if (!o.message.empty())
        text += std::string(o.kind == OUTCOME_KIND::temporary_exit ? " Reason: " : " Message: ") +
                o.message + (o.notice ? " (notice)" : "");
    return text;
}

}  // namespace quelk_client
