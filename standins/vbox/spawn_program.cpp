/*
 * Finds helper programs and starts them by fork and exec with exactly chosen descriptors,
 * environment and directory. spawn_program prepares everything that needs memory before the fork,
 * then exec_child rearranges the child using system calls alone. A close-on-exec pipe joins the
 * two: it reads as empty once the exec succeeds and carries the errno when it fails, so the caller
 * learns of a failed exec as a return value. run_program builds on this to collect a program's
 * output and wait for its end, while direct callers of spawn_program must reap the child
 * themselves.
 */
#include "spawn_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vbsi {

std::string find_program(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        // When no colon is left, npos as the length takes the rest. An empty entry means the
        // current directory, so "/a::/b" tries "/a", "." and "/b".
        std::string d = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string p = (d.empty() ? "." : d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

namespace {

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const SPAWN& s, char* const* argv, char* const* envp, int report_fd,
                             int devnull, int top) {
    // The parent makes the same call after the fork, so the group exists whichever of the two runs
    // first.
    if (s.new_group) setpgid(0, 0);
    if (s.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, and so does the blocked mask reset below;
    // without both resets the program might not react to SIGTERM.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every source above the targets first, so that no dup2 overwrites a later source.
    int moved[64];
    size_t n = s.fds.size() < 64 ? s.fds.size() : 64;
    // With the pairs {1, 5} and {2, 1}, copying 5 onto 1 directly would destroy the source of the
    // second pair; the copies at top and above avoid this.
    for (size_t i = 0; i < n; ++i) moved[i] = fcntl(s.fds[i].second, F_DUPFD, top);
    int null_fd = fcntl(devnull, F_DUPFD, top);
    int report = fcntl(report_fd, F_DUPFD_CLOEXEC, top);
    // Becomes one more than the highest target, and at least 3: targets 1 and 2 give 3, a target
    // of 5 gives 6.
    int keep_below = 3;
    for (size_t i = 0; i < n; ++i)
        if (s.fds[i].first + 1 > keep_below) keep_below = s.fds[i].first + 1;
    // /dev/null goes in first so that the caller's own choices for 0 to 2 replace it in the next
    // loop.
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    for (size_t i = 0; i < n; ++i)
        if (moved[i] >= 0) dup2(moved[i], s.fds[i].first);
    // The exec's failure report goes just above the child's descriptors; all else closes.
    report = dup3(report, keep_below, O_CLOEXEC) == keep_below ? keep_below : report;
    // The loop is for kernels without close_range. Up to 64 sources and two further copies were
    // placed from top on, hence the margin of 70.
    if (close_range(static_cast<unsigned>(keep_below) + 1, ~0U, 0) != 0)
        for (int fd = keep_below + 1; fd < top + 70; ++fd) close(fd);
    // This comes before execve, so a relative argv[0] is resolved from the new directory.
    if (!s.dir.empty() && chdir(s.dir.c_str()) != 0 && chdir("/") != 0) {
    }
    execve(argv[0], argv, envp);
    int err = errno;
    (void)!write(report, &err, sizeof err);
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
}

}  // namespace

pid_t spawn_program(const SPAWN& s) {
    // 64 is the size of the fixed array in exec_child, which cannot allocate.
    if (s.argv.empty() || s.fds.size() > 64) return -EINVAL;
    std::vector<char*> argv;
    for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string v = *e;
        bool replaced = false;
        // The comparison includes the "=", so adding "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATHEXT=1" alone.
        for (const auto& add : s.env)
            if (v.compare(0, v.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_text.push_back(v);
    }
    env_text.insert(env_text.end(), s.env.begin(), s.env.end());
    std::vector<char*> envp;
    // Pointers are taken only now that env_text is complete, since growing the vector could move
    // its strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -errno;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Above every descriptor we hold, so moving the sources clobbers none of them.
    int top = std::max(report[1], devnull) + 1;
    for (const auto& f : s.fds) top = std::max({top, f.first + 1, f.second + 1});
    pid_t pid = fork();
    if (pid == 0) exec_child(s, argv.data(), envp.data(), report[1], devnull, top);
    // Saved at once, because the close calls below may change errno.
    int fork_errno = errno;
    // While the parent held this write end, the read below would never see the end of the pipe
    // after a successful exec.
    close(report[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
        close(report[0]);
        return -fork_errno;
    }
    if (s.new_group) setpgid(pid, pid);
    int child_errno = 0;
    ssize_t got;
    // Blocks until the child has either executed the program, giving 0 bytes, or sent its errno.
    while ((got = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == sizeof child_errno) {
        // The failed child has already exited or is about to; reaping it here leaves no zombie, as
        // the caller gets no pid to wait for.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -child_errno;
    }
    return pid;
}

// `out` is left untouched when the program cannot be started, but is filled even when it exits
// with an error.
bool run_program(const std::vector<std::string>& argv, std::string* out, int stdout_fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    SPAWN s;
    s.argv = argv;
    if (stdout_fd >= 0)
        s.fds = {{1, stdout_fd}};
    else
        s.fds = {{1, p[1]}, {2, p[1]}};
    pid_t pid = spawn_program(s);
    // The child has its own copy; keeping ours open would stop the read loop from ever ending.
    close(p[1]);
    std::string text;
    if (pid > 0) {
        char buf[4096];
        ssize_t n;
        // Reading to the end comes before waitpid, because a child that fills the pipe blocks
        // until someone reads and would never exit.
        while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (pid <= 0) return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    // A program ended by a signal counts as failed too.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace vbsi
