// One command-runner invocation of a trivial program, side by side with
// popen() through /bin/sh and with a bare posix_spawn + waitpid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vmcontrol/vbox_vm.h"

// Runs the same do-nothing program in four ways, so that the differences between the figures show
// what each layer adds: a spawn and wait alone, the same with an output pipe, the command runner,
// and a shell. The three cases written out here reap their child within the iteration, so no
// zombies pile up however long the run.
extern char** environ;

namespace {

const char* const PROGRAM = "/bin/true";

// The machine object, command and output string are built once, outside the loop, so that only the
// call is timed.
void BM_vbm_popen_once(benchmark::State& state) {
    vboxmanage::VBOX_VM vm;
    VBOX_COMMAND command(PROGRAM);
    std::string output;
    for (auto _ : state) {
        int rc = vm.vbm_popen_once(command, output);
        benchmark::DoNotOptimize(rc);
    }
}

void BM_popen_shell(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        FILE* f = popen(PROGRAM, "r");
        if (!f) {
            state.SkipWithError("popen failed");
            break;
        }
        // Drains the stream to end of file, as a real caller would, before pclose waits for the
        // shell.
        while (fread(buf, 1, sizeof buf, f) > 0) {
        }
        benchmark::DoNotOptimize(pclose(f));
    }
}

void BM_posix_spawn_bare(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        benchmark::DoNotOptimize(waitpid(pid, &status, 0));
    }
}

// The bare spawn plus what any capture needs: one pipe for the joined output,
// read to the end.
void BM_posix_spawn_pipe(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
    char buf[256];
    for (auto _ : state) {
        int fds[2];
        // Close-on-exec shuts both pipe ends in the child, while the dup2 copies on 1 and 2 do not
        // inherit the flag and stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        pid_t pid;
        int rc = posix_spawn(&pid, PROGRAM, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must go first, or the read below would block for good after the
        // child exits.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            state.SkipWithError("posix_spawn failed");
            break;
        }
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        int status;
        benchmark::DoNotOptimize(waitpid(pid, &status, 0));
    }
}

}  // namespace

// Wall time for all four, since most of the cost falls in the kernel and in child processes.
BENCHMARK(BM_posix_spawn_bare)->UseRealTime();
BENCHMARK(BM_posix_spawn_pipe)->UseRealTime();
BENCHMARK(BM_vbm_popen_once)->UseRealTime();
BENCHMARK(BM_popen_shell)->UseRealTime();
BENCHMARK_MAIN();
