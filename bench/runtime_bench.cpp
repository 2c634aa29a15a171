// The client channels' round trip, the timer thread's CPU cost while idle
// (per tick, and measured on the real thread, both scaled to an hour), and
// parse_init_data_file on a realistic file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "runtime/runtime_state.h"
#include "support/temp_dir_test_util.h"
#include "support/timeutil.h"

namespace {

// A scratch slot holding an init_data.xml and a mapped segment, so the
// runtime attaches as it does under a client. Returns the client's view.
CLIENT_SHM* prepare_slot() {
    static CLIENT_SHM* client = nullptr;
    if (client) return client;
    std::string tmpl = test_temp_dir() + "/vmt-runtime-bench-XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) abort();
    FILE* f = fopen("init_data.xml", "w");
    fprintf(
        f,
        "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>%d</client_pid>\n</app_init_data>\n",
        static_cast<int>(getpid()));
    fclose(f);
    void* addr = nullptr;
    if (create_shmem_file(MMAPPED_FILE_NAME, CLIENT_SHM_SIZE, &addr) != 0) abort();
    client = static_cast<CLIENT_SHM*>(addr);
    quelk_diag_setup(0);
    RUNTIME_OPTIONS opts{0, 1, 1};
    if (runtime_setup(&opts) != 0 || quelk_standalone()) abort();
    return client;
}

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds per iteration (one simulated second) scaled to an hour.
void report_per_hour(benchmark::State& state, double cpu) {
    state.counters["cpu_s_per_hour"] = cpu / static_cast<double>(state.iterations()) * 3600.0;
}

double process_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_put_take_round_trip(benchmark::State& state) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    const char* msg =
        "<current_cpu_time>1.234560e+03</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.200000e+03</checkpoint_cpu_time>\n"
        "<fraction_done>4.500000e-01</fraction_done>\n";
    char out[SHM_MSG_BUF];
    for (auto _ : state) {
        put_msg(&ch, msg);
        take_msg(&ch, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_put_take_round_trip);

// Ten ticks are one second of the timer thread's work (sleep excluded): the
// inbound channels polled ten times, then the once-a-second steps.
void BM_timer_second_idle(benchmark::State& state) {
    prepare_slot();
    double start = thread_cpu_seconds();
    for (auto _ : state) {
        for (int i = 0; i < 10; i++) timer_tick();
    }
    report_per_hour(state, thread_cpu_seconds() - start);
}
BENCHMARK(BM_timer_second_idle);

// The same second with a heartbeat and a status report to take, as under a
// live client.
void BM_timer_second_with_heartbeat(benchmark::State& state) {
    CLIENT_SHM* client = prepare_slot();
    char out[SHM_MSG_BUF];
    double start = thread_cpu_seconds();
    for (auto _ : state) {
        put_msg(&client->heartbeat_in, "<heartbeat/><wss>123456789</wss><max_wss>2e9</max_wss>");
        for (int i = 0; i < 10; i++) timer_tick();
        quelk_report_progress(10, 5, 0.5);
        take_msg(&client->status_out, out);
    }
    report_per_hour(state, thread_cpu_seconds() - start);
}
BENCHMARK(BM_timer_second_with_heartbeat);

// Baseline for the next figure: a thread that only sleeps 0.1 s in a loop,
// so the cost of the wake-ups themselves is visible.
void BM_sleep_loop_baseline(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        double before = process_cpu_seconds();
        std::thread t([&] {
            while (!stop) sleep_seconds(0.1);
        });
        usleep(static_cast<useconds_t>(seconds * 1e6));
        stop = true;
        t.join();
        cpu += process_cpu_seconds() - before;
    }
    state.counters["cpu_s_per_hour"] =
        cpu / static_cast<double>(state.iterations()) * 3600.0 / seconds;
}
BENCHMARK(BM_sleep_loop_baseline)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

// The real thread, sleeps and wake-ups included: the process's CPU time over
// a stretch of wall time while the main thread only sleeps, scaled to an hour.
void BM_timer_thread_real(benchmark::State& state) {
    prepare_slot();
    static bool started = false;
    if (!started) {
        if (start_timer_thread() != 0) abort();
        started = true;
    }
    const double seconds = static_cast<double>(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        double before = process_cpu_seconds();
        usleep(static_cast<useconds_t>(seconds * 1e6));
        cpu += process_cpu_seconds() - before;
    }
    double per_run = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_s_per_hour"] = per_run * 3600.0 / seconds;
}
BENCHMARK(BM_timer_thread_real)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

void BM_parse_init_data_file(benchmark::State& state) {
    FILE* src = fopen(VMT_SOURCE_DIR "/src/runtime/testdata/init_data.xml", "r");
    if (!src) {
        state.SkipWithError("no sample init_data.xml");
        return;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), src)) > 0) text.append(buf, n);
    fclose(src);
    APP_INIT_DATA aid;
    for (auto _ : state) {
        FILE* f = fmemopen(text.data(), text.size(), "r");
        int r = parse_init_data_file(f, aid);
        fclose(f);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_init_data_file);

}  // namespace

BENCHMARK_MAIN();
