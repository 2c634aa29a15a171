/*
 * Runs a given VirtualBox installation under a private home and IPC socket id, so that its
 * services stay apart from others on the host. A scope swaps three environment variables when it
 * is built, runs VBoxManage as a child process, and on its end restores them and waits for its
 * services to go. The socket id ties this together: processes inherit it in their environment, and
 * the scan of /proc finds them by it. Removal of machines uses both the commands and that scan.
 */
#include "realvbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace realvbox {

namespace {

// A file that can't be opened reads as an empty string, so a process that ends during the scan
// simply doesn't match.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A variable that was unset is removed again, not set to an empty value.
void set_or_unset(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

// An unset or empty variable leaves given false, while a wrong directory leaves it true with an
// empty result, so a caller can tell the two apart.
std::string given_bin(std::string& why, bool& given) {
    const char* dir = getenv("VMT_REAL_VBOX");
    given = dir && *dir;
    if (!given) {
        why = "no real VirtualBox given (VMT_REAL_VBOX names the directory of its VBoxManage)";
        return "";
    }
    std::string program = std::string(dir) + "/VBoxManage";
    if (dir[0] != '/' || access(program.c_str(), X_OK) != 0) {
        why = "VMT_REAL_VBOX=" + std::string(dir) + " is no absolute directory holding VBoxManage";
        return "";
    }
    return dir;
}

SERVICE_SCOPE::SERVICE_SCOPE(const std::string& bin_dir, const std::string& home_dir)
    : bin(bin_dir), home(home_dir) {
    // Counts across the whole process, so scopes of one process get different ids, such as
    // vmt-812-0 and then vmt-812-1.
    static std::atomic<int> serial{0};
    socket_id = "vmt-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    fs::create_directories(home);
    auto keep = [](const char* name, std::string& old, bool& had) {
        const char* v = getenv(name);
        had = v != nullptr;
        // Copied at once, because the setenv calls below may invalidate what getenv returned.
        if (v) old = v;
    };
    keep("PATH", old_path, had_path);
    keep("VBOX_USER_HOME", old_home, had_home);
    keep("VBOX_IPC_SOCKETID", old_id, had_id);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    setenv("VBOX_IPC_SOCKETID", socket_id.c_str(), 1);
}

SERVICE_SCOPE::~SERVICE_SCOPE() {
    set_or_unset("PATH", had_path, old_path);
    set_or_unset("VBOX_USER_HOME", had_home, old_home);
    set_or_unset("VBOX_IPC_SOCKETID", had_id, old_id);
    // VBoxSVC and its IPC daemon end about 5 s after the last call. Wait for
    // that, so no service outlives its test's home; a stuck one is left to end
    // by itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!service_processes(socket_id).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Asked again because the loop may also have ended at its deadline; the socket directory goes
    // only once no process uses it.
    if (service_processes(socket_id).empty()) {
        std::error_code ec;
        fs::remove_all("/tmp/.vbox-" + socket_id + "-ipc", ec);
    }
}

std::vector<std::string> SERVICE_SCOPE::environment() const {
    return {"PATH=" + bin + ":/usr/bin:/bin", "VBOX_USER_HOME=" + home,
            "VBOX_IPC_SOCKETID=" + socket_id};
}

ANSWER SERVICE_SCOPE::run(const std::vector<std::string>& args) const {
    ANSWER a;
    // Built before the fork, so parent and child agree on the names. Calls from one process with
    // the same home share these files and must not overlap.
    std::string base = home + "/.answer-" + std::to_string(getpid());
    std::string out_file = base + ".out", err_file = base + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
        // opened descriptors close.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::string program = bin + "/VBoxManage";
        std::vector<char*> argv;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit code passes through, and a death by signal becomes 128 plus its number: SIGKILL
        // (9) gives 137.
        a.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    a.out = slurp(out_file);
    a.err = slurp(err_file);
    unlink(out_file.c_str());
    unlink(err_file.c_str());
    return a;
}

std::vector<int> service_processes(const std::string& id) {
    std::vector<int> pids;
    std::string want = "VBOX_IPC_SOCKETID=" + id;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        if (pid == getpid()) continue;
        std::string env = slurp(entry.path().string() + "/environ");
        size_t at = 0;
        while ((at = env.find(want, at)) != std::string::npos) {
            size_t end = at + want.size();
            // Entries in environ are separated by null bytes. Checking both ends makes the whole
            // entry match, so id vmt-812-1 doesn't pick up vmt-812-10.
            if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) {
                pids.push_back(pid);
                break;
            }
            at = end;
        }
    }
    return pids;
}

// The closing dot matters: 7.1.4 matches, 7.10.2 does not.
bool runs_machines(const std::string& version) { return version.rfind("7.1.", 0) == 0; }

MACHINES_REMOVED::~MACHINES_REMOVED() {
    std::istringstream vms(service_.run({"list", "vms"}).out);
    for (std::string line; std::getline(vms, line);) {
        // Searched from the end, since a machine's name comes before its UUID and may hold braces
        // itself.
        size_t open = line.rfind('{'), close = line.rfind('}');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string uuid = line.substr(open + 1, close - open - 1);
        // Power off comes first, as a running machine can't be unregistered. The answers are
        // ignored: a machine that is already off or has no saved state just makes its step fail.
        service_.run({"controlvm", uuid, "poweroff"});
        service_.run({"discardstate", uuid});
        service_.run({"unregistervm", uuid, "--delete"});
    }
    // A VM process that would not power off (its service had to start anew, say).
    for (int pid : service_processes(service_.socket_id)) {
        std::string exe;
        std::error_code ec;
        exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
        // Only VM processes are killed; the services that carry the same id are left to end by
        // themselves.
        if (exe == "VBoxHeadless") kill(pid, SIGKILL);
    }
}

}  // namespace realvbox
