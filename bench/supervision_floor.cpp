// The fixed work of supervising one machine, done plainly, as a yardstick for
// vmtender's own CPU time: a thread that sleeps 0.1 s in a loop; once a second
// `VBoxManage showvminfo VM --machinereadable` through posix_spawnp, its output
// read whole through a pipe; every ten seconds every /proc/PID/stat read and
// parsed. Runs until SIGTERM or SIGINT.
// Usage: supervision_floor VM
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

void* tick_thread(void*) {
    const struct timespec tenth = {0, 100000000};
    for (;;) nanosleep(&tenth, nullptr);
    return nullptr;
}

// One showvminfo; the output's length, or -1.
long show_vm_info(const char* vm) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    char* argv[] = {const_cast<char*>("VBoxManage"), const_cast<char*>("showvminfo"),
                    const_cast<char*>(vm), const_cast<char*>("--machinereadable"), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "VBoxManage", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return rc == 0 ? static_cast<long>(text.size()) : -1;
}

// Every process's stat line: pid, parent and the CPU ticks, as a process-tree
// sum needs them. Returns the processes read.
int scan_proc() {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 0;
    int count = 0;
    char path[300], line[1024];
    while (struct dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read(fd, line, sizeof line - 1);
        close(fd);
        if (n <= 0) continue;
        line[n] = '\0';
        const char* p = strrchr(line, ')');
        int ppid = 0;
        unsigned long utime = 0, stime = 0;
        if (p && sscanf(p + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ppid, &utime,
                        &stime) == 3)
            ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: supervision_floor VM\n");
        return 64;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    pthread_t thread;
    pthread_create(&thread, nullptr, tick_thread, nullptr);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long pass = 1; !stop; ++pass) {
        if (show_vm_info(argv[1]) < 0) fprintf(stderr, "supervision_floor: spawn failed\n");
        if (pass % 10 == 0) scan_proc();
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !stop) {
        }
    }
    return 0;
}
