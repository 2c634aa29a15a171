// vmtender's own cost while it supervises a machine, beside the plain floor of
// the same fixed work (supervision_floor), both pinned to one core and watching
// the same stand-in machine. One job runs through quelk-client and the
// VirtualBox stand-in; once its loop runs, the floor is started and both are
// measured over VMT_BENCH_SECONDS (default 60); then a scenario is set up (2,000
// extra sleeping processes on the host, a 100 MB VM log, 50 snapshots) and both
// are measured again for as long, in the same job ("with_" figures, and
// change_pct: vmtender's change against the plain stretch before). Scenario 0
// measures a second plain stretch instead: its change_pct is the spread of two
// stretches with nothing changed.
//   vmtender_cpu_s_h  vmtender's CPU (its threads, not its VBoxManage children)
//                     per supervised hour, from the scheduler's run time
//   floor_cpu_s_h     the same for the floor program
//   ratio             vmtender_cpu_s_h / floor_cpu_s_h
//   vmtender_ticks_s_h  vmtender's CPU from /proc/PID/stat (10 ms ticks): a check
//   *_main_s_h        of which the main thread (the rest: the 0.1 s timer thread)
//   peak_rss_kib      vmtender's peak resident memory (VmHWM)
//   elapsed_error_pct  elapsed time counted by the loop against the wall clock
//                     (fraction_done x job_duration of the progress reports)
// VMT_BENCH_CPU picks the core (default: the last one we may use);
// VMT_BENCH_NO_FLOOR runs vmtender alone on it (no floor figures), to see a
// scenario's effect on vmtender without the floor's own growth beside it;
// VMT_BENCH_VMTENDER another vmtender binary to measure (an older build).
//
// BM_ShowVmInfoCall: the parent's CPU per `showvminfo` call through the command
// runner against a bare posix_spawn + wait + read of the same command (the
// benchmark's CPU column; children are not counted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "support/temp_dir_test_util.h"
#include "vmcontrol/vbox_vm.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const double JOB_DURATION = 100000;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double bench_seconds() {
    const char* s = getenv("VMT_BENCH_SECONDS");
    return s ? atof(s) : 60;
}

int bench_cpu() {
    if (const char* s = getenv("VMT_BENCH_CPU")) return atoi(s);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// User+system ticks of /proc/PID/stat, in seconds.
double stat_cpu_seconds(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(stat.substr(p + 2));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
}

// The scheduler's run time of pid's threads, in seconds (nanosecond resolution):
// the main thread's and the others'.
struct RUN_TIME {
    double main = 0, others = 0;
    double total() const { return main + others; }
    RUN_TIME operator-(const RUN_TIME& o) const { return {main - o.main, others - o.others}; }
};

RUN_TIME run_time(int pid) {
    RUN_TIME t;
    if (pid <= 0) return t;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        double s = std::strtod(slurp(it->path().string() + "/schedstat").c_str(), nullptr) / 1e9;
        (it->path().filename() == std::to_string(pid) ? t.main : t.others) += s;
    }
    return t;
}

long peak_rss_kib(int pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The elapsed time in a status message: fraction_done x job_duration.
bool elapsed_of(const quelk_client::EVENT& e, double& elapsed) {
    std::string text = e.get("text");
    size_t p = text.find("<fraction_done>");
    if (p == std::string::npos) return false;
    elapsed = std::strtod(text.c_str() + p + 15, nullptr) * JOB_DURATION;
    return true;
}

// Slope of counted elapsed time against the client's clock over the reports
// between from and to, minus 1, in percent. The client stamps a report when it
// takes it (every 50 ms); the fit averages that jitter out.
double elapsed_error_pct(const std::string& events, double from, double to) {
    std::vector<std::pair<double, double>> points;
    for (const auto& e : quelk_client::read_event_file(events)) {
        double elapsed;
        if (e.kind == "status" && e.time >= from && e.time <= to && elapsed_of(e, elapsed) &&
            elapsed > 0)
            points.emplace_back(e.time, elapsed);
    }
    if (points.size() < 10) return -1;
    double n = 0, st = 0, se = 0, stt = 0, ste = 0;
    for (const auto& [time, elapsed] : points) {
        double t = time - points[0].first, e = elapsed - points[0].second;
        n += 1;
        st += t;
        se += e;
        stt += t * t;
        ste += t * e;
    }
    return ((n * ste - st * se) / (n * stt - st * st) - 1) * 100;
}

// The client's clock (seconds since it started): the time of its latest event.
double client_time(const std::string& events) {
    double t = 0;
    for (const auto& e : quelk_client::read_event_file(events)) t = std::max(t, e.time);
    return t;
}

template <class F>
bool wait_until(F ready, double seconds) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < give_up) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int run_quietly(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A job directory, a stand-in home and the environment for both programs.
struct BENCH_DIRS {
    std::string root, job, slot, home, events;
    BENCH_DIRS() {
        std::string tmpl = test_temp_dir() + "/vmt_bench_driver_XXXXXX";
        root = mkdtemp(tmpl.data());
        job = root + "/job";
        slot = root + "/slot";
        home = root + "/vbox";
        events = root + "/events.tsv";
        fs::create_directories(job);
        fs::create_directories(home);
        std::string path = std::string(VMT_STANDIN_BIN) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
    }
    ~BENCH_DIRS() {
        std::error_code ec;
        if (!getenv("VMT_BENCH_KEEP")) fs::remove_all(root, ec);
    }
    // The machine's name: the folder in the slot that holds its settings file.
    std::string machine() const {
        std::error_code ec;
        for (auto it = fs::directory_iterator(slot, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (fs::exists(it->path() / (name + ".vbox"))) return name;
        }
        return "";
    }
};

struct SCENARIO {
    int extra_processes;
    long log_bytes;
    int snapshots;
};

const SCENARIO SCENARIOS[] = {{0, 0, 0}, {2000, 0, 0}, {0, 100L << 20, 0}, {0, 0, 50}};

// Sleeping processes that only wait to be killed.
std::vector<pid_t> start_sleepers(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void grow_log(const std::string& path, long bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::string line = "00:00:01.000000 bench filler line to make the VM log large\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (long written = 0; written < bytes; written += static_cast<long>(block.size()))
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// One measured stretch of both programs, in seconds of CPU per supervised hour.
struct WINDOW {
    double ours = 0, ours_main = 0, ours_ticks = 0, floor = 0, floor_main = 0;
    double elapsed_error_pct = 0, supervised_s = 0;
    long peak_rss_kib = 0;
};

WINDOW measure(int pid, int floor, double seconds, const std::string& events) {
    double t0 = client_time(events);
    RUN_TIME ours0 = run_time(pid), floor0 = run_time(floor);
    double ticks0 = stat_cpu_seconds(pid);
    auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    RUN_TIME ours = run_time(pid) - ours0, theirs = run_time(floor) - floor0;
    double ticks = stat_cpu_seconds(pid) - ticks0;
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double per_hour = 3600 / wall;
    WINDOW w;
    w.ours = ours.total() * per_hour;
    w.ours_main = ours.main * per_hour;
    w.ours_ticks = ticks * per_hour;
    w.floor = theirs.total() * per_hour;
    w.floor_main = theirs.main * per_hour;
    w.elapsed_error_pct = elapsed_error_pct(events, t0, client_time(events));
    w.supervised_s = wall;
    w.peak_rss_kib = peak_rss_kib(pid);
    return w;
}

void report(benchmark::State& state, const WINDOW& w, const std::string& prefix) {
    state.counters[prefix + "vmtender_cpu_s_h"] = w.ours;
    state.counters[prefix + "floor_cpu_s_h"] = w.floor;
    state.counters[prefix + "ratio"] = w.floor > 0 ? w.ours / w.floor : -1;
    state.counters[prefix + "vmtender_ticks_s_h"] = w.ours_ticks;
    state.counters[prefix + "vmtender_main_s_h"] = w.ours_main;
    state.counters[prefix + "floor_main_s_h"] = w.floor_main;
    state.counters[prefix + "peak_rss_kib"] = static_cast<double>(w.peak_rss_kib);
    state.counters[prefix + "elapsed_error_pct"] = w.elapsed_error_pct;
    state.counters[prefix + "supervised_s"] = w.supervised_s;
}

void BM_SideBySide(benchmark::State& state) {
    const SCENARIO& scenario = SCENARIOS[state.range(0)];
    const double seconds = bench_seconds();
    const int cpu = bench_cpu();
    BENCH_DIRS dirs;
    std::ofstream(dirs.job + "/vbox_job.xml")
        << "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</"
           "memory_size_mb><enable_shared_directory/>"
           "<job_duration>"
        << JOB_DURATION << "</job_duration></vbox_job>\n";
    std::ofstream(dirs.job + "/vm_image.vdi") << "#!/bin/sh\nwhile :; do sleep 1; done\n";

    for (auto _ : state) {
        int commands[2];
        if (pipe2(commands, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        pid_t client = fork();
        if (client == 0) {
            pin_to(cpu);
            dup2(commands[0], 0);
            std::string client_bin = std::string(VMT_STANDIN_BIN) + "/quelk-client";
            const char* other = getenv("VMT_BENCH_VMTENDER");
            std::string app = other ? other : std::string(VMT_BIN) + "/vmtender";
            execl(client_bin.c_str(), client_bin.c_str(), "run", dirs.job.c_str(), "--slot",
                  dirs.slot.c_str(), "--events", dirs.events.c_str(), "--quiet", "--progress",
                  "none", "--no-keys", "--stdin-commands", "--checkpoint-period", "100000", "--app",
                  app.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(commands[0]);
        // The job's pid from the client's start event, then the loop's start.
        int pid = 0;
        bool running = wait_until(
            [&] {
                if (!pid) {
                    for (const auto& e : quelk_client::read_event_file(dirs.events))
                        if (e.kind == "start") pid = std::atoi(e.get("pid").c_str());
                }
                return pid && slurp(dirs.slot + "/stderr.txt").find("Preference change detected") !=
                                  std::string::npos;
            },
            120);
        std::string vm = dirs.machine();
        pid_t floor = -1;
        if (running && !vm.empty() && getenv("VMT_BENCH_NO_FLOOR")) {
            floor = 0;  // vmtender alone on its core
        } else if (running && !vm.empty()) {
            floor = fork();
            if (floor == 0) {
                pin_to(cpu);
                std::string floor_bin = std::string(VMT_BIN) + "/supervision_floor";
                execl(floor_bin.c_str(), floor_bin.c_str(), vm.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        if (!running || vm.empty() || floor < 0) {
            state.SkipWithError("the job did not start");
            kill(client, SIGKILL);
            waitpid(client, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        WINDOW plain = measure(pid, floor, seconds, dirs.events);
        report(state, plain, "");

        std::vector<pid_t> sleepers;
        if (state.range(0) == 0) {
            // Nothing changed: the spread between two stretches, against which the
            // scenarios' change_pct is read.
            WINDOW again = measure(pid, floor, seconds, dirs.events);
            report(state, again, "with_");
            state.counters["change_pct"] = (again.ours / plain.ours - 1) * 100;
        } else {
            sleepers = start_sleepers(scenario.extra_processes);
            std::string log = dirs.slot + "/" + vm + "/Logs/VBox.log";
            if (scenario.log_bytes) grow_log(log, scenario.log_bytes);
            for (int i = 0; i < scenario.snapshots; ++i)
                run_quietly({"VBoxManage", "snapshot", vm, "take", "bench_" + std::to_string(i)});
            // The slot copy has caught up with the grown log before measuring.
            wait_until(
                [&] {
                    std::error_code ec1, ec2;
                    auto copied = fs::file_size(dirs.slot + "/VBox.log", ec1);
                    auto size = fs::file_size(log, ec2);
                    return !ec1 && !ec2 && copied >= size;
                },
                60);
            // What the set-up wrote goes to disk now, not as writeback during the stretch.
            ::sync();
            std::this_thread::sleep_for(std::chrono::seconds(5));
            WINDOW changed = measure(pid, floor, seconds, dirs.events);
            report(state, changed, "with_");
            state.counters["change_pct"] = (changed.ours / plain.ours - 1) * 100;
        }

        if (floor > 0) {
            kill(floor, SIGTERM);
            waitpid(floor, nullptr, 0);
        }
        for (pid_t s : sleepers) kill(s, SIGKILL);
        for (pid_t s : sleepers) waitpid(s, nullptr, 0);
        if (write(commands[1], "quit\n", 5) != 5) kill(client, SIGTERM);
        close(commands[1]);
        waitpid(client, nullptr, 0);
        state.counters["cpu"] = cpu;
    }
}

BENCHMARK(BM_SideBySide)
    ->ArgName("scenario")  // 0 plain, 1 +2000 processes, 2 100 MB log, 3 50 snapshots
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One registered stand-in machine for the call benchmarks.
struct CALL_MACHINE {
    BENCH_DIRS dirs;
    std::string name = "bench_call_vm";
    CALL_MACHINE() {
        run_quietly(
            {"VBoxManage", "createvm", "--basefolder", dirs.root, "--name", name, "--register"});
    }
};

void BM_ShowVmInfoCall(benchmark::State& state) {
    CALL_MACHINE m;
    vboxmanage::VBOX_VM vm;
    VBOX_COMMAND command("showvminfo ");
    command.quoted(m.name).add("--machinereadable ");
    command.add_program_prefix();
    std::string output;
    for (auto _ : state) benchmark::DoNotOptimize(vm.vbm_popen_once(command, output));
    state.counters["output_bytes"] = static_cast<double>(output.size());
}

void BM_ShowVmInfoBareSpawn(benchmark::State& state) {
    CALL_MACHINE m;
    char* argv[] = {const_cast<char*>("VBoxManage"),        const_cast<char*>("-q"),
                    const_cast<char*>("showvminfo"),        m.name.data(),
                    const_cast<char*>("--machinereadable"), nullptr};
    std::string output;
    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        pid_t pid;
        int rc = posix_spawnp(&pid, "VBoxManage", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output.clear();
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
    }
    state.counters["output_bytes"] = static_cast<double>(output.size());
}

BENCHMARK(BM_ShowVmInfoBareSpawn)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ShowVmInfoCall)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
