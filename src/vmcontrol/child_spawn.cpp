#include "vmcontrol/child_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

std::vector<std::string> vbm_search_candidates(const char* name, const char* path) {
    std::vector<std::string> out;
    if (name == nullptr || *name == '\0') return out;
    if (strchr(name, '/') != nullptr) {
        out.emplace_back(name);
        return out;
    }
    if (path == nullptr) path = "/bin:/usr/bin";
    for (const char* p = path;; ++p) {
        const char* end = strchrnul(p, ':');
        std::string_view dir(p, static_cast<size_t>(end - p));
        out.push_back(std::string(dir.empty() ? "." : dir).append("/").append(name));
        if (*end == '\0') break;
        p = end;
    }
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

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    defined(SYS_close_range) && !defined(__SANITIZE_THREAD__)

namespace {

// System calls that leave errno alone: errno belongs to the thread that
// started the child, which goes on while the child runs.
__attribute__((always_inline)) inline long raw_call(long n, long a = 0, long b = 0, long c = 0,
                                                    long d = 0) {
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return ret;
#else
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

// The kernel's own layout of a signal action on these two platforms.
struct KERNEL_SIGACTION {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    unsigned long long mask;
};

constexpr int KERNEL_SIGNALS = 64;
constexpr unsigned long HANDLER_DEFAULT = 0, HANDLER_IGNORE = 1;

bool close_range_available() {
    // Closes nothing: no descriptor has the largest number.
    static const bool works = raw_call(SYS_close_range, 0xffffffffL, 0xffffffffL, 0) == 0;
    return works;
}

}  // namespace

// Runs in the child while it shares our memory: system calls only, on its own
// stack; it neither allocates, locks, touches errno nor returns.
__attribute__((noinline, no_sanitize("address", "undefined"))) int child_spawn_main(void* arg) {
    CHILD_SPAWN* self = static_cast<CHILD_SPAWN*>(arg);
    // Signals are blocked on entry. A handler of ours must never run here, on
    // memory that is still ours: caught signals go back to their default first.
    for (int sig = 1; sig <= KERNEL_SIGNALS; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KERNEL_SIGACTION old{};
        if (raw_call(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
        if (old.handler == HANDLER_DEFAULT || old.handler == HANDLER_IGNORE) continue;
        KERNEL_SIGACTION dfl{};
        raw_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
    long r = raw_call(SYS_dup3, self->output_fd_, 1, 0);
    if (r >= 0) r = raw_call(SYS_dup3, self->output_fd_, 2, 0);
    if (r < 0) {
        self->error_ = static_cast<int>(-r);
        raw_call(SYS_exit_group, 127);
    }
    // Where close_range is missing, the parent marked its descriptors close-on-exec.
    if (self->close_range_) raw_call(SYS_close_range, 3, 0xffffffffL, 0);
    unsigned long long mask = self->parent_mask_;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, 8);

    int error = ENOENT;
    bool denied = false;
    for (const char* const* c = self->candidates_; *c; ++c) {
        error = static_cast<int>(-raw_call(SYS_execve, reinterpret_cast<long>(*c),
                                           reinterpret_cast<long>(self->argv_),
                                           reinterpret_cast<long>(self->envp_)));
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;
        }
    }
    self->error_ = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
    for (;;) raw_call(SYS_exit_group, 127);
}

int CHILD_SPAWN::start(const char* const* argv, const char* const* envp, int output_fd,
                       pid_t& pid) {
    if (argv == nullptr || argv[0] == nullptr) return EINVAL;
    error_ = 0;
    // The same name along the same PATH gives the same list; it is kept per thread
    // and only replaced by a spawn of the same thread, after this child has ended.
    struct SEARCH_LIST {
        std::string name, path;
        bool with_path = false;  // PATH was set (an empty one is the working directory)
        std::vector<std::string> files;
        std::vector<const char*> candidates;
        bool holds(const char* n, const char* p) const {
            return !candidates.empty() && name == n && with_path == (p != nullptr) &&
                   (p == nullptr || path == p);
        }
    };
    thread_local SEARCH_LIST listed;
    const char* path = getenv("PATH");
    if (!listed.holds(argv[0], path)) {
        listed.files = vbm_search_candidates(argv[0], path);
        listed.candidates.clear();
        for (const std::string& f : listed.files) listed.candidates.push_back(f.c_str());
        listed.candidates.push_back(nullptr);
        listed.name = argv[0];
        listed.with_path = path != nullptr;
        listed.path = path != nullptr ? path : "";
    }
    const std::vector<const char*>& candidates = listed.candidates;
    if (candidates.size() < 2) return ENOENT;
    candidates_ = candidates.data();
    argv_ = const_cast<char* const*>(argv);
    envp_ = const_cast<char* const*>(envp);
    output_fd_ = output_fd;
    close_range_ = close_range_available();
    if (!close_range_) vbm_close_on_exec_from(3);

    // The child starts with every signal blocked and restores our mask itself
    // once no handler of ours is left in it.
    unsigned long long all = ~0ULL, mask = 0;
    long r = raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
                      reinterpret_cast<long>(&mask), 8);
    if (r != 0) return static_cast<int>(-r);
    parent_mask_ = mask;
    pid_t child = clone(child_spawn_main, stack_ + sizeof stack_, CLONE_VM | SIGCHLD, this);
    int clone_error = child < 0 ? errno : 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, 8);
    if (child < 0) return clone_error;
    pid = child;
    return 0;
}

#else

// Elsewhere the C library's spawn does the same work.
int CHILD_SPAWN::start(const char* const* argv, const char* const* envp, int output_fd,
                       pid_t& pid) {
    if (argv == nullptr || argv[0] == nullptr) return EINVAL;
    error_ = 0;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // close_range(3, ~0U, 0) in the child, with its own fallback on old kernels.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    vbm_close_on_exec_from(3);
#endif
    rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                      const_cast<char* const*>(envp));
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

#endif
