// Process-table snapshot against running ps over the same table, and MD5
// throughput. Per-process figures divide each run by the processes it saw.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/md5.h"
#include "support/procinfo.h"

// Times a process-table snapshot taken by procinfo_setup against starting ps and reading its
// output through a pipe. Both cases add up the processes they saw and hand the sum to
// set_per_process, so the figures still compare when the table grows or shrinks during a run. Two
// further cases time the CPU-time sum over a process tree and the MD5 digest of a fixed buffer.
extern char** environ;

namespace {

// kIsRate divides the sum by the elapsed time and kInvert turns the quotient over, leaving seconds
// per process. If 10 iterations saw 2000 processes in 0.04 s, the counters read 200 processes and
// 20 microseconds each.
void set_per_process(benchmark::State& state, double processes_seen) {
    state.counters["processes"] =
        benchmark::Counter(processes_seen / static_cast<double>(state.iterations()));
    state.counters["time_per_process"] = benchmark::Counter(
        processes_seen, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_procinfo_setup(benchmark::State& state) {
    double seen = 0;
    for (auto _ : state) {
        PROC_TABLE table;
        procinfo_setup(table);
        seen += static_cast<double>(table.size());
        benchmark::DoNotOptimize(table);
    }
    set_per_process(state, seen);
}
BENCHMARK(BM_procinfo_setup)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ps_pid_ppid_utime_stime(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                    const_cast<char*>("pid,ppid,utime,stime"), nullptr};
    double seen = 0;
    std::vector<char> buf(65536);
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The pipe is made without close-on-exec, so the child has to drop its copy of the read
        // end itself.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid;
        int rc = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held a write end, the read loop below would never see end of file.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            state.SkipWithError("cannot start ps");
            return;
        }
        long lines = 0;
        ssize_t n;
        while ((n = read(fds[0], buf.data(), buf.size())) > 0) {
            for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
        }
        close(fds[0]);
        // Reaped only after end of file: waiting first could hang once ps had filled the pipe.
        waitpid(pid, nullptr, 0);
        seen += static_cast<double>(lines - 1);  // header line
    }
    set_per_process(state, seen);
}
// Wall time, because the work is done in the child and this process's CPU clock would miss it.
BENCHMARK(BM_ps_pid_ppid_utime_stime)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_process_tree_cpu_time(benchmark::State& state) {
    int pid = getppid();
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(pid));
}
BENCHMARK(BM_process_tree_cpu_time)->Unit(benchmark::kMicrosecond);

void BM_md5_1MiB(benchmark::State& state) {
    std::vector<unsigned char> data(1 << 20);
    // The product repeats every 256 bytes; the shifted term adds one every 512, so byte 0 is 0 and
    // byte 512 is 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    for (auto _ : state) {
        std::string digest = md5_of_block(data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_md5_1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
