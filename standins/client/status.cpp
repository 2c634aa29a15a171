// quelk-client status [SLOT...]: where the jobs of slots stand, from their records,
// their processes, VirtualBox and their logs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "client_options.h"
#include "commands.h"
#include "json_text.h"
#include "machines.h"
#include "progress.h"
#include "slot.h"
#include "slot_record.h"

namespace quelk_client {

namespace {

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means it exists but
// belongs to another user. The test for a positive pid must come first: 0 stands for "none" in a
// record, while kill would take it as the caller's own process group and succeed.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The last line of the job's log, read from its end only.
std::string last_log_line(const std::string& slot) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOFOLLOW
    // refuses a symbolic link. Whatever else was opened is sorted out by the regular-file test
    // below.
    int fd = open((slot + "/stderr.txt").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Only the last 8192 bytes are read: a log of 10000 bytes is read from offset 1808, a
        // shorter one from 0. A last line longer than that window loses its beginning.
        off_t from = std::max<off_t>(0, st.st_size - 8192);
        text.resize(static_cast<std::size_t>(st.st_size - from));
        ssize_t n = pread(fd, text.data(), text.size(), from);
        // The file may have shrunk since fstat, or the read may fail, so the text is cut to what
        // really arrived; a failure gives an empty line.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// The stored record next to what was found out just now, so that both output forms work from the
// same findings.
struct SLOT_STATUS {
    std::string slot;
    SLOT_RECORD record;
    bool client_alive = false;
    bool job_alive = false;
    std::vector<MACHINE> machines;
    std::string last_line;
    bool finished = false;  // the slot holds quelk_finish_called
};

SLOT_STATUS slot_status(const std::string& slot, const SLOT_RECORD& record) {
    SLOT_STATUS s;
    s.slot = slot;
    s.record = record;
    // A process number can be given to another process later, so a record that says "ended"
    // outweighs a live pid. For the same reason the job's pid is believed only while the client
    // counts as alive.
    s.client_alive = process_alive(record.client_pid) && record.state != "ended";
    s.job_alive = process_alive(record.job_pid) && s.client_alive;
    s.machines = slot_machines(slot);
    s.last_line = last_log_line(slot);
    struct stat st {};
    // Any entry of that name counts, even a dangling symbolic link, because lstat does not follow
    // it.
    s.finished = lstat((slot + "/quelk_finish_called").c_str(), &st) == 0;
    return s;
}

// Three cases: a live client gives its pid and the job program's condition; a dead client with a
// state other than "ended" is reported as gone; an ended one just says so. For example, state
// "running" with a dead client and no finish file reads "running, but its quelk-client is gone; go
// on with it: ..." and names the resume command.
std::string state_text(const SLOT_STATUS& s) {
    const SLOT_RECORD& r = s.record;
    if (s.client_alive)
        return r.state + ", quelk-client " + std::to_string(r.client_pid) + " alive; " +
               (r.job_pid > 0 ? "job program " + std::to_string(r.job_pid) +
                                    (s.job_alive ? " alive" : " gone")
                              : "no job program yet");
    std::string text = r.state == "ended" ? "ended" : r.state + ", but its quelk-client is gone";
    if (r.exit_code >= 0) text += " (quelk-client exit status " + std::to_string(r.exit_code) + ")";
    // A finished job gets no resume hint. Otherwise the hint appears while a machine is still
    // registered or the session did not end properly; an ended session without machines gets
    // neither text.
    if (s.finished)
        text += "; the job has finished";
    else if (!s.machines.empty() || r.state != "ended")
        text += "; go on with it: quelk-client resume " + s.slot;
    return text;
}

void print_status(const SLOT_STATUS& s) {
    const SLOT_RECORD& r = s.record;
    std::printf("slot %s\n", s.slot.c_str());
    std::printf("  job         %s (result %s)\n", r.job_dir.c_str(), r.result_name.c_str());
    std::printf("  state       %s\n", state_text(s).c_str());
    if (s.machines.empty()) std::printf("  machine     none registered\n");
    for (const auto& m : s.machines)
        std::printf("  machine     %s, %s\n", m.name.c_str(), m.state.c_str());
    char percent[32];
    // The fraction runs from 0 to 1, so 0.256 prints as 25.6%. The text is used only when
    // have_fraction is set.
    std::snprintf(percent, sizeof percent, "%.1f%%", r.fraction * 100);
    std::string progress = r.have_fraction ? percent : "not reported yet";
    std::printf("  progress    %s  elapsed %s  cpu %s\n", progress.c_str(),
                format_duration(r.elapsed).c_str(), format_duration(r.cpu).c_str());
    if (r.checkpoint_at > 0)
        std::printf("  checkpoint  elapsed %s  cpu %s, %s ago\n",
                    format_duration(r.checkpoint_elapsed).c_str(),
                    format_duration(r.checkpoint_cpu).c_str(),
                    format_duration(static_cast<double>(time(nullptr) - r.checkpoint_at)).c_str());
    else
        std::printf("  checkpoint  none yet\n");
    if (!s.last_line.empty()) std::printf("  last log    %s\n", s.last_line.c_str());
    if (!r.outcome.empty())
        std::printf("  outcome     %s\n", r.outcome.substr(0, r.outcome.find('\n')).c_str());
}

// Values not known yet become null rather than 0 or -1, so a reader can tell "no checkpoint" from
// a checkpoint at zero seconds. The outcome is given whole here, while print_status shows its
// first line only.
nlohmann::json status_json(const SLOT_STATUS& s) {
    const SLOT_RECORD& r = s.record;
    nlohmann::json machines = nlohmann::json::array();
    for (const auto& m : s.machines) machines.push_back({{"name", m.name}, {"state", m.state}});
    return {
        {"slot", s.slot},
        {"job_dir", r.job_dir},
        {"result_name", r.result_name},
        {"state", r.state},
        {"client_pid", r.client_pid},
        {"client_alive", s.client_alive},
        {"job_pid", r.job_pid},
        {"job_alive", s.job_alive},
        {"finished", s.finished},
        {"machines", machines},
        {"fraction_done", r.have_fraction ? nlohmann::json(r.fraction) : nlohmann::json(nullptr)},
        {"elapsed", r.elapsed},
        {"cpu_time", r.cpu},
        {"checkpoint", r.checkpoint_at > 0 ? nlohmann::json{{"elapsed", r.checkpoint_elapsed},
                                                            {"cpu_time", r.checkpoint_cpu},
                                                            {"at", r.checkpoint_at}}
                                           : nlohmann::json(nullptr)},
        {"last_log_line", s.last_line},
        {"outcome", r.outcome},
        {"exit_code", r.exit_code >= 0 ? nlohmann::json(r.exit_code) : nlohmann::json(nullptr)},
    };
}

// Without names: the slots under ./slots and those of registered machines, with a record.
std::vector<std::string> known_slots() {
    // Paths under ./slots are made absolute so that a slot found there and again through its
    // machine compares equal and is dropped as a duplicate. The sort has to precede unique, which
    // removes only neighbouring repeats.
    std::vector<std::string> slots;
    if (DIR* d = opendir("slots")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                slots.push_back(absolute_path(std::string("slots/") + e->d_name));
        closedir(d);
    }
    std::vector<MACHINE> machines;
    std::string error;
    // A failure to list the machines is not reported; the slots found under ./slots are still
    // used.
    if (list_job_machines(machines, error))
        for (const auto& m : machines)
            if (!m.slot_dir().empty()) slots.push_back(m.slot_dir());
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::vector<std::string> with_record;
    for (const auto& slot : slots) {
        struct stat st {};
        // Only the presence of the record file is checked here; a damaged one stays in the list
        // and is reported when it is loaded.
        if (stat((slot + "/" + SLOT_RECORD_FILE).c_str(), &st) == 0) with_record.push_back(slot);
    }
    return with_record;
}

}  // namespace

int status_command(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> slots;
    for (const auto& a : args) {
        if (a == "--json") {
            json = true;
        } else if (a.rfind("-", 0) == 0) {
            std::fputs("quelk-client: usage: quelk-client status [--json] [SLOT...]\n", stderr);
            return EXIT_USAGE;
        } else {
            std::string slot = absolute_path(a);
            while (slot.size() > 1 && slot.back() == '/') slot.pop_back();
            slots.push_back(slot);
        }
    }
    // Has to be noted before known_slots fills the list, since the "No slots" message is meant
    // only for a call without names.
    bool named = !slots.empty();
    if (!named) slots = known_slots();
    int status = 0;
    nlohmann::json all = nlohmann::json::array();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        SLOT_RECORD record;
        std::string error;
        // One bad slot does not stop the others: it is reported on standard error, left out of the
        // output, and makes the exit status 1.
        if (!load_slot_record(slots[i], record, error)) {
            std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
            status = 1;
            continue;
        }
        SLOT_STATUS s = slot_status(slots[i], record);
        if (json) {
            all.push_back(status_json(s));
        } else {
            if (i > 0) std::puts("");
            print_status(s);
        }
    }
    if (json)
        std::puts(json_text(nlohmann::json{{"slots", all}}).c_str());
    else if (!named && slots.empty())
        std::puts(
            "No slots with a job started by quelk-client here (./slots) or among the "
            "registered machines.");
    return status;
}

}  // namespace quelk_client
