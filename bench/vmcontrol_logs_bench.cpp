// Per-poll work on the VM log, with a 1 MB and a 50 MB VBox.log side by side:
//   BM_PollLogWork     poll_vm_state(true) with an instant scripted VBoxManage, so
//                      only vmtender's own work is timed (slot copies, tail, guest echo)
//   BM_LogRefresh      read_vm_log(tail 8192) + echo_guest_log after one new line
//   BM_WholeCopyBaseline  the same refresh done by copying the whole log each time
// Each iteration first appends one guest line to the source, as a running VM does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/readfile.h"
#include "support/temp_dir_test_util.h"
#include "vmcontrol/vbox_vm.h"

namespace {

// Answers every call at once: the machine is running.
struct INSTANT_RUNNER : VBOXMANAGE_RUNNER {
    int run(const std::vector<std::string>&, double, std::string& out, CHILD_END&) override {
        out = "name=\"slot_1\"\nVMState=\"running\"\n";
        return 0;
    }
};

struct SLOT {
    explicit SLOT(size_t log_bytes) {
        std::string tmpl = test_temp_dir() + "/vmt-logs-bench-XXXXXX";
        dir = mkdtemp(tmpl.data());
        old = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        std::filesystem::create_directories("slot_1/Logs");
        std::ofstream out(src, std::ios::binary);
        std::string line =
            "00:00:01.524599 Changing the VM state from 'RESUMING' to 'RUNNING' and padding\n";
        for (size_t n = 0; n < log_bytes; n += line.size()) out << line;
        vm.machine_name = vm.vm_ref = "slot_1";
        vm.active = true;
        // Silence the echoed guest lines.
        saved_err = dup(2);
        freopen("/dev/null", "w", stderr);
    }
    ~SLOT() {
        fflush(stderr);
        dup2(saved_err, 2);
        close(saved_err);
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    void append_guest_line() {
        ++n;
        std::ofstream(src, std::ios::binary | std::ios::app)
            << "00:" << (10 + n / 3600000 % 80) << ":" << (10 + n / 60000 % 50) << "."
            << (100000 + n % 900000) << " VMMDev: Guest Log: 06:10:33.139651 main     step " << n
            << "\n";
    }
    // The copy is byte-identical to its source (checked once, after the timed loop).
    bool copy_matches() const {
        std::string a, b;
        return read_file_string(src.c_str(), a) == 0 && read_file_string("VBox.log", b) == 0 &&
               a == b;
    }
    std::string dir;
    std::filesystem::path old;
    std::string src = "slot_1/Logs/VBox.log";
    INSTANT_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
    int saved_err = -1;
    long n = 0;
};

constexpr size_t MB = 1024 * 1024;

void BM_PollLogWork(benchmark::State& state) {
    SLOT slot(static_cast<size_t>(state.range(0)) * MB);
    slot.vm.poll_vm_state(true);  // the first read copies the whole log once
    for (auto _ : state) {
        slot.append_guest_line();
        benchmark::DoNotOptimize(slot.vm.poll_vm_state(true));
    }
    if (!slot.copy_matches()) state.SkipWithError("slot copy differs from VBox.log");
    state.SetLabel(std::to_string(state.range(0)) + " MB VM log");
}

void BM_LogRefresh(benchmark::State& state) {
    SLOT slot(static_cast<size_t>(state.range(0)) * MB);
    std::string tail;
    slot.vm.read_vm_log(tail, true, 8192);
    for (auto _ : state) {
        slot.append_guest_line();
        slot.vm.read_vm_log(slot.vm.vm_log_tail, true, 8192);
        slot.vm.echo_guest_log();
    }
    if (!slot.copy_matches()) state.SkipWithError("slot copy differs from VBox.log");
    state.SetLabel(std::to_string(state.range(0)) + " MB VM log");
}

void BM_WholeCopyBaseline(benchmark::State& state) {
    SLOT slot(static_cast<size_t>(state.range(0)) * MB);
    std::string copy = slot.dir + "/VBox.log";
    std::string text;
    for (auto _ : state) {
        slot.append_guest_line();
        // Twice per poll, as the tail refresh and the guest echo each read the log.
        for (int i = 0; i < 2; ++i) {
            copy_file(slot.src.c_str(), copy.c_str());
            read_file_string(copy.c_str(), text, 8192, true);
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(std::to_string(state.range(0)) + " MB VM log, whole copy");
}

}  // namespace

BENCHMARK(BM_PollLogWork)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogRefresh)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeCopyBaseline)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
