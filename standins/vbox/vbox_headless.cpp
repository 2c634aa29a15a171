// The VM process: writes the machine's VBox.log, runs the guest program, answers
// control requests from VBoxManage and keeps the run record current.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "state.h"
#include "util.h"

using namespace vbsi;

namespace {

struct Vm {
    std::string run_file, net_file, uuid, frontend = "VBoxHeadless";
    RunInfo info;
    int log_fd = -1, listen_fd = -1, out_fd = -1;
    pid_t guest = 0;
    int64_t t0 = 0;
    // The guest's clock runs only while the machine runs, from where a restored state left it.
    int64_t clock_acc = 0, clock_since = 0;
    bool clock_running = false;
    std::string partial;
    bool duty_stopped = false;
    int64_t duty_next = 0;
    long long rx_base = 0, tx_base = 0;
    bool killed_by_us = false;
    bool acpi_requested = false;
};

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

void log_line(Vm& vm, const std::string& text) {
    if (vm.log_fd < 0) return;
    std::string l = elapsed_stamp(mono_us() - vm.t0 + 1000) + " " + text + "\n";
    (void)!write(vm.log_fd, l.data(), l.size());
}

int64_t guest_clock(const Vm& vm) {
    return vm.info.clock_base_us + vm.clock_acc +
           (vm.clock_running ? mono_us() - vm.clock_since : 0);
}

void clock_run(Vm& vm, bool run) {
    if (run == vm.clock_running) return;
    if (run)
        vm.clock_since = mono_us();
    else
        vm.clock_acc += mono_us() - vm.clock_since;
    vm.clock_running = run;
}

void svc_line(Vm& vm, const std::string& text) {
    if (vm.info.svc_log.empty()) return;
    int64_t start = vm.info.svc_start_ms ? vm.info.svc_start_ms : now_ms();
    append_file(vm.info.svc_log,
                elapsed_stamp((now_ms() - start) * 1000) + " Watcher  " + text + "\n");
}

void set_state(Vm& vm, const std::string& state, const char* vmm_from, const char* vmm_to,
               const char* console) {
    if (vmm_from)
        log_line(vm,
                 std::string("Changing the VM state from '") + vmm_from + "' to '" + vmm_to + "'");
    if (console) log_line(vm, std::string("Console: Machine state changed to '") + console + "'");
    vm.info.state = state;
    vm.info.state_change_ms = now_ms();
    clock_run(vm, state == "running");
    vm.info.clock_us = guest_clock(vm);
    save_runinfo(vm.run_file, vm.info);
}

void rotate_logs(const std::string& dir) {
    make_dirs(dir);
    std::string base = dir + "/VBox.log";
    for (int i = 3; i >= 1; --i) {
        std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
        rename(from.c_str(), (base + "." + std::to_string(i)).c_str());
    }
}

const char* marker_text(const std::string& v) {
    static const char* kTexts[][2] = {
        {"VERR_VMX_NO_VMX", "VT-x is not available"},
        {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
        {"VERR_VMX_MSR_VMX_DISABLED", "VT-x is disabled in the BIOS"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR"},
        {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS"},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS for SMX mode"},
        {"VERR_SVM_NO_SVM", "AMD-V is not available"},
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
        {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
        {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory"},
        {"VERR_NO_MEMORY", "Failed to allocate memory"},
    };
    for (auto& t : kTexts)
        if (v == t[0]) return t[1];
    return "Failed to power up the virtual machine";
}

void write_header(Vm& vm) {
    struct utsname un {};
    uname(&un);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "VBoxHeadless";
    exe_path = dir_name(exe_path) + "/" + vm.frontend;
    long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES),
         psize = sysconf(_SC_PAGE_SIZE);
    long long total_mb = static_cast<long long>(pages) * psize / (1024 * 1024);
    long long avail_mb = static_cast<long long>(avail) * psize / (1024 * 1024);
    log_line(vm, "VirtualBox VM 7.0.14 r161095 linux.amd64 (Jan 15 2024 15:29:29) release log");
    log_line(vm, "Log opened " + iso_time(now_ms(), true));
    log_line(vm, "Build Type: release");
    log_line(vm, "OS Product: Linux");
    log_line(vm, std::string("OS Release: ") + un.release);
    log_line(vm, std::string("OS Version: ") + un.version);
    log_line(vm, "Host RAM: " + std::to_string(total_mb) + "MB total, " + std::to_string(avail_mb) +
                     "MB available");
    log_line(vm, "Executable: " + exe_path);
    log_line(vm, "Process start time: " + std::to_string(now_ms()) + " (" +
                     iso_time(now_ms(), true) + ")");
    if (!vm.info.no_process_id) log_line(vm, "Process ID: " + std::to_string(getpid()));
    log_line(vm, "Package type: LINUX_64BITS_GENERIC");
    log_line(vm, "Installed Extension Packs:");
    log_line(
        vm,
        "  Oracle VM VirtualBox Extension Pack (Version: 7.0.14 r161095; VRDE Module: VBoxVRDP)");
    log_line(vm, "Console: Machine state changed to 'Starting'");
    log_line(vm, "Guest OS type: '" + vm.info.os_type + "'");
    log_line(vm, "RAM size: " + std::to_string(vm.info.memory_mb) + "MB");
    log_line(vm, "CPU count: " + std::to_string(vm.info.cpus) + ", execution cap " +
                     std::to_string(vm.info.cpu_cap) + "%");
    for (const auto& text : vm.info.vmlog)
        for (const auto& l : split(text, '\n'))
            if (!l.empty()) log_line(vm, l);
}

// Runs the guest program through the interpreter named on its "#!" line.
bool start_guest(Vm& vm) {
    if (vm.info.guest.empty()) return true;
    std::string head;
    int fd = open(vm.info.guest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 2) return false;
    head.assign(buf, static_cast<size_t>(n));
    head = head.substr(
        2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
    head = trim(head);
    std::string interp = head, arg;
    size_t sp = head.find_first_of(" \t");
    if (sp != std::string::npos) {
        interp = head.substr(0, sp);
        arg = trim(head.substr(sp));
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        for (int f = 3; f < 1024; ++f) close(f);
        if (chdir(vm.info.guest_cwd.c_str()) != 0 && chdir("/") != 0) _exit(126);
        setenv("VBOX_GUEST_SHARED", vm.info.shared.c_str(), 1);
        setenv("VBOX_GUEST_FLOPPY", vm.info.floppy.c_str(), 1);
        setenv("VBOX_GUEST_RESTORED", vm.info.restored.c_str(), 1);
        setenv("VBOX_GUEST_NAME", vm.info.name.c_str(), 1);
        setenv("VBOX_GUEST_UUID", vm.uuid.c_str(), 1);
        setenv("VBOX_GUEST_NETSTAT", vm.net_file.c_str(), 1);
        std::vector<const char*> argv{interp.c_str()};
        if (!arg.empty()) argv.push_back(arg.c_str());
        argv.push_back(vm.info.guest.c_str());
        argv.push_back(nullptr);
        execv(interp.c_str(), const_cast<char* const*>(argv.data()));
        dprintf(2, "cannot run guest interpreter %s: %s\n", interp.c_str(), strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    close(p[1]);
    vm.out_fd = p[0];
    fcntl(vm.out_fd, F_SETFL, O_NONBLOCK);
    vm.guest = pid;
    vm.info.guest_pgid = pid;
    return true;
}

void signal_guest(Vm& vm, int sig) {
    if (vm.guest > 0) kill(-vm.guest, sig);
}

void drain_output(Vm& vm, bool flush) {
    if (vm.out_fd >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(vm.out_fd, buf, sizeof buf);
            if (n > 0) {
                vm.partial.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                close(vm.out_fd);
                vm.out_fd = -1;
            }
            break;
        }
    }
    size_t nl;
    while ((nl = vm.partial.find('\n')) != std::string::npos) {
        log_line(vm, "VMMDev: Guest Log: " + elapsed_stamp(guest_clock(vm)) + " main     " +
                         vm.partial.substr(0, nl));
        vm.partial.erase(0, nl + 1);
    }
    if (flush && !vm.partial.empty()) {
        log_line(
            vm, "VMMDev: Guest Log: " + elapsed_stamp(guest_clock(vm)) + " main     " + vm.partial);
        vm.partial.clear();
    }
}

// Kills every descendant left: as the subreaper of the guest's tree, whatever left the guest's
// process group (a daemon, a new session) is our child once its parent has gone.
void kill_descendants() {
    std::string self = std::to_string(getpid());
    for (int round = 0; round < 200; ++round) {
        bool any = false;
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            int pid = atoi(e->d_name);
            if (pid <= 0) continue;
            std::string st;
            if (!read_file("/proc/" + std::string(e->d_name) + "/stat", st)) continue;
            size_t p = st.rfind(')');
            if (p == std::string::npos) continue;
            std::vector<std::string> f = split(st.substr(p + 2), ' ');
            if (f.size() > 1 && f[1] == self) {
                kill(pid, SIGKILL);
                any = true;
            }
        }
        if (d) closedir(d);
        while (waitpid(-1, nullptr, WNOHANG) > 0) any = true;
        if (!any) return;
        struct timespec ts {
            0, 2 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

// Kills what is left of the guest and collects it.
void end_guest(Vm& vm) {
    if (vm.guest > 0) {
        vm.killed_by_us = true;
        kill(-vm.guest, SIGKILL);
        kill(-vm.guest, SIGCONT);
        int st = 0;
        while (waitpid(vm.guest, &st, 0) < 0 && errno == EINTR) {
        }
        vm.guest = 0;
    }
    drain_output(vm, true);
    kill_descendants();
}

// The guest writes the file: only two plain byte counts are taken; a count below the last
// reset point means the guest started counting again.
void read_netstat(Vm& vm) {
    std::string t;
    if (!read_file(vm.net_file, t)) return;
    std::vector<std::string> f;
    for (const auto& w : split(trim(t), ' '))
        if (!w.empty()) f.push_back(w);
    long long rx = 0, tx = 0;
    if (f.size() != 2 || !parse_int(f[0], rx) || !parse_int(f[1], tx) || rx < 0 || tx < 0) return;
    if (rx < vm.rx_base) vm.rx_base = 0;
    if (tx < vm.tx_base) vm.tx_base = 0;
    vm.info.rx = rx - vm.rx_base;
    vm.info.tx = tx - vm.tx_base;
}

[[noreturn]] void finish(Vm& vm, const std::string& state, const char* from, const char* console,
                         int code) {
    end_guest(vm);
    if (from) log_line(vm, std::string("Changing the VM state from '") + from + "' to 'OFF'");
    log_line(vm, std::string("Console: Machine state changed to '") + console + "'");
    if (state == "poweroff") log_line(vm, "Power off: VM powered off");
    vm.info.state = state;
    vm.info.state_change_ms = now_ms();
    clock_run(vm, false);
    vm.info.clock_us = guest_clock(vm);
    save_runinfo(vm.run_file, vm.info);
    svc_line(vm, "VM '" + vm.info.name + "' {" + vm.uuid + "} process " + std::to_string(getpid()) +
                     " ends, state " + state);
    log_line(vm, "VBoxHeadless: exiting");
    _exit(code);
}

void handle_request(Vm& vm, int fd) {
    std::string req;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (req.find('\n') == std::string::npos && poll(&p, 1, 2000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
    }
    req = trim(req);
    std::string reply = "ok";
    bool running = vm.info.state == "running";
    if (req == "pause") {
        if (vm.info.state == "paused")
            reply = "error Already paused";
        else {
            signal_guest(vm, SIGSTOP);
            set_state(vm, "paused", "RUNNING", "SUSPENDED", "Paused");
        }
    } else if (req == "resume") {
        if (vm.info.state != "paused")
            reply = "error Cannot resume the machine as it is not paused";
        else {
            signal_guest(vm, SIGCONT);
            vm.duty_stopped = false;
            set_state(vm, "running", "SUSPENDED", "RESUMING", nullptr);
            set_state(vm, "running", "RESUMING", "RUNNING", "Running");
        }
    } else if (req == "savestate" || req == "poweroff") {
        bool save = req == "savestate";
        if (save) {
            if (running) {
                signal_guest(vm, SIGSTOP);
                set_state(vm, "paused", "RUNNING", "SUSPENDED", "Paused");
            }
            set_state(vm, "saving", "SUSPENDED", "SAVING", "Saving");
        } else {
            set_state(vm, "stopping", running ? "RUNNING" : "SUSPENDED", "POWERING_OFF",
                      "Stopping");
        }
        end_guest(vm);
        vm.info.state = save ? "saved" : "poweroff";
        vm.info.state_change_ms = now_ms();
        vm.info.clock_us = guest_clock(vm);
        save_runinfo(vm.run_file, vm.info);
        (void)!write(fd, "ok\n", 3);
        close(fd);
        finish(vm, save ? "saved" : "poweroff", save ? "SAVING" : "POWERING_OFF",
               save ? "Saved" : "PoweredOff", 0);
    } else if (starts_with(req, "cap ")) {
        int cap = atoi(req.c_str() + 4);
        if (cap < 1 || cap > 100)
            reply = "error Invalid ExecutionCap number";
        else {
            vm.info.cpu_cap = cap;
            log_line(vm, "CPUM: execution cap changed to " + std::to_string(cap) + "%");
            if (cap == 100 && vm.duty_stopped && vm.info.state == "running") {
                signal_guest(vm, SIGCONT);
                vm.duty_stopped = false;
            }
            save_runinfo(vm.run_file, vm.info);
        }
    } else if (starts_with(req, "link ")) {
        vm.info.cable = req.substr(5) == "on";
        log_line(vm, std::string("e1000#0: Link is ") + (vm.info.cable ? "up" : "down"));
        save_runinfo(vm.run_file, vm.info);
    } else if (starts_with(req, "bwlimit ")) {
        log_line(vm, "BWC: bandwidth group changed: " + req.substr(8));
    } else if (req == "clock") {
        reply = std::to_string(guest_clock(vm));
    } else if (req == "stats") {
        read_netstat(vm);
        reply = std::to_string(vm.info.rx) + " " + std::to_string(vm.info.tx);
    } else if (starts_with(req, "reset ")) {
        read_netstat(vm);
        if (req.size() > 6 && req[6] == '1') vm.rx_base += vm.info.rx;
        if (req.size() > 8 && req[8] == '1') vm.tx_base += vm.info.tx;
        read_netstat(vm);
    } else if (req == "acpi") {
        log_line(vm, "ACPI: power button pressed");
        vm.acpi_requested = true;
        signal_guest(vm, SIGTERM);
        signal_guest(vm, SIGCONT);
    } else {
        reply = "error Unknown request";
    }
    reply += "\n";
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

}  // namespace

int main(int argc, char** argv) {
    Vm vm;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--startvm") vm.uuid = bare_uuid(argv[i + 1]);
    }
    const char* home = getenv("VBOX_USER_HOME");
    if (!home || vm.uuid.empty()) {
        fprintf(stderr, "VBoxHeadless: --startvm UUID and VBOX_USER_HOME are required\n");
        return 2;
    }
    vm.t0 = mono_us();
    vm.run_file = std::string(home) + "/standin-run/" + vm.uuid + ".state";
    vm.net_file = std::string(home) + "/standin-run/" + vm.uuid + ".net";
    if (!load_runinfo(vm.run_file, vm.info)) return 1;
    if (!vm.info.frontend.empty()) vm.frontend = vm.info.frontend;
    // Whatever signal mask and ignored signals the caller of VBoxManage had are not ours: an
    // ignored SIGCHLD would take the guest's exit status away.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    rotate_logs(vm.info.log_dir);
    vm.log_fd = open((vm.info.log_dir + "/VBox.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    vm.info.vm_pid = getpid();
    vm.info.vm_start = process_start_time(getpid());
    write_header(vm);
    log_line(vm, "Changing the VM state from 'CREATED' to 'LOADING'");

    if (!vm.info.powerup_fail.empty()) {
        const std::string& v = vm.info.powerup_fail;
        std::string text = std::string(marker_text(v)) + " (" + v + ")";
        log_line(vm,
                 "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
                 "aIID={6ac83d89-6ee7-4e33-8ae6-b257b2e81be8} "
                 "aComponent={ConsoleWrap} aInterface={IConsole} aText={" +
                     text + "}, preserve=false aResultDetail=0");
        log_line(vm, "Power up failed (vrc=" + v + ", hrc=NS_ERROR_FAILURE (0X80004005))");
        log_line(vm, "Changing the VM state from 'LOADING' to 'OFF'");
        log_line(vm, "Console: Machine state changed to 'PoweredOff'");
        vm.info.error = text;
        vm.info.state = "poweroff";
        vm.info.state_change_ms = now_ms();
        save_runinfo(vm.run_file, vm.info);
        return 1;
    }

    vm.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vm.info.socket = "vbox-standin-vm-" + std::to_string(getpid()) + "-" + vm.uuid.substr(0, 8);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, vm.info.socket.data(), vm.info.socket.size());
    socklen_t alen =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + vm.info.socket.size());
    if (vm.listen_fd < 0 || bind(vm.listen_fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0 ||
        listen(vm.listen_fd, 16) != 0) {
        vm.info.error = "Failed to create the VM control channel (VERR_NET_ADDRESS_IN_USE)";
        finish(vm, "poweroff", "LOADING", "PoweredOff", 1);
    }
    unlink(vm.net_file.c_str());
    if (!start_guest(vm)) {
        vm.info.error =
            "Could not start the guest program '" + vm.info.guest + "' (VERR_FILE_NOT_FOUND)";
        finish(vm, "poweroff", "LOADING", "PoweredOff", 1);
    }
    log_line(vm, "Changing the VM state from 'LOADING' to 'RESUMING'");
    if (!vm.info.restored.empty())
        log_line(vm, "SSM: Restoring the machine state (" + vm.info.restored + ")");
    if (vm.info.vrde_port > 0)
        log_line(vm,
                 "VRDE: TCP server listening on port " + std::to_string(vm.info.vrde_port) + ".");
    log_line(vm, std::string("e1000#0: Link is ") + (vm.info.cable ? "up" : "down"));
    vm.info.powered_up = true;
    set_state(vm, "running", "RESUMING", "RUNNING", "Running");
    svc_line(vm, "VM '" + vm.info.name + "' {" + vm.uuid + "} is running, process " +
                     std::to_string(getpid()));

    for (;;) {
        if (g_stop) {
            end_guest(vm);
            finish(vm, "poweroff", "RUNNING", "PoweredOff", 0);
        }
        // CPU cap: the guest runs cap% of each 100 ms period.
        int timeout = 100;
        int64_t now = mono_us();
        if (vm.guest > 0 && vm.info.state == "running" && vm.info.cpu_cap < 100) {
            if (now >= vm.duty_next) {
                vm.duty_stopped = !vm.duty_stopped;
                signal_guest(vm, vm.duty_stopped ? SIGSTOP : SIGCONT);
                int share = vm.duty_stopped ? 100 - vm.info.cpu_cap : vm.info.cpu_cap;
                vm.duty_next = now + share * 1000;
            }
            timeout = static_cast<int>(std::max<int64_t>(1, (vm.duty_next - now) / 1000));
        }
        pollfd fds[2] = {{vm.listen_fd, POLLIN, 0}, {vm.out_fd, POLLIN, 0}};
        int r = poll(fds, vm.out_fd >= 0 ? 2 : 1, timeout);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            int c = accept4(vm.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (peer_is_us(c))
                    handle_request(vm, c);
                else
                    close(c);
            }
        }
        if (vm.out_fd >= 0 && r > 0 && (fds[1].revents & (POLLIN | POLLHUP)))
            drain_output(vm, false);
        // Collects the guest, and descendants of its that were left to us.
        int st = 0;
        pid_t w;
        while ((w = waitpid(-1, &st, WNOHANG)) > 0) {
            if (w == vm.guest) {
                drain_output(vm, true);
                kill(-vm.guest, SIGKILL);  // leftovers of its process group
                vm.guest = 0;
                if (WIFSIGNALED(st) && !(vm.acpi_requested && WTERMSIG(st) == SIGTERM)) {
                    log_line(vm, "Guest program terminated by signal " +
                                     std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) +
                                     ")");
                    finish(vm, "aborted", nullptr, "Aborted", 1);
                }
                log_line(vm, "Guest program exited with status " +
                                 std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 0));
                log_line(vm, "ACPI: guest requested power off");
                finish(vm, "poweroff", "RUNNING", "PoweredOff", 0);
            }
        }
    }
}
