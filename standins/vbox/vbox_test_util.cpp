/*
 * Runs the built VBoxManage as a child process, collects its output and exit status, and looks in
 * /proc for processes its machines leave behind. SetUp makes a temporary root holding a home and a
 * slot, and vbm hands that home to the child through the environment. The other fixture methods
 * call vbm or use files under those directories. TearDown searches /proc for the same home string,
 * so the entry vbm sets and the one searched for must keep the same form.
 */
#include "vbox_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir_test_util.h"

extern char** environ;

namespace vbtest {

// A file that cannot be opened reads as an empty string, which is how the /proc helpers notice a
// process that has gone.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool eventually(const std::function<bool()>& pred, double limit_seconds) {
    struct timespec start {
    }, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (pred()) return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared: a limit of 5 ends when the difference reaches 6, after just
        // over 5 to about 6 real seconds. By then pred has run at least once.
        if (static_cast<double>(now.tv_sec - start.tv_sec) > limit_seconds) return false;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

static std::vector<std::string> stat_fields(int pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts after the last one: 12 (a) b) S 1 gives S and 1.
    size_t p = s.rfind(')');
    std::vector<std::string> f;
    if (p == std::string::npos) return f;
    std::istringstream in(s.substr(p + 2));
    std::string w;
    while (in >> w) f.push_back(w);
    return f;  // f[0] is field 3
}

char proc_state(int pid) {
    auto f = stat_fields(pid);
    return f.empty() ? 0 : f[0][0];
}

int parent_of(int pid) {
    auto f = stat_fields(pid);
    return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
}

int session_of(int pid) {
    auto f = stat_fields(pid);
    return f.size() > 3 ? std::atoi(f[3].c_str()) : 0;
}

bool alive(int pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        // Names that are not numbers, such as self, convert to 0 and are passed over.
        int p = std::atoi(e->d_name);
        if (p > 0 && parent_of(p) == pid && alive(p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

double tree_cpu_seconds(int pid) {
    auto f = stat_fields(pid);
    if (f.size() < 13) return 0;
    // User and system time, fields 14 and 15. At 100 ticks per second, 250 and 50 make 3 seconds.
    double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    double total = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    // children_of returns live processes, so a child that exits takes its time out of the total.
    for (int c : children_of(pid)) total += tree_cpu_seconds(c);
    return total;
}

std::vector<int> processes_of_home(const std::string& home) {
    std::vector<int> out;
    // Entries in environ end with a NUL. Having one on both sides forces a whole-entry match, so
    // home /t/a does not match /t/ab; the NUL put before the file's text lets its first entry
    // match too.
    std::string want = std::string(1, '\0') + "VBOX_USER_HOME=" + home + '\0';
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int p = std::atoi(e->d_name);
        if (p <= 0 || p == getpid() || !alive(p)) continue;
        if ((std::string(1, '\0') + slurp("/proc/" + std::to_string(p) + "/environ")).find(want) !=
            std::string::npos)
            out.push_back(p);
    }
    closedir(d);
    return out;
}

void VBoxTest::SetUp() {
    std::string tmpl = test_temp_dir() + "/vbox-standin-test-XXXXXX";
    // root is assigned only after mkdtemp succeeds, because TearDown takes an empty root to mean
    // there is nothing to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root + "/home";
    slot = root + "/slot";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    mkdir((slot + "/shared").c_str(), 0755);
}

void VBoxTest::TearDown() {
    if (root.empty()) return;  // skipped before SetUp: nothing was made
    // Leave nothing running behind.
    Outcome r = vbm({"list", "runningvms"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t b = line.find('{'), e = line.find('}');
        if (b != std::string::npos && e != std::string::npos)
            vbm({"controlvm", line.substr(b + 1, e - b - 1), "poweroff"});
    }
    // Nothing a machine started may outlive it.
    std::vector<int> left;
    // The predicate stores each scan in left, so after a timeout left holds the survivors to
    // report and kill.
    eventually([&] { return (left = processes_of_home(home)).empty(); }, 5);
    for (int pid : left) {
        std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        ADD_FAILURE() << "process " << pid << " (" << comm << ") outlived the test";
        kill(pid, SIGKILL);
    }
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root;
}

Outcome VBoxTest::vbm(const std::vector<std::string>& args, const std::string& shell_setup) {
    std::string exe = std::string(VMT_STANDIN_BIN) + "/VBoxManage";
    std::vector<std::string> argv{"VBoxManage"};
    if (!shell_setup.empty()) {
        // bash takes the argument after the script as $0 and the rest as $@. exec replaces bash,
        // so the pid and exit status collected below are those of VBoxManage itself.
        argv = {"bash", "-c", shell_setup + "; exec \"$0\" \"$@\"", exe};
        exe = "/bin/bash";
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into argv's strings, so argv must not change until the spawn is done.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env{"VBOX_USER_HOME=" + home, "LC_MESSAGES=C", "PATH=/usr/bin:/bin",
                                 "HOME=" + root};
    // Sanitizer settings reach the programs under test (their VM processes write no stderr).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    Outcome r;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, slot.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends before reading; while it held them, read would not reach
    // end of file and the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "posix_spawn " << exe << ": " << strerror(rc);
        return r;
    }
    // Both pipes are watched together: a child blocked on a full stderr pipe would otherwise
    // deadlock with a parent waiting on stdout.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            else {
                close(fds[i].fd);
                // poll skips negative descriptors. End of file comes when the last holder of the
                // write end closes it, so a background process that kept stdout open would hold up
                // this call.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is reported the way a shell does: signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string VBoxTest::info(const std::string& vm) {
    return vbm({"showvminfo", vm, "--machinereadable"}).out;
}

std::string VBoxTest::state(const std::string& vm) {
    std::string o = info(vm);
    size_t p = o.find("VMState=\"");
    if (p == std::string::npos) return "";
    p += 9;
    return o.substr(p, o.find('"', p) - p);
}

std::string VBoxTest::vm_log(const std::string& vm) {
    return slurp(slot + "/" + vm + "/Logs/VBox.log");
}

bool VBoxTest::log_shows(const std::string& vm, const std::string& text, double limit_seconds) {
    return eventually([&] { return vm_log(vm).find(text) != std::string::npos; }, limit_seconds);
}

int VBoxTest::vm_pid(const std::string& vm) {
    std::string log = vm_log(vm);
    size_t p = log.find("Process ID: ");
    // The label is 12 characters long. 0 means the log does not hold the line yet.
    return p == std::string::npos ? 0 : std::atoi(log.c_str() + p + 12);
}

void VBoxTest::make_vm(const std::string& vm, const std::string& guest_script) {
    std::string disk = slot + "/" + vm + ".vdi";
    spit(disk, guest_script);
    // A failed ASSERT leaves make_vm but not the test that called it. The machine must be
    // registered before the later commands can name it.
    ASSERT_EQ(
        vbm({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"})
            .exit_code,
        0);
    ASSERT_EQ(vbm({"modifyvm", vm, "--boot1", "disk"}).exit_code, 0);
    ASSERT_EQ(vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide",
                   "--controller", "PIIX4"})
                  .exit_code,
              0);
    ASSERT_EQ(vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
                   "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", disk})
                  .exit_code,
              0);
    ASSERT_EQ(vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"})
                  .exit_code,
              0);
}

std::vector<std::string> VBoxTest::invocations() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(home + "/standin-invocations.log"));
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

}  // namespace vbtest
