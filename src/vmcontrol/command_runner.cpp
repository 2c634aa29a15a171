// Running VBoxManage: one process per command, spawned directly from an
// argument list, its standard output and error read from one pipe.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/errors.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_base.h"
#include "vmcontrol/vbox_output.h"

extern char** environ;

// ---------------------------------------------------------------- commands

VBOX_COMMAND& VBOX_COMMAND::add(std::string_view words) {
    for (char c : words) {
        text_ += c;
        if (c == ' ') {
            open_word_ = false;
            continue;
        }
        if (!open_word_) {
            args_.emplace_back();
            open_word_ = true;
        }
        args_.back() += c;
    }
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::quoted(std::string_view value) {
    quoted_end(value);
    text_ += ' ';
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::quoted_end(std::string_view value) {
    text_ += '"';
    text_ += value;
    text_ += '"';
    args_.emplace_back(value);
    open_word_ = false;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::value(std::string_view value) {
    text_ += value;
    text_ += ' ';
    args_.emplace_back(value);
    open_word_ = false;
    return *this;
}

void VBOX_COMMAND::add_program_prefix() {
    // Once only, whatever the arguments themselves hold.
    if (prefixed_) return;
    prefixed_ = true;
    text_.insert(0, "VBoxManage -q ");
    args_.insert(args_.begin(), {"VBoxManage", "-q"});
}

// ---------------------------------------------------------------- result codes

namespace {

constexpr std::string_view RPC_UNAVAILABLE = "RPC_S_SERVER_UNAVAILABLE";

// The hexadecimal number after "(" at open: "0x" and hex digits up to ")",
// read like %x (digits stop at the first non-hex character).
bool read_hex_code(std::string_view text, size_t open, int& code) {
    size_t close = text.find(')', open + 1);
    std::string_view inside = text.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    if (inside.size() >= 2 && inside[0] == '0' && (inside[1] == 'x' || inside[1] == 'X')) {
        inside.remove_prefix(2);
    }
    uint32_t value = 0;
    size_t digits = 0;
    for (char c : inside) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<uint32_t>(d);
        ++digits;
    }
    if (digits == 0) return false;
    code = static_cast<int>(value);
    return true;
}

// The code of the first "... code NAME (0x...)" line: "Details: code NAME
// (0x...)" or "Code NAME (0x...) -". Messages above it may hold other
// parenthesised numbers ("exit code 1 (0x1)"), so these lines win.
bool code_line_result(std::string_view output, int& code) {
    return vbox_output::any_line(output, [&code](std::string_view line) {
        size_t name_at;
        size_t details = line.find("Details: code ");
        size_t plain = line.find("Code ");
        if (details != std::string_view::npos) {
            name_at = details + 14;
        } else if (plain != std::string_view::npos &&
                   (plain == 0 || line[plain - 1] == ' ' || line[plain - 1] == ':')) {
            name_at = plain + 5;
        } else {
            return false;
        }
        // NAME is one word, then " (0x".
        size_t blank = line.find(' ', name_at);
        if (blank == std::string_view::npos || blank == name_at) return false;
        if (line.substr(blank, 4) != " (0x") return false;
        if (details == std::string_view::npos) {
            size_t close = line.find(')', blank);
            if (close == std::string_view::npos || line.substr(close, 3) != ") -") return false;
        }
        return read_hex_code(line, blank + 1, code);
    });
}

}  // namespace

namespace {

// memmem, unlike string_view::find, does not stop at every match of the
// needle's first letter; these scans run over every answer.
bool contains(std::string_view text, std::string_view needle) {
    return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

int vbm_result_code(std::string_view output) {
    int code = 0;
    // Every code, on a code line or not, is written "(0x...": an answer
    // without one is passed over in one scan.
    size_t open = output.find("(0x");
    if (open != std::string_view::npos && !code_line_result(output, code)) {
        if (!read_hex_code(output, open, code)) code = 0;
    }
    // The service gone, as Linux (XPCOM) shows it: one that cannot be reached
    // is the counterpart of CO_E_SERVER_EXEC_FAILURE, one that died during
    // the call that of RPC_S_SERVER_UNAVAILABLE. A service that answered and
    // failed (a VirtualBox.xml that does not parse) gives its full error
    // instead: a broken installation, whose printed code stands.
    if (contains(output, "Failed to create the VirtualBox object!")) {
        if (contains(output, "Most likely, the VirtualBox COM server is not running") ||
            contains(output, "(extended info not available)")) {
            code = VBOX_SERVICE_UNREACHABLE_CODE;
        }
    } else if (code == NS_ERROR_CALL_FAILED_CODE ||
               (code == NS_ERROR_ABORT_CODE && contains(output, "(extended info not available)"))) {
        code = VBOX_RPC_SERVER_UNAVAILABLE_CODE;
    }
    if (contains(output, RPC_UNAVAILABLE)) {
        code = VBOX_RPC_SERVER_UNAVAILABLE_CODE;
    }
    return code;
}

int vbm_call_result(std::string_view output, int exit_status) {
    int code = vbm_result_code(output);
    if (code != 0) return code;
    if (exit_status == 0 && !vbox_output::has_error_line(output)) return 0;
    // Exit status 1 without an error line, and no snapshot at all is no failure.
    if (contains(output, "does not have any snapshots")) return 0;
    // Failed without a result code: a syntax error (exit status 2), something
    // missing, or anything else.
    if (exit_status == 2 || contains(output, "Unknown option") ||
        contains(output, "Invalid parameter") || contains(output, "Invalid option")) {
        return ERR_INVALID_PARAM;
    }
    if (contains(output, "Could not find") || contains(output, "Couldn't find") ||
        contains(output, "is not currently running")) {
        return ERR_NOT_FOUND;
    }
    return ERR_EXEC;
}

double vbm_time_limit(const std::vector<std::string>& argv, double quick, double slow) {
    // The arguments after "VBoxManage -q".
    size_t i = 0;
    while (i < argv.size() && (i == 0 || argv[i] == "-q")) ++i;
    auto at = [&argv](size_t k) { return k < argv.size() ? std::string_view(argv[k]) : ""; };
    std::string_view command = at(i);
    std::string_view action = at(i + 2);
    bool is_slow = command == "startvm" || command == "unregistervm" ||
                   (command == "controlvm" && (action == "savestate" || action == "poweroff")) ||
                   (command == "snapshot" && (action == "take" || action == "delete" ||
                                              action == "restore" || action == "restorecurrent"));
    if (command == "closemedium") {
        for (size_t k = i; k < argv.size(); ++k) is_slow = is_slow || argv[k] == "--delete";
    }
    return is_slow ? slow : quick;
}

double VBOX_RUNNER::time_limit(const std::vector<std::string>& argv) const {
    return vbm_time_limit(argv, quick_limit_, slow_limit_);
}

// ---------------------------------------------------------------- child process

std::vector<const char*> vbm_child_environment(const char* const* env, std::string& lc_ctype) {
    size_t count = 0;
    for (const char* const* e = env; e && *e; ++e) ++count;
    std::vector<const char*> out;
    out.reserve(count + 3);  // LC_CTYPE, LC_MESSAGES and the caller's terminating null
    const char* lc_all = nullptr;
    for (; env && *env; ++env) {
        // Only "L..." names matter here; the rest pass without being measured.
        if ((*env)[0] == 'L') {
            if (strncmp(*env, "LC_ALL=", 7) == 0) {
                lc_all = *env + 7;
                continue;
            }
            if (strncmp(*env, "LANGUAGE=", 9) == 0 || strncmp(*env, "LC_MESSAGES=", 12) == 0)
                continue;
        }
        out.push_back(*env);
    }
    // LC_ALL would override LC_MESSAGES; keep its character set for file names.
    if (lc_all && *lc_all) {
        std::erase_if(out,
                      [](const char* e) { return std::string_view(e).starts_with("LC_CTYPE="); });
        lc_ctype = std::string("LC_CTYPE=") + lc_all;
        out.push_back(lc_ctype.c_str());
    }
    out.push_back("LC_MESSAGES=C");
    return out;
}

int vbm_close_on_exec_from(int lowest) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return 0;
    }
#elif defined(SYS_close_range)
    // CLOSE_RANGE_CLOEXEC (kernel 5.11) where the headers do not name it yet.
    if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 1U << 2) == 0) return 0;
#endif
    // Older kernels: the open descriptors are listed in /proc, else try them all.
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (*end != '\0' || end == e->d_name || fd < lowest || fd == own) continue;
            int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        closedir(d);
        return 1;
    }
    rlimit limit{};
    rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? limit.rlim_cur
                     : 65536;
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < top; ++fd) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    return 2;
}

namespace {

// Pieces the child's output is read in.
constexpr size_t READ_PIECE = 64 * 1024;
// After SIGTERM, the child has this long to end before SIGKILL.
constexpr double TERM_GRACE = 5;

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// True once fd is readable (or has an error to report), false at the deadline.
bool ready_by(int fd, double deadline) {
    for (;;) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
}

// Collects pid by the deadline; false when it has not ended by then. Where
// there is no pidfd: waits that start short and grow.
bool reap_by(pid_t pid, double deadline, int& status) {
    long wait_ns = 100 * 1000;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // nothing left to collect
        if (monotonic_seconds() >= deadline) return false;
        timespec ts{0, wait_ns};
        nanosleep(&ts, nullptr);
        wait_ns = std::min(wait_ns * 2, 20L * 1000 * 1000);
    }
}

// Collects pid by the deadline; false when it has not ended by then. A child
// that closed its output is ending: it is given the processor for up to a
// millisecond, which almost always sees it collected, and is otherwise waited
// for on its pidfd, so that nothing polls.
bool collect_by(pid_t pid, double deadline, int& status) {
    double give_way_until = monotonic_seconds() + 0.001;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (monotonic_seconds() >= give_way_until) break;
        sched_yield();
    }
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bool ended = ready_by(pidfd, deadline);
        close(pidfd);
        if (!ended) return false;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
#endif
    return reap_by(pid, deadline, status);
}

// Ends a child that overran its limit: SIGTERM, SIGKILL after the grace time,
// then collected. Only this child is signalled.
void stop_child(pid_t pid, int& status) {
    kill(pid, SIGTERM);
    if (reap_by(pid, monotonic_seconds() + TERM_GRACE, status)) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The child's standard output and error become the pipe's write end `fd`.
// Where the pipe already is descriptor 1 or 2 (ours were closed), a dup2 onto
// itself would keep close-on-exec or fail, so the flag is cleared instead: the
// descriptor is closed on our side right after the spawn.
int join_output_to(posix_spawn_file_actions_t& actions, int fd) {
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fd == target) {
            int flags = fcntl(fd, F_GETFD);
            if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
            continue;
        }
        int rc = posix_spawn_file_actions_adddup2(&actions, fd, target);
        if (rc != 0) return rc;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // close_range(3, ~0U, 0) in the child, with its own fallback on old kernels.
    return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
    vbm_close_on_exec_from(STDERR_FILENO + 1);
    return 0;
#endif
}

// Starts the program `file` with the arguments argv, standard output and error
// joined into the write end `fd` and no other descriptor of ours. Handlers of
// ours are reset in the child by the C library; our signal mask and ignored
// signals are kept. 0 or an errno value.
int spawn_joined(const std::string& file, const std::vector<std::string>& argv, int fd,
                 pid_t& pid) {
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    rc = join_output_to(actions, fd);
    if (rc == 0) {
        std::vector<char*> argp;
        argp.reserve(argv.size() + 1);
        for (const std::string& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
        argp.push_back(nullptr);
        // Entries point into environ, which only this thread changes.
        std::string lc_ctype;
        std::vector<const char*> envp = vbm_child_environment(environ, lc_ctype);
        envp.push_back(nullptr);
        rc = posix_spawn(&pid, file.c_str(), &actions, nullptr, argp.data(),
                         const_cast<char* const*>(envp.data()));
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

int vbm_find_program(const char* name, const char* path, std::string& file) {
    file.clear();
    if (name == nullptr || *name == '\0') return ENOENT;
    if (strchr(name, '/') != nullptr) {
        file = name;
        return 0;
    }
    if (path == nullptr) path = "/bin:/usr/bin";
    bool denied = false;
    for (const char* p = path;; ++p) {
        const char* end = strchrnul(p, ':');
        std::string candidate(p, static_cast<size_t>(end - p));
        if (candidate.empty()) candidate = ".";
        candidate.append("/").append(name);
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                file = std::move(candidate);
                return 0;
            }
            denied = denied || S_ISREG(st.st_mode);
        } else if (errno == EACCES) {
            denied = true;
        }
        if (*end == '\0') break;
        p = end;
    }
    return denied ? EACCES : ENOENT;
}

int VBOXMANAGE_RUNNER::start(const std::vector<std::string>& argv, int fd, pid_t& pid) {
    const char* name = argv[0].c_str();
    const char* path = getenv("PATH");
    // One access() tells whether the program found for an earlier call is
    // still there; a whole search costs a stat per PATH entry before it.
    bool known = !found_.file.empty() && found_.name == name &&
                 found_.with_path == (path != nullptr) &&
                 (path == nullptr || found_.path == path) && access(found_.file.c_str(), X_OK) == 0;
    if (!known) {
        int rc = vbm_find_program(name, path, found_.file);
        if (rc != 0) return rc;
        found_.name = name;
        found_.with_path = path != nullptr;
        found_.path = path != nullptr ? path : "";
    }
    return spawn_joined(found_.file, argv, fd, pid);
}

int VBOXMANAGE_RUNNER::run(const std::vector<std::string>& argv, double limit, std::string& output,
                           CHILD_END& end) {
    if (argv.empty()) return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    pid_t pid = 0;
    int rc = start(argv, fds[1], pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }

    double deadline = monotonic_seconds() + limit;
    char piece[READ_PIECE];
    for (;;) {
        if (!ready_by(fds[0], deadline)) {
            end.timed_out = true;
            break;
        }
        ssize_t n = read(fds[0], piece, sizeof piece);
        if (n > 0) {
            output.append(piece, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    if (!end.timed_out && !collect_by(pid, deadline, status)) end.timed_out = true;
    if (end.timed_out) stop_child(pid, status);
    end.exit_status = exit_status_of(status);
    return 0;
}

void VBOXMANAGE_RUNNER::sleep(double seconds) {
    if (!(seconds > 0)) return;  // also NaN
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    double whole = std::floor(seconds);
    until.tv_sec += static_cast<time_t>(whole);
    until.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

double VBOXMANAGE_RUNNER::now() { return monotonic_seconds(); }

// ---------------------------------------------------------------- runner

int VBOX_BASE::vbm_popen_once(const VBOX_COMMAND& command, std::string& output) {
    output.clear();
    VBOX_RUNNER::CHILD_END end;
    int err = runner().run(command.args(), runner().time_limit(command.args()), output, end);
    int result;
    if (err != 0) {
        wrapper_log("vbm_popen popen failed! (%d).", err);
        // Say why, after the line above: a missing program is the usual cause.
        const char* path = getenv("PATH");
        if (err == ENOENT)
            wrapper_log(
                "VBoxManage is not on PATH (%s): install VirtualBox, or put the "
                "directory that holds VBoxManage first on PATH.",
                path != nullptr ? path : "not set");
        else if (err == EACCES)
            wrapper_log("VBoxManage on PATH (%s) cannot be run: permission denied.",
                        path != nullptr ? path : "not set");
        result = ERR_FOPEN;
        if (output.find(RPC_UNAVAILABLE) != std::string::npos) {
            result = VBOX_RPC_SERVER_UNAVAILABLE_CODE;
        }
    } else if (end.timed_out) {
        result = ERR_TIMEOUT;
    } else {
        result = vbm_call_result(output, end.exit_status);
    }
    return result;
}

int VBOX_BASE::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* description,
                         bool log_error, bool retry_failures, bool log_trace) {
    command.add_program_prefix();
    int retry_count = 0;
    double delay = 1.0;
    std::string notes;
    int result;

    for (;;) {
        result = vbm_popen_once(command, output);
        if (log_trace) trace_command(command.text(), output, result);
        if (result == 0) break;
        if (result == ERR_TIMEOUT) {
            // A hung VBoxManage is not asked again: the next call would hang too.
            wrapper_log("VBoxManage did not finish within %d seconds and was stopped. (%s)",
                        static_cast<int>(runner().time_limit(command.args())), description);
            break;
        }

        if (result == VBOX_E_INVALID_OBJECT_STATE_CODE) {
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. QUELK cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retry_count > 0) delay *= 2;
        }
        if (result == VBOX_SERVICE_UNREACHABLE_CODE) {
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retry_count > 0) delay *= 2;
        }
        if (!retry_failures && result != VBOX_E_INVALID_OBJECT_STATE_CODE &&
            result != VBOX_SERVICE_UNREACHABLE_CODE) {
            break;
        }
        if (retry_count > 4) break;
        ++retry_count;
        runner().sleep(delay);
    }

    if (result != 0 && log_error) {
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", description, result,
                    command.text().c_str(), output.c_str());
    }
    return result;
}

void VBOX_BASE::trace_command(const std::string& command_line, const std::string& output,
                              int result) {
    if (FILE* f = fopen("vbox_replay.txt", "ae")) {
        fprintf(f, "%s\n", command_line.c_str());
        fclose(f);
    }
    if (FILE* f = fopen("vbox_trace.txt", "ae")) {
        char stamp[64] = "";
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        fprintf(f, "%s (%d): \nCommand: %s\nExit Code: %d\nOutput:\n%s\n", stamp,
                static_cast<int>(getpid()), command_line.c_str(), result, output.c_str());
        fclose(f);
    }
}
