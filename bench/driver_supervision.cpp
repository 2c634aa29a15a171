// vmtender's own cost while it supervises a machine: runs one job through
// quelk-client and the VirtualBox stand-in for VMT_BENCH_SECONDS (default 180)
// and reports
//   cpu_s_per_hour   vmtender's user+system CPU (not its VBoxManage children)
//                    during supervision, extrapolated to an hour
//   peak_rss_kib     its peak resident memory (VmHWM)
//   fds_start/end    its open descriptors once the loop runs and near the end
//   elapsed_error_pct  elapsed time counted by the loop against the wall clock
//                    (from the progress reports: fraction_done x job_duration),
//                    in percent: negative when the loop counts too little
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace fs = std::filesystem;

namespace {

const double JOB_DURATION = 100000;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double own_cpu_seconds(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(stat.substr(p + 2));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    if (f.size() < 13) return -1;
    // Fields 14 and 15 (utime, stime), counted from the state at index 0.
    return (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
}

long peak_rss_kib(int pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int open_fds(int pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The elapsed time in a status message: fraction_done x job_duration.
bool elapsed_of(const quelk_client::EVENT& e, double& elapsed) {
    std::string text = e.get("text");
    size_t p = text.find("<fraction_done>");
    if (p == std::string::npos) return false;
    elapsed = std::strtod(text.c_str() + p + 15, nullptr) * JOB_DURATION;
    return true;
}

void BM_Supervision(benchmark::State& state) {
    double seconds = getenv("VMT_BENCH_SECONDS") ? atof(getenv("VMT_BENCH_SECONDS")) : 180;
    char tmpl[] = "/tmp/vmt_bench_driver_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string job = root + "/job", slot = root + "/slot", home = root + "/vbox",
                events = root + "/events.tsv";
    fs::create_directories(job);
    fs::create_directories(home);
    std::ofstream(job + "/vbox_job.xml")
        << "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</"
           "memory_size_mb><enable_shared_directory/>"
           "<job_duration>"
        << JOB_DURATION << "</job_duration></vbox_job>\n";
    std::ofstream(job + "/vm_image.vdi") << "#!/bin/sh\nwhile :; do sleep 1; done\n";

    for (auto _ : state) {
        pid_t client = fork();
        if (client == 0) {
            std::string path = std::string(VMT_STANDIN_BIN) + ":" + getenv("PATH");
            setenv("PATH", path.c_str(), 1);
            setenv("VBOX_USER_HOME", home.c_str(), 1);
            std::string quit = std::to_string(static_cast<int>(seconds)) + ":quit";
            std::string client_bin = std::string(VMT_STANDIN_BIN) + "/quelk-client";
            std::string app = std::string(VMT_BIN) + "/vmtender";
            execl(client_bin.c_str(), client_bin.c_str(), "run", job.c_str(), "--slot",
                  slot.c_str(), "--events", events.c_str(), "--quiet", "--progress", "none",
                  "--no-keys", "--checkpoint-period", "100000", "--at", quit.c_str(), "--app",
                  app.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The job's pid from the client's start event, then the loop's start.
        int pid = 0;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < give_up) {
            if (!pid) {
                for (const auto& e : quelk_client::read_event_file(events))
                    if (e.kind == "start") pid = std::atoi(e.get("pid").c_str());
            }
            if (pid &&
                slurp(slot + "/stderr.txt").find("Preference change detected") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!pid) {
            state.SkipWithError("the job did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int fds_start = open_fds(pid);
        double cpu_start = own_cpu_seconds(pid);
        auto wall_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 10));
        double cpu_end = own_cpu_seconds(pid);
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        int fds_end = open_fds(pid);
        long rss = peak_rss_kib(pid);
        int status = 0;
        waitpid(client, &status, 0);

        // Counted elapsed time against the client's clock, over the reports
        // of the supervised stretch.
        std::vector<std::pair<double, double>> points;
        for (const auto& e : quelk_client::read_event_file(events)) {
            double elapsed;
            if (e.kind == "status" && elapsed_of(e, elapsed) && elapsed > 0)
                points.emplace_back(e.time, elapsed);
        }
        // The slope of counted against wall time, fitted over every report but
        // the first and last few: the client stamps a report when it takes it
        // (every 50 ms), and the fit averages that jitter out.
        double error_pct = -1;
        if (points.size() > 20) {
            double n = 0, st = 0, se = 0, stt = 0, ste = 0;
            for (size_t i = 5; i + 5 < points.size(); ++i) {
                double t = points[i].first - points[5].first,
                       e = points[i].second - points[5].second;
                n += 1;
                st += t;
                se += e;
                stt += t * t;
                ste += t * e;
            }
            double slope = (n * ste - st * se) / (n * stt - st * st);
            error_pct = (slope - 1) * 100;
        }
        state.counters["cpu_s_per_hour"] = (cpu_end - cpu_start) / wall * 3600;
        state.counters["peak_rss_kib"] = static_cast<double>(rss);
        state.counters["fds_start"] = fds_start;
        state.counters["fds_end"] = fds_end;
        state.counters["elapsed_error_pct"] = error_pct;
        state.counters["supervised_s"] = wall;
        state.counters["reports"] = static_cast<double>(points.size());
    }
    std::error_code ec;
    if (!getenv("VMT_BENCH_KEEP")) fs::remove_all(root, ec);
}

BENCHMARK(BM_Supervision)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
