// A real Linux guest under QEMU, driven through the stand-in VBoxManage (needs QEMU and
// scripts/build-guest's bundle; without them every benchmark says why and skips):
//   BM_BootToJob       startvm until the guest's job prints its first line (TCG; KVM too
//                      where /dev/kvm boots a guest: the stand-in falls back otherwise)
//   BM_SaveState       controlvm savestate of a running guest (128 MB); counter restore_s:
//                      the startvm from that saved state, until the machine runs again
//   BM_Snapshot        snapshot take of a running guest (savevm into its qcow2 disk)
//   BM_IdleGuest       an idle guest over 10 s: share of a core of the VM process tree,
//                      and QEMU's resident memory
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/procinfo.h"
#include "support/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

// An empty VMT_GUEST_BUNDLE counts as unset, so the default path under the source directory
// applies to both cases.
std::string bundle() {
    const char* b = getenv("VMT_GUEST_BUNDLE");
    return b && *b ? b : std::string(VMT_SOURCE_DIR) + "/build/guest/guest-bundle.tar";
}

// A file that can't be opened reads as an empty string, so a log that does not exist yet looks
// like one without the awaited text.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One machine in a VirtualBox home of its own, its disk the guest bundle.
struct MACHINE {
    // VBOX_USER_HOME is set for the whole process and inherited by each VBoxManage child, so two
    // MACHINE objects must not be alive at once: the later one would redirect the earlier one's
    // commands.
    std::string root, home, slot, name = "bench";
    explicit MACHINE(const std::string& job) {
        std::string tmpl = test_temp_dir() + "/vmt-realguest-bench-XXXXXX";
        root = mkdtemp(tmpl.data());
        home = root + "/vbox";
        slot = root + "/slot";
        fs::create_directories(slot + "/shared");
        // The temporary stream closes at the end of this statement, so the job is on the file
        // system before the machine starts.
        std::ofstream(slot + "/shared/guest_job") << job;
        std::error_code ec;
        // A hard link avoids copying the bundle but fails across file systems, hence the copy
        // below. Resolving the path first links the file itself, not a symbolic link to it.
        fs::create_hard_link(fs::canonical(bundle()), slot + "/disk.vdi", ec);
        if (ec) fs::copy_file(fs::canonical(bundle()), slot + "/disk.vdi");
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        // The order matters: the machine must be registered before it can be named, and the "ide"
        // controller must exist before the disk is attached. Exit codes are dropped here, so a
        // failed step shows up later as a wait_log timeout.
        vbm({"createvm", "--name", name, "--basefolder", slot, "--register"});
        vbm({"modifyvm", name, "--memory", "128"});
        vbm({"storagectl", name, "--name", "ide", "--add", "ide"});
        vbm({"storageattach", name, "--storagectl", "ide", "--port", "0", "--device", "0", "--type",
             "hdd", "--medium", slot + "/disk.vdi"});
        vbm({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot + "/shared"});
    }
    // Power-off comes before unregistering, and its result is ignored because the machine may not
    // be running. This also runs on the early returns of the benchmarks.
    ~MACHINE() {
        vbm({"controlvm", name, "poweroff"});
        vbm({"unregistervm", name, "--delete"});
        fs::remove_all(root);
    }
    // Blocks until VBoxManage exits, so timing a call covers the whole command. Returns its exit
    // code, 127 when it could not be executed, or 1 when a signal ended it.
    static int vbm(const std::vector<std::string>& args) {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<char*> argv;
            std::string exe = std::string(VMT_STANDIN_BIN) + "/VBoxManage";
            argv.push_back(exe.data());
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    }
    std::string log() const { return slurp(slot + "/" + name + "/Logs/VBox.log"); }
    // First line of the file; without the file the result, and so the benchmark's label, is empty.
    std::string accel() const {
        std::string a = slurp(slot + "/" + name + "/standin-qemu/accel");
        return a.substr(0, a.find('\n'));
    }
    // Waits until the VM log holds the text n times; false after the limit.
    bool wait_log(const std::string& text, int n = 1, double limit = 120) const {
        // The whole log is read again on each pass, so a measured time can be late by the 5 ms
        // pause plus one read.
        for (double end = now() + limit; now() < end;) {
            std::string l = log();
            int k = 0;
            for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++k;
            if (k >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int vm_pid() const {
        std::string l = log();
        size_t p = l.find("Process ID: ");
        // 12 is the length of "Process ID: ", which puts atoi on the first digit.
        return p == std::string::npos ? 0 : atoi(l.c_str() + p + 12);
    }
};

// "ready" appears once; the first "tick" follows at least a second later and shows that the
// guest's loop is running.
const char* const TICKER = "echo ready\nwhile :; do sleep 1; echo tick; done\n";

// Must pass before a MACHINE is built, because its constructor throws when the bundle does not
// exist.
bool usable(benchmark::State& state) {
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0) {
        state.SkipWithError("QEMU (qemu-system-x86_64) is not installed");
        return false;
    }
    if (!fs::exists(bundle())) {
        state.SkipWithError(("no guest bundle at " + bundle() + " (scripts/build-guest)").c_str());
        return false;
    }
    return true;
}

void BM_BootToJob(benchmark::State& state) {
    if (!usable(state)) return;
    std::string accel;
    for (auto _ : state) {
        // A new machine per iteration makes each start a fresh boot. Its set-up and removal stay
        // out of the result, which is the time set by hand.
        MACHINE m(TICKER);
        double t0 = now();
        MACHINE::vbm({"startvm", m.name, "--type", "headless"});
        if (!m.wait_log("main     ready")) {
            state.SkipWithError("the guest did not boot");
            return;
        }
        state.SetIterationTime(now() - t0);
        // Read while the machine still exists, since its destructor deletes the directory holding
        // this file.
        accel = m.accel();
    }
    state.SetLabel(accel);
}
BENCHMARK(BM_BootToJob)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SaveState(benchmark::State& state) {
    if (!usable(state)) return;
    double restore = 0;
    for (auto _ : state) {
        MACHINE m(TICKER);
        MACHINE::vbm({"startvm", m.name, "--type", "headless"});
        if (!m.wait_log("main     tick")) {
            state.SkipWithError("the guest did not boot");
            return;
        }
        double t0 = now();
        MACHINE::vbm({"controlvm", m.name, "savestate"});
        state.SetIterationTime(now() - t0);
        double t1 = now();
        MACHINE::vbm({"startvm", m.name, "--type", "headless"});  // returns once it runs
        restore += now() - t1;
    }
    // Mean over the iterations: restores of 2, 3 and 4 s give 9 / 3 = 3.
    state.counters["restore_s"] = benchmark::Counter(restore / state.iterations());
}
BENCHMARK(BM_SaveState)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
    if (!usable(state)) return;
    // One machine serves all iterations, so snapshots pile up on it and each needs its own name,
    // s1 to s5.
    MACHINE m(TICKER);
    MACHINE::vbm({"startvm", m.name, "--type", "headless"});
    if (!m.wait_log("main     tick")) {
        state.SkipWithError("the guest did not boot");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        double t0 = now();
        MACHINE::vbm({"snapshot", m.name, "take", "s" + std::to_string(++n)});
        state.SetIterationTime(now() - t0);
    }
}
BENCHMARK(BM_Snapshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Resident kB of the QEMU process that pid started (0 when there is none).
long qemu_rss_kb(int pid) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Names such as "self" convert to 0 and are skipped.
        if (atoi(e.path().filename().c_str()) <= 0) continue;
        std::string st = slurp(e.path().string() + "/stat");
        size_t close = st.rfind(')');
        // The kernel cuts process names to 15 characters, so the match is on the opening part. A
        // process that has ended meanwhile reads as empty and is skipped.
        if (close == std::string::npos || st.find("(qemu-system") == std::string::npos) continue;
        // In "50 (qemu-system-x86) S 42", the parent's pid 42 starts four characters after the
        // closing bracket. Only a direct child of pid matches.
        if (atoi(st.c_str() + close + 4) != pid) continue;  // after ") S "
        std::string status = slurp(e.path().string() + "/status");
        size_t r = status.find("VmRSS:");
        return r == std::string::npos ? 0 : atol(status.c_str() + r + 6);
    }
    return 0;
}

void BM_IdleGuest(benchmark::State& state) {
    if (!usable(state)) return;
    // The long sleep keeps the guest quiet, and no "tick" is printed, so the wait below is for
    // "ready".
    MACHINE m("echo ready\nwhile :; do sleep 60; done\n");
    MACHINE::vbm({"startvm", m.name, "--type", "headless"});
    if (!m.wait_log("main     ready")) {
        state.SkipWithError("the guest did not boot");
        return;
    }
    int pid = m.vm_pid();
    double share = 0;
    long rss = 0;
    for (auto _ : state) {
        double c0 = process_tree_cpu_time(pid), t0 = now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double c1 = process_tree_cpu_time(pid), t1 = now();
        rss = qemu_rss_kb(pid);
        // Divides by the time really elapsed, not the nominal 10 s: 0.5 s of CPU over 10 s is
        // 0.05, reported as 5 percent of one core.
        share = (c1 - c0) / (t1 - t0);
        state.SetIterationTime(t1 - t0);
    }
    state.counters["cpu_percent"] = benchmark::Counter(share * 100);
    state.counters["qemu_rss_mb"] = benchmark::Counter(rss / 1024.0);
}
BENCHMARK(BM_IdleGuest)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
