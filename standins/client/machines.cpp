/*
 * Runs VirtualBox's VBoxManage command to find, describe and remove the virtual machines made for
 * jobs. Each request goes through run_vboxmanage, which collects the child's output, and the
 * machine-readable answer is parsed into a MACHINE. Machines are found either in VirtualBox's own
 * list or by the directories inside a slot, and both ways confirm a candidate by querying it by
 * name. Removal has a fixed order: power off, unregister, then close the slot's media. Nothing is
 * remembered between calls, so a MACHINE is a snapshot that may be out of date by the time it is
 * used.
 */
#include "machines.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "json_text.h"
#include "slot.h"

extern char** environ;

namespace quelk_client {

namespace {

// VBoxManage translates its texts by locale; the labels read here are English.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // LC_ALL overrides LC_MESSAGES, so it has to be dropped for the setting added below to
        // count. LANG can stay, since LC_MESSAGES outranks it.
        if (kv.rfind("LC_ALL=", 0) == 0 || kv.rfind("LANGUAGE=", 0) == 0 ||
            kv.rfind("LC_MESSAGES=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("LC_MESSAGES=C");
    return env;
}

// Builds the null-terminated array that the spawn call expects. The pointers lead into the strings
// themselves, so texts must outlive the result and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// "key=value" or "key="value"" with the quotes and backslash escapes of the machine-readable form.
bool split_machine_line(const std::string& line, std::string& key, std::string& value) {
    auto unquote = [](const std::string& s) {
        if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            // A backslash yields the character after it, so "a\"b" gives a"b. One directly before
            // the closing quote has nothing left to escape and is kept as it is.
            if (s[i] == '\\' && i + 2 < s.size()) ++i;
            out += s[i];
        }
        return out;
    };
    std::size_t eq = std::string::npos;
    if (!line.empty() && line[0] == '"') {
        // A quoted key may itself contain '=', so the split is at the quote followed by '='. For
        // "a=b"="c" the quote is at 4 and eq becomes 5, which leaves the key a=b.
        auto close = line.find("\"=");
        if (close != std::string::npos) eq = close + 1;
    } else {
        eq = line.find('=');
    }
    if (eq == std::string::npos) return false;
    key = unquote(line.substr(0, eq));
    value = unquote(line.substr(eq + 1));
    return true;
}

// The parent directory: /a/b gives /a. A path with no slash, or with just the leading one, gives
// "/".
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Returns the exit status, 128 plus the signal number if a signal ended the child, -1 if the pipe
// or the spawn failed, and -2 if the time limit ran out. Standard output and error arrive mixed in
// out, so callers can quote it as the reason for a failure.
int run_vboxmanage(const std::vector<std::string>& args, std::string& out, double limit_seconds) {
    out.clear();
    int pipe_fds[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 below
    // do not carry the flag and stay open as its output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<std::string> argv_text{"VBoxManage"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = child_environment();
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, "VBoxManage", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or the read loop would never see the end of the
    // output.
    close(pipe_fds[1]);
    if (r != 0) {
        close(pipe_fds[0]);
        return -1;
    }
    // One deadline covers the whole run, so a child that keeps printing does not gain time with
    // each read.
    double deadline = monotonic_seconds() + limit_seconds;
    bool hung = false;
    char buffer[65536];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        int left = static_cast<int>((deadline - monotonic_seconds()) * 1000);
        // The remaining time is cut to whole milliseconds, so less than one millisecond already
        // counts as expired.
        if (left <= 0) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted wait leads back to the top, where the deadline is checked
        // again.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 16 MiB the output is still read but dropped, because a child facing a full pipe
        // would block. The size is tested before appending, so out can exceed the limit by up to
        // one buffer.
        if (out.size() < (16u << 20)) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    // The child is waited for after a kill as well, so that it does not remain as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the status, which for the killed child would otherwise read 128 + 9 = 137.
    if (hung) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Goes up two levels from the settings file: /s/NAME/NAME.vbox gives /s, the layout slot_machines
// looks for. Without a settings path the result is empty, and callers test for that.
std::string MACHINE::slot_dir() const { return settings.empty() ? "" : dir_of(dir_of(settings)); }

// Any state not listed here counts as active, so an unfamiliar one gets a power-off before
// removal. An empty state, meaning none was reported, does not.
bool MACHINE::active() const {
    return state != "poweroff" && state != "saved" && state != "aborted" &&
           state != "aborted-saved" && !state.empty();
}

bool is_job_machine_name(const std::string& name) {
    if (name == "quelk_standalone") return true;
    // The 6 characters of the prefix and 16 hexadecimal digits make 22. clean_command refuses
    // names that fail this test, so it guards other machines of the user.
    if (name.size() != 22 || name.rfind("quelk_", 0) != 0) return false;
    for (std::size_t i = 6; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

MACHINE parse_machine_info(const std::string& text) {
    MACHINE m;
    for (const auto& line : split_lines(text)) {
        std::string key, value;
        if (!split_machine_line(line, key, value)) continue;
        // The first name line wins. Media are told by their shape, since their keys begin with the
        // storage controller's name: a '-' in the key and an absolute path as the value. So
        // SATA-0-0="/s/vm_image.vdi" is kept, while the value "none" is not.
        if (key == "name" && m.name.empty())
            m.name = value;
        else if (key == "VMState")
            m.state = value;
        else if (key == "CfgFile")
            m.settings = value;
        else if (key == "description")
            m.description = value;
        else if (!value.empty() && value[0] == '/' &&
                 key.find("-ImageUUID-") == std::string::npos &&
                 key.find('-') != std::string::npos && key != "SnapFldr" && key != "LogFldr")
            m.media.emplace_back(key, value);
    }
    return m;
}

bool query_machine(const std::string& name, MACHINE& machine) {
    std::string out;
    if (run_vboxmanage({"showvminfo", name, "--machinereadable"}, out) != 0) return false;
    machine = parse_machine_info(out);
    // A successful run whose output held no name counts as not found too.
    return !machine.name.empty();
}

bool list_job_machines(std::vector<MACHINE>& machines, std::string& error) {
    machines.clear();
    std::string out;
    int r = run_vboxmanage({"list", "vms"}, out);
    if (r != 0) {
        error = r == -1 ? "VBoxManage cannot be run (is it on PATH?)"
                        : "VBoxManage list vms failed: " + out;
        return false;
    }
    // Lines: "NAME" {UUID}
    for (const auto& line : split_lines(out)) {
        // The last match is taken, so a name that itself contains these characters stays whole.
        // For "quelk_standalone" the closing quote is at 17, and 16 characters from position 1 are
        // the name.
        auto close = line.rfind("\" {");
        if (line.empty() || line[0] != '"' || close == std::string::npos) continue;
        std::string name = line.substr(1, close - 1);
        MACHINE m;
        // The name is tested first, which spares a VBoxManage run for each unrelated machine. One
        // whose query fails, perhaps because it has just gone, is left out without failing the
        // list.
        if (is_job_machine_name(name) && query_machine(name, m)) machines.push_back(m);
    }
    return true;
}

std::vector<MACHINE> slot_machines(const std::string& slot_dir) {
    std::vector<MACHINE> found;
    DIR* d = opendir(slot_dir.c_str());
    if (d == nullptr) return found;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (is_job_machine_name(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    for (const auto& name : names) {
        struct stat st {};
        std::string settings = slot_dir + "/" + name + "/" + name + ".vbox";
        // A directory without its settings file is passed over before VBoxManage is started for
        // it.
        if (stat(settings.c_str(), &st) != 0) continue;
        MACHINE m;
        if (query_machine(name, m)) found.push_back(m);
    }
    return found;
}

// Returns an empty text on success and otherwise the reason, with VBoxManage's output. A failed
// power-off or unregistering ends the removal there.
std::string remove_machine(const MACHINE& m) {
    std::string out;
    if (m.active() && run_vboxmanage({"controlvm", m.name, "poweroff"}, out, 900) != 0)
        return "cannot power " + m.name + " off: " + out;
    // Right after a power-off the session may still hold the machine's lock for a moment.
    for (int attempt = 1;; ++attempt) {
        if (run_vboxmanage({"unregistervm", m.name}, out, 900) == 0) break;
        // Another try is made only while the output speaks of a lock, at most ten in all with a
        // second between them. The match depends on the English messages that child_environment
        // asks for.
        if (attempt == 10 || out.find("locked") == std::string::npos)
            return "cannot unregister " + m.name + ": " + out;
        sleep(1);
    }
    // The slot's media stay on disk, out of the registry, so the next run can attach them anew.
    std::string slot = m.slot_dir() + "/";
    for (const auto& [key, path] : m.media) {
        // The slash at the end of slot keeps /s/1 from matching /s/10/disk.vdi. With no slot
        // directory, slot is just "/", which would match every absolute path, so the size test
        // skips them all.
        if (slot.size() < 2 || path.rfind(slot, 0) != 0) continue;
        const char* kind = key.find("Floppy") != std::string::npos ? "floppy"
                           : path.size() > 4 && path.compare(path.size() - 4, 4, ".iso") == 0
                               ? "dvd"
                               : "disk";
        // The result is not looked at: the machine is already unregistered, and a medium that
        // stays registered does not turn the removal into a failure.
        run_vboxmanage({"closemedium", kind, path}, out);
    }
    return {};
}

std::string describe_left_machine(const MACHINE& m, const std::string& resume) {
    std::string slot = m.slot_dir();
    std::string text = "Machine " + m.name + " is still registered (state: " + m.state + ")";
    if (!slot.empty()) text += ", slot " + slot;
    if (!resume.empty()) text += ".\n  resume it: " + resume;
    return text + (resume.empty() ? ".\n" : "\n") + "  remove it: quelk-client clean " + m.name +
           " (keeps the slot's files)";
}

int machines_command(bool json) {
    std::vector<MACHINE> machines;
    std::string error;
    if (!list_job_machines(machines, error)) {
        std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
        return 1;
    }
    // Handled before the test for an empty list, so that --json prints an object with an empty
    // array rather than a sentence.
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : machines)
            list.push_back({{"name", m.name},
                            {"state", m.state},
                            {"slot", m.slot_dir()},
                            {"settings", m.settings},
                            {"description", m.description}});
        std::puts(json_text({{"machines", list}}).c_str());
        return 0;
    }
    if (machines.empty()) {
        std::puts("No machines made for jobs are registered.");
        return 0;
    }
    std::printf("%-22s  %-10s  %s\n", "MACHINE", "STATE", "SLOT");
    for (const auto& m : machines)
        std::printf("%-22s  %-10s  %s\n", m.name.c_str(), m.state.c_str(), m.slot_dir().c_str());
    return 0;
}

int clean_command(const std::vector<std::string>& names) {
    std::vector<MACHINE> machines;
    std::string error;
    if (names.empty()) {
        if (!list_job_machines(machines, error)) {
            std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
            return 1;
        }
    } else {
        // Every name is checked and queried before any machine is removed, so one wrong name ends
        // the command with nothing changed.
        for (const auto& name : names) {
            MACHINE m;
            if (!is_job_machine_name(name)) {
                std::fprintf(stderr, "quelk-client: %s is not a machine made for a job\n",
                             name.c_str());
                return 1;
            }
            if (!query_machine(name, m)) {
                std::fprintf(stderr, "quelk-client: no registered machine %s\n", name.c_str());
                return 1;
            }
            machines.push_back(m);
        }
    }
    int status = 0;
    // A machine that cannot be removed does not stop the others; it is reported and makes the exit
    // status 1.
    for (const auto& m : machines) {
        error = remove_machine(m);
        if (error.empty()) {
            std::printf("removed %s (was %s); the files in %s are kept\n", m.name.c_str(),
                        m.state.c_str(), m.slot_dir().c_str());
        } else {
            std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
            status = 1;
        }
    }
    if (machines.empty()) std::puts("No machines made for jobs are registered.");
    return status;
}

}  // namespace quelk_client
