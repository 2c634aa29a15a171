#include "outcome.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "client_options.h"
#include "slot.h"
#include "status_text.h"

namespace quelk_client {

bool parse_outcome_file(const std::string& text, int& number, std::string& message, bool& notice) {
    std::string lines[3];
    std::size_t start = 0;
    for (auto& line : lines) {
        // Lines the file does not have stay empty, so a bare number gives an empty message and no
        // notice.
        if (start >= text.size()) break;
        auto nl = text.find('\n', start);
        line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Message and notice are set before the number is judged, so they reach the caller even when
    // the result is false.
    message = lines[1];
    notice = lines[2] == "notice";
    char* end = nullptr;
    // strtol reports overflow through errno but does not reset it on success, so it is cleared
    // first.
    errno = 0;
    long v = std::strtol(lines[0].c_str(), &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\r')) ++end;
    // Only spaces or carriage returns may follow the digits, and the value must fit an int before
    // the cast below: "12x" and "3000000000" both give 0 and false.
    if (lines[0].empty() || errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        number = 0;
        return false;
    }
    number = static_cast<int>(v);
    return true;
}

namespace {

// "2026-01-02 10:00:00 (123): text" -> "text".
std::string without_stamp(const std::string& line) {
    // Only a line starting with a digit is taken as stamped, so a plain message that happens to
    // contain "): " is kept whole.
    if (line.empty() || line[0] < '0' || line[0] > '9') return line;
    auto mark = line.find("): ");
    return mark == std::string::npos ? line : line.substr(mark + 3);
}

// Refusals of one trigger or upload file: logged as errors, yet the job goes on.
bool harmless_error(const std::string& line) {
    for (const char* start :
         {"ERROR: Refusing ", "ERROR: trickle trigger file ",
          "ERROR: can't read trickle trigger file ", "ERROR: intermediate file "})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

// What VirtualBox said went wrong; its "Details:" and "Context:" lines only say where.
bool vbox_cause(const std::string& line) {
    const std::string mark = "VBoxManage: error: ";
    return line.rfind(mark, 0) == 0 && line.compare(mark.size(), 8, "Details:") != 0 &&
           line.compare(mark.size(), 8, "Context:") != 0;
}

}  // namespace

std::string choose_first_error(const std::vector<std::string>& raw_lines) {
    std::string harmless, cause, any;
    for (std::size_t i = 0; i < raw_lines.size(); ++i) {
        std::string line = without_stamp(raw_lines[i]);
        bool ours = line.size() != raw_lines[i].size();
        if (ours && (line.rfind("Error in ", 0) == 0 ||
                     (line.rfind("ERROR: ", 0) == 0 && !harmless_error(line)))) {
            // The command's output follows, up to our next line: its cause says why.
            for (std::size_t j = i + 1; j < raw_lines.size(); ++j) {
                if (without_stamp(raw_lines[j]).size() != raw_lines[j].size()) break;
                if (vbox_cause(raw_lines[j])) return raw_lines[j] + " (" + line + ")";
            }
            return line;
        }
        if (ours && harmless.empty() && harmless_error(line)) harmless = line;
        if (!ours && cause.empty() && vbox_cause(line)) cause = line;
        if (any.empty() && line.find("ERROR") != std::string::npos) any = line;
    }
    return !cause.empty() ? cause : !harmless.empty() ? harmless : any;
}

namespace {

void read_job_log(const std::string& slot_dir, long long offset, JOB_OUTCOME& o) {
    std::string text;
    if (!read_regular_file(slot_dir + "/stderr.txt", text, 64 << 20)) return;
    if (offset > 0 && static_cast<std::size_t>(offset) <= text.size())
        text.erase(0, static_cast<std::size_t>(offset));
    std::vector<std::string> lines = split_lines(text);
    o.first_error = choose_first_error(lines);
    for (const auto& raw : lines) {
        std::string line = without_stamp(raw);
        if (line.rfind("VM Completion File Detected.", 0) == 0) o.completion_seen = true;
        for (const char* mark : {"VM Completion Message: ", "VM Temporary Exit Message: "})
            if (line.rfind(mark, 0) == 0 && line.size() > std::strlen(mark) + 1)
                o.logged_message =
                    line.substr(std::strlen(mark), line.size() - std::strlen(mark) - 1);
        if (line.rfind("Virtual machine exited.", 0) == 0) o.machine_exited = true;
        if (line.rfind("VM Premature Shutdown Detected.", 0) == 0) o.premature = true;
    }
}

// The guest's own end as the machine's log tells it (the VirtualBox stand-in
// logs it; a real guest's log may not).
void read_machine_log(const std::string& slot_dir, long long started, JOB_OUTCOME& o) {
    std::string path = slot_dir + "/VBox.log";
    struct stat st {};
    // A log last written before the run started belongs to an earlier run and is left out.
    if (stat(path.c_str(), &st) != 0 || st.st_mtime < started) return;
    std::string text;
    if (!read_regular_file(path, text, 64 << 20)) return;
    for (const auto& line : split_lines(text)) {
        // Each match overwrites guest_end, so the last one in the log counts. "Guest program
        // exited with status 3" is stored as "exited with status 3"; describe_outcome puts its own
        // words in front.
        for (const char* key :
             {"Guest program exited with status ", "Guest program terminated by "}) {
            auto at = line.find(key);
            if (at != std::string::npos)
                o.guest_end = line.substr(at + std::strlen("Guest program "));
        }
    }
}

}  // namespace

RUN_MARK mark_run_start(const std::string& slot_dir) {
    RUN_MARK mark;
    struct stat st {};
    // Without a stderr.txt the offset stays 0, and all of a file made later counts as this run's.
    if (stat((slot_dir + "/stderr.txt").c_str(), &st) == 0) mark.stderr_offset = st.st_size;
    // File times are compared in whole seconds, so one second of slack is given: a mark taken at
    // 1000 stores 999, and a log stamped 999 still counts.
    mark.started = static_cast<long long>(time(nullptr)) - 1;
    return mark;
}

JOB_OUTCOME read_outcome(const std::string& slot_dir, int wait_status, bool timed_out,
                         const RUN_MARK& mark) {
    JOB_OUTCOME o;
    o.slot_dir = slot_dir;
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
    read_job_log(slot_dir, mark.stderr_offset, o);
    read_machine_log(slot_dir, mark.started, o);
    return o;
}

int outcome_exit_code(const JOB_OUTCOME& o) {
    switch (o.kind) {
        case OUTCOME_KIND::finished:
            // The job's own status is folded into two codes; its value appears only in the
            // description.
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

namespace {

std::string process_end(const JOB_OUTCOME& o) {
    if (o.exited) return "exit status " + status_with_meaning(o.exit_status);
    return "signal " + std::to_string(o.signal) + " (" + strsignal(o.signal) + ")";
}

std::string finished_text(const JOB_OUTCOME& o) {
    std::string text = "Job finished with status " + status_with_meaning(o.finish_status);
    // 194 counts as the client's abort only when abort_asked is set; otherwise the premature test
    // still applies.
    if (o.finish_status == 194 && o.abort_asked)
        text += "; the client aborted it";
    else if (o.finish_status != 0 && o.premature)
        text += "; its machine stopped before the job was done";
    // A process's exit status carries only the low 8 bits, so the finish status is masked before
    // comparing: 1000 matches an exit of 232, and -1 one of 255.
    if (o.finish_file_bad)
        text += " (quelk_finish_called unreadable; from the exit status)";
    else if (!o.exited || o.exit_status != (o.finish_status & 0xff))
        text += " (the process ended with " + process_end(o) + ")";
    text += ".";
    if (o.finish_status == 0 && o.machine_exited && !o.completion_seen)
        text +=
            "\nNote: the guest wrote no completion file; its machine powered itself off, which "
            "vmtender counts as success.";
    return text;
}

std::string temporary_text(const JOB_OUTCOME& o) {
    std::string text;
    if (o.quit_asked && o.message.empty())
        text =
            "Job quit as asked: its machine was saved or powered off and stays registered, so "
            "the next run goes on from the last checkpoint" +
            std::string(o.restart_follows ? "."
                        : o.slot_dir.empty()
                            ? " (run the same command again)."
                            : " (go on with it: quelk-client resume " + o.slot_dir + ").");
    else
        text = "Job exited temporarily; the client would restart it after " +
               std::to_string(o.delay) + " s.";
    if (!o.exited || o.exit_status != 0)
        text += " (The process ended with " + process_end(o) + ".)";
    return text;
}

std::string no_outcome_text(const JOB_OUTCOME& o) {
    if (o.exited && o.exit_status == 197)
        return "Job not started: " + explain_status(197) + " (exit status 197).";
    std::string text = "Job ended with " + process_end(o) +
                       " without writing quelk_finish_called or quelk_temporary_exit";
    if (o.killed) text += " (the client killed it)";
    return text + ".";
}

}  // namespace

std::string describe_outcome(const JOB_OUTCOME& o) {
    std::string text;
    switch (o.kind) {
        case OUTCOME_KIND::finished:
            text = finished_text(o);
            break;
        case OUTCOME_KIND::temporary_exit:
            text = temporary_text(o);
            break;
        case OUTCOME_KIND::timeout:
            text = std::string("Job stopped at the --timeout: asked to quit") +
                   (o.killed ? ", then killed when it had not ended" : "") + "; it ended with " +
                   process_end(o) + ".";
            break;
        case OUTCOME_KIND::no_outcome:
            text = no_outcome_text(o);
            break;
    }
    if (!o.message.empty())
        text += std::string(o.kind == OUTCOME_KIND::temporary_exit ? "\nReason: " : "\nMessage: ") +
                o.message + (o.notice ? " (notice)" : "");
    // Without the notice flag the message reaches no file of ours; vmtender logs it.
    if (o.message.empty() && !o.logged_message.empty())
        text += std::string(o.kind == OUTCOME_KIND::temporary_exit ? "\nReason" : "\nMessage") +
                " (not a notice, from stderr.txt): " + o.logged_message;
    if (!o.guest_end.empty()) text += "\nThe guest program " + o.guest_end + " (machine log).";
    bool clean = o.kind == OUTCOME_KIND::finished && o.finish_status == 0;
    if (!clean && !o.first_error.empty()) text += "\nFirst error in stderr.txt: " + o.first_error;
    return text;
}

}  // namespace quelk_client
