// What supervising a real running machine costs the host: vmtender (through
// quelk-client) supervising one machine that runs the ticker guest, side by side
// with a plain loop of one `VBoxManage showvminfo NAME --machinereadable` a
// second (the least a supervisor must do) against a second machine with the same
// guest. Each side has its own VirtualBox home and service, so the service's CPU
// is told apart. Over VMT_BENCH_SECONDS (default 120) of both running, it reports
// per supervised hour the CPU seconds (utime+stime of /proc/PID/stat) of the
// supervisor itself, of its VBoxManage children (their cumulative times, once
// reaped: with this build's shell wrappers around VBoxManage, theirs too, alike on
// both sides), of VBoxSVC and its IPC daemon, and of the VM process; and the
// VBoxManage calls each side makes, by command (counted from /proc while they run).
// Needs VMT_REAL_VM (the directory of the VBoxManage of a VirtualBox that runs
// machines) and nasm; says why and exits 0 without them.
// Usage: realvm_supervision_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    double deadline = now() + seconds;
    while (now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

std::string program_on_path(const std::string& name) {
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// One side of the comparison: a VirtualBox home and service of its own.
struct SIDE {
    std::string name, root, home, socket_id, bin;

    std::vector<std::string> environment() const {
        return {"PATH=" + bin + ":/usr/bin:/bin", "VBOX_USER_HOME=" + home,
                "VBOX_IPC_SOCKETID=" + socket_id, "HOME=" + root, "LC_ALL=C"};
    }

    // Starts a program with this side's environment; stdin from `in` (or /dev/null),
    // stdout and stderr to `out`.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out, int in = -1) const {
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            int i = in >= 0 ? in : open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (o < 0 || i < 0) _exit(126);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            for (const std::string& kv : environment()) putenv(strdup(kv.c_str()));
            std::vector<char*> args;
            std::vector<std::string> copy = argv;
            for (std::string& a : copy) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid;
    }

    int vbox(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {bin + "/VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawn(argv, root + "/vbox-setup.txt");
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string machine_state(const std::string& vm) const {
        std::string out = root + "/state.txt";
        fs::remove(out);
        pid_t pid = spawn({bin + "/VBoxManage", "showvminfo", vm, "--machinereadable"}, out);
        if (pid > 0) waitpid(pid, nullptr, 0);
        std::string text = slurp(out);
        size_t at = text.find("\nVMState=\"");
        return at == std::string::npos ? ""
                                       : text.substr(at + 10, text.find('"', at + 10) - at - 10);
    }
};

// Processes whose environment holds VBOX_IPC_SOCKETID=id, by program name.
std::map<std::string, std::vector<int>> processes_of(const std::string& id) {
    std::map<std::string, std::vector<int>> found;
    std::string want = "VBOX_IPC_SOCKETID=" + id;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = slurp(entry.path().string() + "/environ");
        bool mine = false;
        for (size_t at = env.find(want); at != std::string::npos; at = env.find(want, at + 1)) {
            size_t end = at + want.size();
            if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0'))
                mine = true;
        }
        if (!mine) continue;
        std::string comm = slurp(entry.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found[comm].push_back(std::stoi(pid));
    }
    return found;
}

// utime+stime and cutime+cstime of a process, in seconds (split at the last ")").
struct CPU {
    double own = 0, children = 0;
};

CPU cpu_of(int pid) {
    CPU c;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return c;
    std::istringstream in(stat.substr(p + 2));
    std::vector<std::string> f;
    std::string field;
    while (in >> field) f.push_back(field);
    if (f.size() < 15) return c;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    c.own = (std::stod(f[11]) + std::stod(f[12])) / tick;
    c.children = (std::stod(f[13]) + std::stod(f[14])) / tick;
    return c;
}

// The figures of one side at one moment.
struct SAMPLE {
    CPU supervisor;
    double service = 0, ipc = 0, vm = 0;
    int calls = 0;
};

SAMPLE sample(int supervisor, const std::string& socket_id) {
    SAMPLE s;
    s.supervisor = cpu_of(supervisor);
    auto found = processes_of(socket_id);
    for (int pid : found["VBoxSVC"]) s.service += cpu_of(pid).own;
    for (int pid : found["VBoxXPCOMIPCD"]) s.ipc += cpu_of(pid).own;
    for (int pid : found["VBoxHeadless"]) s.vm += cpu_of(pid).own;
    return s;
}

std::atomic<bool> stop_loop{false};
void on_term(int) { stop_loop = true; }

// The plain loop: one showvminfo a second, its output read whole and dropped.
[[noreturn]] void plain_loop(const SIDE& side, const std::string& vm) {
    signal(SIGTERM, on_term);
    for (const std::string& kv : side.environment()) putenv(strdup(kv.c_str()));
    std::string program = side.bin + "/VBoxManage";
    double next = now();
    while (!stop_loop) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) _exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        char* argv[] = {program.data(), const_cast<char*>("showvminfo"),
                        const_cast<char*>(vm.c_str()), const_cast<char*>("--machinereadable"),
                        nullptr};
        pid_t pid;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char buf[65536];
        while (rc == 0 && (read(out[0], buf, sizeof buf) > 0 || errno == EINTR)) {
        }
        close(out[0]);
        if (rc == 0) waitpid(pid, nullptr, 0);
        next += 1;
        double wait = next - now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    _exit(0);
}

// The VBoxManage children of the two supervisors, counted by command while they
// run: /proc is looked at every 20 ms (a call lives far longer), each new child
// once it has become VBoxManage.
class CENSUS {
  public:
    CENSUS(int first, int second) : parents_{first, second} {
        thread_ = std::thread([this] { run(); });
    }
    ~CENSUS() {
        stop_ = true;
        thread_.join();
    }
    // Calls by command word ("showvminfo", "controlvm pause", ...) of parent 0 or 1.
    std::map<std::string, long> calls(int which) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[which];
    }

  private:
    void run() {
        while (!stop_) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc", ec)) {
                std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                int pid = std::stoi(name);
                if (seen_.count(pid)) continue;
                std::string stat = slurp(entry.path().string() + "/stat");
                size_t close = stat.rfind(')');
                if (close == std::string::npos) continue;
                int ppid = atoi(stat.c_str() + close + 4);
                int which = ppid == parents_[0] ? 0 : ppid == parents_[1] ? 1 : -1;
                if (which < 0 || stat.find("(VBoxManage)") == std::string::npos) continue;
                // In the middle of its exec the arguments may not be there yet.
                std::string command = command_of(slurp(entry.path().string() + "/cmdline"));
                if (command.empty()) continue;
                seen_.insert(pid);
                std::lock_guard<std::mutex> lock(mutex_);
                calls_[which][command] += 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::string command_of(const std::string& cmdline) {
        std::vector<std::string> args;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            args.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        // Past the program (a shell wrapper's script path too) and the options (-q).
        size_t i = 1;
        while (i < args.size() && (args[i].rfind("-", 0) == 0 || args[i].rfind("/", 0) == 0)) ++i;
        if (i >= args.size()) return "";
        std::string command = args[i];
        // The verb of controlvm, snapshot and bandwidthctl follows the machine.
        if ((command == "controlvm" || command == "snapshot" || command == "bandwidthctl") &&
            i + 2 < args.size())
            command += " " + args[i + 2];
        if (command == "list" && i + 1 < args.size()) command += " " + args[i + 1];
        return command;
    }

    int parents_[2];
    std::atomic<bool> stop_{false};
    std::set<int> seen_;
    std::mutex mutex_;
    std::map<std::string, long> calls_[2];
    std::thread thread_;
};

int fail(const std::string& why) {
    fprintf(stderr, "realvm_supervision_bench: %s\n", why.c_str());
    return 1;
}

// A job of one side run by quelk-client with vmtender, the ticker guest its disk.
struct JOB {
    const SIDE& side;
    std::string slot;
    pid_t client = -1;
    int commands = -1;

    JOB(const SIDE& s, const std::string& raw_disk) : side(s), slot(s.root + "/slot") {
        fs::create_directories(side.root + "/in");
        fs::create_directories(slot + "/shared");
        std::ofstream(side.root + "/in/vbox_job.xml")
            << "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>32</memory_size_mb>\n"
               "<enable_shared_directory/>\n"
               "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n</vbox_job>\n";
        side.vbox({"convertfromraw", raw_disk, side.root + "/in/vm_image.vdi", "--format", "VDI"});
    }

    void start(double seconds) {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        client =
            side.spawn({std::string(VMT_STANDIN_BIN) + "/quelk-client", "run", side.root + "/in",
                        "--slot", slot, "--events", side.root + "/events.tsv", "--progress", "none",
                        "--quiet", "--no-keys", "--stdin-commands", "--no-check", "--timeout",
                        std::to_string(static_cast<int>(seconds) + 600), "--app",
                        std::string(VMT_BIN) + "/vmtender"},
                       side.root + "/client.txt", pipe_ends[0]);
        close(pipe_ends[0]);
        commands = pipe_ends[1];
    }

    // vmtender's pid once its supervision loop runs (0 when it does not within the time).
    int wait_for_loop() const {
        int pid = 0;
        wait_until(
            [&] {
                auto found = processes_of(side.socket_id);
                pid = found["vmtender"].empty() ? 0 : found["vmtender"][0];
                return pid > 0 && slurp(slot + "/stderr.txt").find("Checkpoint Interval is now") !=
                                      std::string::npos;
            },
            180);
        return pid;
    }

    // The guest completes the job; a client that does not end is stopped.
    void complete() {
        if (client <= 0) return;
        std::ofstream(slot + "/shared/quelk_job_done") << "0\n0\n";
        if (!wait_until([&] { return waitpid(client, nullptr, WNOHANG) == client; }, 120)) {
            if (write(commands, "kill\n", 5) < 0) { /* the client is gone */
            }
            waitpid(client, nullptr, 0);
        }
        close(commands);
        client = -1;
    }

    // The machine vmtender made (quelk_...), as the side's VirtualBox lists it.
    std::string machine() const {
        std::string out = side.root + "/vms.txt";
        fs::remove(out);
        pid_t pid = side.spawn({side.bin + "/VBoxManage", "list", "vms"}, out);
        if (pid > 0) waitpid(pid, nullptr, 0);
        std::string text = slurp(out);
        size_t at = text.find("\"quelk_");
        return at == std::string::npos ? "" : text.substr(at + 1, text.find('"', at + 1) - at - 1);
    }
};

void report(const SAMPLE& a0, const SAMPLE& a1, const SAMPLE& b0, const SAMPLE& b1,
            const std::map<std::string, long>& job_calls,
            const std::map<std::string, long>& loop_calls, double hours) {
    auto per_hour = [hours](double a, double b) { return (b - a) / hours; };
    struct ROW {
        const char* what;
        double job, loop;
    } rows[] = {
        {"supervisor itself", per_hour(a0.supervisor.own, a1.supervisor.own),
         per_hour(b0.supervisor.own, b1.supervisor.own)},
        {"its VBoxManage children", per_hour(a0.supervisor.children, a1.supervisor.children),
         per_hour(b0.supervisor.children, b1.supervisor.children)},
        {"VBoxSVC", per_hour(a0.service, a1.service), per_hour(b0.service, b1.service)},
        {"VBoxXPCOMIPCD", per_hour(a0.ipc, a1.ipc), per_hour(b0.ipc, b1.ipc)},
    };
    double job = 0, loop = 0;
    printf("\nCPU seconds per supervised hour        vmtender   showvminfo loop\n");
    for (const ROW& r : rows) {
        printf("  %-32s %10.1f %10.1f\n", r.what, r.job, r.loop);
        job += r.job;
        loop += r.loop;
    }
    printf("  %-32s %10.1f %10.1f\n", "supervision (the four above)", job, loop);
    printf("  %-32s %10.1f %10.1f\n", "VM process (VBoxHeadless)", per_hour(a0.vm, a1.vm),
           per_hour(b0.vm, b1.vm));
    printf("  %-32s %10.2f\n", "supervision: vmtender / loop", loop > 0 ? job / loop : 0);
    auto total = [](const std::map<std::string, long>& calls) {
        long n = 0;
        for (const auto& [command, count] : calls) n += count;
        return n;
    };
    printf("  %-32s %10.0f %10.0f\n", "VBoxManage calls per hour", total(job_calls) / hours,
           total(loop_calls) / hours);
    printf("\nVBoxManage calls per hour, by command (vmtender)\n");
    for (const auto& [command, n] : job_calls)
        printf("  %-32s %10.0f\n", command.c_str(), n / hours);
}

std::map<std::string, long> minus(std::map<std::string, long> b,
                                  const std::map<std::string, long>& a) {
    for (const auto& [command, n] : a) b[command] -= n;
    return b;
}

}  // namespace

int main() {
    const char* dir = getenv("VMT_REAL_VM");
    if (!dir || !*dir) {
        printf(
            "skipped: no VirtualBox that runs machines given (VMT_REAL_VM names the directory "
            "of its VBoxManage)\n");
        return 0;
    }
    if (access((std::string(dir) + "/VBoxManage").c_str(), X_OK) != 0)
        return fail(std::string("VMT_REAL_VM=") + dir + " holds no VBoxManage");
    std::string nasm = program_on_path("nasm");
    if (nasm.empty()) {
        printf("skipped: nasm is not installed (the guest is assembled with it)\n");
        return 0;
    }
    double seconds = getenv("VMT_BENCH_SECONDS") ? atof(getenv("VMT_BENCH_SECONDS")) : 120;

    std::string tmpl = (fs::temp_directory_path() / "vmt-realvm-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return fail("mkdtemp failed");
    std::string root = tmpl, id = "vmt-bench-" + std::to_string(getpid());
    SIDE job_side{"vmtender", root + "/job", root + "/job/vbox", id + "-job", dir};
    SIDE loop_side{"loop", root + "/loop", root + "/loop/vbox", id + "-loop", dir};
    fs::create_directories(job_side.home);
    fs::create_directories(loop_side.home);
    std::string guests = std::string(VMT_SOURCE_DIR) + "/tests/realvm/guests/";
    std::string boot = root + "/ticker.bin", raw = root + "/ticker.raw";
    pid_t nasm_pid = job_side.spawn(
        {nasm, "-f", "bin", "-I", guests, "-o", boot, guests + "ticker.asm"}, root + "/nasm.txt");
    waitpid(nasm_pid, nullptr, 0);
    std::string sector = slurp(boot);
    if (sector.size() != 512)
        return fail("the guest did not assemble: " + slurp(root + "/nasm.txt"));
    sector.resize(1 << 20, '\0');
    std::ofstream(raw, std::ios::binary) << sector;

    // Both machines are made and started by vmtender, so that they are alike; the
    // loop's vmtender is then killed and the plain loop watches its machine instead.
    JOB job(job_side, raw), loop_job(loop_side, raw);
    loop_job.start(seconds);
    int loop_vmtender = loop_job.wait_for_loop();
    std::string vm = loop_job.machine();
    if (loop_vmtender > 0) kill(loop_vmtender, SIGKILL);
    waitpid(loop_job.client, nullptr, 0);
    close(loop_job.commands);
    loop_job.client = -1;
    int status = 0;
    if (loop_vmtender <= 0 || vm.empty() || loop_side.machine_state(vm) != "running")
        status = fail("the loop's machine did not come up; see " + root);

    pid_t looper = -1;
    int vmtender = 0;
    if (status == 0) {
        looper = fork();
        if (looper == 0) plain_loop(loop_side, vm);
        job.start(seconds);
        vmtender = job.wait_for_loop();
        if (vmtender <= 0) status = fail("vmtender's machine did not come up; see " + root);
    }
    if (status == 0) {
        printf("supervising for %.0f s: vmtender %d (machine of %s), loop %d (%s)\n", seconds,
               vmtender, job_side.home.c_str(), looper, vm.c_str());
        fflush(stdout);
        CENSUS census(vmtender, looper);
        // Let the census see the children already running before counting from here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SAMPLE a0 = sample(vmtender, job_side.socket_id), b0 = sample(looper, loop_side.socket_id);
        auto job_calls0 = census.calls(0), loop_calls0 = census.calls(1);
        double t0 = now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        SAMPLE a1 = sample(vmtender, job_side.socket_id), b1 = sample(looper, loop_side.socket_id);
        double hours = (now() - t0) / 3600;
        report(a0, a1, b0, b1, minus(census.calls(0), job_calls0),
               minus(census.calls(1), loop_calls0), hours);
    }

    // The end: the job completes and removes its machine; the loop's machine goes.
    job.complete();
    if (looper > 0) {
        kill(looper, SIGTERM);
        waitpid(looper, nullptr, 0);
    }
    if (!vm.empty()) {
        loop_side.vbox({"controlvm", vm, "poweroff"});
        loop_side.vbox({"unregistervm", vm, "--delete"});
    }
    for (const SIDE* side : {&job_side, &loop_side}) {
        if (!wait_until([&] { return processes_of(side->socket_id).empty(); }, 30)) {
            for (const auto& [name, pids] : processes_of(side->socket_id))
                for (int pid : pids) kill(pid, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all("/tmp/.vbox-" + side->socket_id + "-ipc", ec);
    }
    if (status == 0) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return status;
}
