// startvm, controlvm, debugvm and snapshot: everything that needs or makes a VM process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "cmd.h"
#include "guest.h"
#include "host_crash.h"
#include "util.h"
#include "vboxerr.h"

extern char** environ;

namespace vbsi {

// Declared by hand here; the definition is in cmd_modifyvm.cpp. The two signatures must stay
// alike, or the program no longer links.
void apply_natpf(Hardware& h, const std::string& a, const std::string& b, bool is_delete);

namespace {

const char* kCtlFile = "VBoxManageControlVM.cpp";

void sleep_ms(int ms) {
    struct timespec ts {
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 and 500000000. tv_nsec
        // has to stay below one billion, or nanosleep refuses the call.
        ms / 1000, (ms % 1000) * 1000000L
    };
    // When a signal interrupts the sleep, nanosleep writes the time left back into ts, so the loop
    // sleeps for the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Turns the stored lower-case state into the form used in error messages. A state without an entry
// here comes back unchanged.
std::string state_word(const std::string& s) {
    if (s == "running") return "Running";
    if (s == "paused") return "Paused";
    if (s == "starting") return "Starting";
    if (s == "saving") return "Saving";
    if (s == "stopping") return "Stopping";
    if (s == "gurumeditation") return "GuruMeditation";
    return s;
}

// The guest program: the first "#!" medium in boot order.
std::string find_guest(Store& st, Machine& m, std::string& missing) {
    // Boot order decides first, then the order of controllers and attachments. Once guest is set,
    // the remaining attachments are skipped. An empty result means that no readable medium begins
    // with "#!".
    std::string guest;
    for (const auto& dev : m.hw.boot) {
        std::string want = dev == "disk"     ? "hdd"
                           : dev == "dvd"    ? "dvddrive"
                           : dev == "floppy" ? "fdd"
                                             : "";
        // "net" and "none" map to an empty type and are passed over, since no attachment can
        // supply them.
        if (want.empty()) continue;
        for (const auto& c : m.hw.controllers)
            for (const auto& a : c.attachments) {
                if (a.type != want || a.medium.empty() || !guest.empty()) continue;
                Medium* md = st.medium_by_uuid(a.medium);
                if (!md) continue;
                std::string head;
                int fd = open(md->location.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                char buf[2] = {0, 0};
                // Both bytes must be read, so an empty or one-byte file does not count as a guest.
                // A medium that cannot be opened is skipped and the search goes on.
                if (read(fd, buf, 2) == 2 && buf[0] == '#' && buf[1] == '!') guest = md->location;
                close(fd);
            }
    }
    // A separate pass over every attachment, whether or not its device is in the boot order and
    // whether or not a guest was found. It reports the first medium whose file does not exist, and
    // cmd_startvm then refuses the start.
    for (const auto& c : m.hw.controllers)
        for (const auto& a : c.attachments)
            if (!a.medium.empty())
                if (Medium* md = st.medium_by_uuid(a.medium);
                    md && !path_exists(md->location) && missing.empty())
                    missing = md->location;
    return guest;
}

// The disk a machine without a guest program boots: its first hard disk.
std::string boot_disk_of(Store& st, Machine& m) {
    // Goes by the order of attachments, not by boot order. A disk whose uuid the store does not
    // know is skipped in favour of the next one.
    for (const auto& c : m.hw.controllers)
        for (const auto& a : c.attachments)
            if (a.type == "hdd" && !a.medium.empty())
                if (Medium* md = st.medium_by_uuid(a.medium)) return md->location;
    return "";
}

std::string floppy_of(Store& st, Machine& m) {
    for (const auto& c : m.hw.controllers)
        for (const auto& a : c.attachments)
            if (a.type == "fdd" && !a.medium.empty())
                if (Medium* md = st.medium_by_uuid(a.medium)) return md->location;
    return "";
}

// Launches the VM process detached: its own session, reparented away from us, with
// none of our descriptors (our stdout is the caller's pipe). Returns its pid, or -errno.
int launch_vm_process(const std::string& exe, const std::string& home, Machine& m) {
    // The pipe carries plain ints back: the pid from the middle process and, if execv fails, a
    // negative errno from the VM process. Close-on-exec matters: a successful execv closes the
    // write end, and the parent's second read then sees the end of the pipe instead of waiting.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    pid_t mid = fork();
    if (mid < 0) {
        close(p[0]);
        close(p[1]);
        return -errno;
    }
    if (mid == 0) {
        // The middle process starts a new session, forks the VM process and exits at once. The VM
        // process thereby loses its parent, and the caller has only this short-lived child to wait
        // for.
        setsid();
        // Holds on to nothing of the caller's, its working directory included.
        if (chdir("/") != 0) _exit(1);
        pid_t vm = fork();
        if (vm < 0) _exit(1);
        if (vm > 0) {
            int v = vm;
            (void)!write(p[1], &v, sizeof v);
            _exit(0);
        }
        // The standard descriptors are replaced, not just closed. Were the caller's output pipe
        // left open here, a caller reading to its end would wait for as long as the VM runs.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // Moving the pipe to descriptor 3 lets the loop below close everything from 4 up. dup2
        // clears close-on-exec on the copy, so it must be set again; otherwise the running VM
        // would hold the pipe open and the parent's read would block.
        dup2(p[1], 3);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        for (int fd = 4; fd < 1024; ++fd) close(fd);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        std::string name = m.name, uuid = m.uuid;
        const char* argv[] = {"VBoxHeadless", "--comment", name.c_str(), "--startvm",
                              uuid.c_str(),   "--vrde",    "config",     nullptr};
        execv(exe.c_str(), const_cast<char* const*>(argv));
        // Sent as a negative number so that the parent can tell it from a pid: a missing program
        // arrives as -ENOENT. _exit is used so that the exit handlers and stdio buffers copied
        // from the parent are not run or flushed a second time.
        int e = -errno;
        (void)!write(3, &e, sizeof e);
        _exit(127);
    }
    // The parent has to drop its own write end before reading, or the second read would never see
    // the end of the pipe.
    close(p[1]);
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    int vm_pid = 0, exec_err = 0;
    // If no int arrives, the middle process failed before it could report, for instance in chdir
    // or in its fork, and the result is -ECHILD. A second int exists only after a failed execv and
    // replaces the first.
    if (read(p[0], &vm_pid, sizeof vm_pid) != sizeof vm_pid) vm_pid = -ECHILD;
    if (read(p[0], &exec_err, sizeof exec_err) == sizeof exec_err) vm_pid = exec_err;
    close(p[0]);
    return vm_pid;
}

// Common entry for the controlvm commands: finds the machine and insists that it is active. The
// reference points into the store, so changes made through it are changes to the machine itself.
Machine& running_machine(Cmd& c, const std::string& ref) {
    Machine& m = c.st.need(ref, kCtlFile);
    if (!m.active()) fail_not_running(c, ref);
    return m;
}

// Sends one text command to the VM process and returns its reply. There are two kinds of failure:
// no answer within the timeout, and an answer that starts with "error ". For the second, the text
// after those six characters becomes the message and the command stands in as the failed call.
std::string request(Machine& m, const std::string& what, int timeout_ms = 30000) {
    std::string reply;
    if (!vm_request(m.vm_socket, what, reply, timeout_ms))
        fail_code_only("NS_ERROR_CALL_FAILED", "Call to remote object failed", "Console()",
                       kCtlFile);
    if (starts_with(reply, "error "))
        fail_api(reply.substr(6), "VBOX_E_VM_ERROR", "ConsoleWrap", "IConsole", what, kCtlFile);
    return reply;
}

}  // namespace

// A failed power-up as startvm reports it: the message and a details line
// without a callee.
[[noreturn]] void fail_start(const std::string& msg, const char* component, const char* interface) {
    VBoxError e;
    e.stderr_text =
        error_lines(msg) +
        error_lines(std::string("Details: code NS_ERROR_FAILURE (0x80004005), component ") +
                    component + ", interface " + interface);
    throw e;
}

// Checks the machine, gathers what the VM process needs into a RunInfo and a GuestLaunch, writes
// both, launches the process and then polls the run file until the state leaves "starting". The
// machine's own record changes only after a successful power-up, so a failed start keeps the saved
// state file for another try.
void cmd_startvm(Cmd& c) {
    if (c.args.empty()) fail_syntax("Not enough parameters");
    std::string type = "headless";
    Opts o(c.args, 1);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--type" || opt == "-type") {
            type = o.value();
            if (type != "headless" && type != "gui" && type != "sdl" && type != "separate")
                fail_syntax("Invalid session type '" + type + "'");
        } else if (opt == "--putenv" || opt == "-E")
            o.value();
        else
            unknown_option(opt);
    }
    const std::string& ref = c.args[0];
    Machine& m = c.st.need(ref, "VBoxManageMisc.cpp");
    require_no_crash_session(c.st, m, "VBoxManageMisc.cpp");
    // Problems with the saved state do not stop the command here. They travel to the VM process in
    // the RunInfo and are reported only after that process has ended, further down.
    std::vector<std::string> ssm_fail;
    if (!m.active()) ssm_fail = unusable_saved_state(m, c.profile);
    if (!m.active()) require_media_whole(c.st, m);
    if (m.active())
        fail_api("The machine '" + m.name +
                     "' is already locked by a session (or being locked or unlocked)",
                 "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
                 "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                 "progress.asOutParam())");
    std::string missing;
    std::string guest = find_guest(c.st, m, missing);
    // Printed before the missing medium is reported, so a start that fails for that reason has
    // shown this line already. It repeats the reference as the user typed it, whereas the errors
    // use m.name.
    out("Waiting for VM \"" + ref + "\" to power on...\n");
    if (!missing.empty())
        fail_api("Could not open the medium '" + missing +
                     "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + missing +
                     "' (VERR_FILE_NOT_FOUND)",
                 "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium");
    RunInfo r;
    // This is the value the waiting loop below compares against, so it must be in the run file
    // before the process is launched.
    r.state = "starting";
    r.name = m.name;
    r.frontend = type == "headless" ? "VBoxHeadless" : "VirtualBoxVM";
    r.guest = guest;
    r.shared = m.hw.shared.empty() ? "" : m.hw.shared[0].host_path;
    // Without a shared folder, or when its host path is not a directory, the guest starts in the
    // machine's folder.
    r.guest_cwd = r.shared.empty() || !is_dir(r.shared) ? m.folder() : r.shared;
    r.floppy = floppy_of(c.st, m);
    r.log_dir = m.log_folder();
    r.svc_log = c.st.svc_log();
    r.svc_start_ms = c.st.reg.svc_start_ms;
    r.os_type = m.hw.os_type;
    r.memory_mb = m.hw.memory_mb;
    r.cpus = m.hw.cpus;
    r.cpu_cap = m.hw.cpu_cap;
    r.cable = m.hw.cable;
    r.restored = m.restored;
    // The guest's clock goes on from where the saved state stopped it.
    if ((m.state == "saved" || m.state == "aborted-saved") && !m.state_file.empty())
        r.clock_base_us = saved_state_clock(m.state_file);
    // -1 stands for no remote display. atoll stops at the first character that is not a digit, so
    // "5000,5010-5012" gives 5000.
    r.vrde_port = m.hw.vrde ? atoll(m.hw.vrde_ports.c_str()) : -1;
    // From 7.2.6 the server comes from the base package's library, and no pack has one.
    if (m.hw.vrde && c.profile.vrde_built_in && !has_vrdp_library(c.faults, c.profile)) {
        r.vmlog.push_back("VRDE: Remote Desktop Extension is not available");
        r.vrde_port = -1;
    }
    // VirtualBox has no raw mode since 6.1: hardware virtualisation is forced on.
    if (!m.hw.hwvirtex)
        r.vmlog.push_back("HM: fHMForced=true - No raw-mode support in this build!");
    // Only an adapter bound to a bandwidth group is shaped by it.
    if (!m.hw.nic_bwgroup.empty() && m.hw.nic != "none")
        for (const auto& g : m.hw.bwgroups)
            if (g.name == m.hw.nic_bwgroup)
                r.vmlog.push_back("NetShaper: " + nic_device(m.hw) + " is shaped by group '" +
                                  g.name + "', limit " + std::to_string(g.max_bytes) + " bytes/s");
    for (const auto& f : c.faults.all("vmlog")) {
        r.vmlog.push_back(f.arg);
        c.faults.consume(f);
    }
    // A rule without an argument falls back to "VERR_VMX_NO_VMX", so the field is never empty once
    // the rule applies.
    if (const FaultRule* f = c.faults.first("powerup-fail", true))
        r.powerup_fail = f->arg.empty() ? "VERR_VMX_NO_VMX" : f->arg;
    if (c.faults.first("no-process-id", true)) r.no_process_id = true;
    r.ssm_fail = ssm_fail;
    // Seconds become milliseconds: "2.5" gives 2500. Zero, a negative number or text without a
    // number gives 1, which still leaves a value other than 0.
    if (const FaultRule* f = c.faults.first("service-gone", true)) {
        double seconds = atof(f->arg.c_str());
        r.service_gone_ms = seconds > 0 ? static_cast<long long>(seconds * 1000) : 1;
    }
    if (const FaultRule* f = c.faults.first("guru-meditation", true)) {
        double seconds = atof(f->arg.c_str());
        r.guru_ms = seconds > 0 ? static_cast<long long>(seconds * 1000) : 1;
    }
    // Comes before the exits below, so the rules applied to this start are committed even when the
    // start then fails.
    c.faults.commit();
    // 6.1's VM process stops before it opens a log when the driver is missing.
    if (is_61(c.profile) && r.powerup_fail == "VERR_VM_DRIVER_NOT_INSTALLED")
        fail_start("The virtual machine '" + m.name +
                       "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                   "MachineWrap", "IMachine");
    make_dirs(c.st.run_dir());
    make_dirs(m.log_folder());
    std::string run = c.st.run_file(m);
    GuestLaunch launch;
    // The disk is passed only when no "#!" medium was found, so a guest program takes precedence
    // over booting a disk.
    if (guest.empty()) launch.disk = boot_disk_of(c.st, m);
    // restore() sets m.restored to "snapshot" and a successful start clears it, so the snapshot is
    // named for the first start after a restore and not for later ones.
    if (m.restored == "snapshot") launch.snapshot = m.current_snapshot;
    launch.nat = m.hw.nat_rules;
    if (!save_guest_launch(run, launch) || !save_runinfo(run, r))
        fail_api(
            "Could not launch the VM process for the machine '" + m.name + "' (VERR_ACCESS_DENIED)",
            "VBOX_E_IPRT_ERROR", "MachineWrap", "IMachine");
    std::string frontend = type == "headless" ? "VBoxHeadless" : "VirtualBoxVM";
    // The same program is launched for every session type; type only changes the frontend name in
    // the run file and in the service log.
    int pid = launch_vm_process(c.exe_dir + "/VBoxHeadless", c.st.home(), m);
    // A value of zero or less is no pid but a negative errno. Only -ENOENT has its own wording;
    // all other errors are reported as access denied. The run file goes first, so that no record
    // of a process that never ran stays behind.
    if (pid <= 0) {
        unlink(run.c_str());
        fail_api("Could not launch the VM process for the machine '" + m.name + "' (" +
                     (pid == -ENOENT ? "VERR_FILE_NOT_FOUND" : "VERR_ACCESS_DENIED") + ")",
                 "VBOX_E_IPRT_ERROR", "MachineWrap", "IMachine");
    }
    c.st.svc_log_line("Launched VM process (" + frontend + ") for machine '" + m.name + "' {" +
                      m.uuid + "}: pid " + std::to_string(pid));
    // Wait until the VM process reports that it runs, or fails.
    int64_t deadline = mono_us() + 60LL * 1000 * 1000;
    // Checks every 10 ms and ends in one of three ways: the state has left "starting", the process
    // is gone, or 60 seconds have passed. A run file that cannot be loaded counts as not ready
    // yet.
    for (;;) {
        RunInfo now;
        bool have = load_runinfo(run, now);
        if (have && now.state != "starting") {
            r = now;
            break;
        }
        bool alive = process_start_time(pid) != 0;
        if (!alive || mono_us() > deadline) {
            // Still alive here means that the deadline passed. The process is killed so that it
            // does not go on running after the command has reported failure.
            if (alive) kill(pid, SIGKILL);
            unlink(run.c_str());
            fail_start("The virtual machine '" + m.name +
                           "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                       "MachineWrap", "IMachine");
        }
        sleep_ms(10);
    }
    // The VM process answered, but with a failure. It gets up to five seconds to leave before its
    // run file is removed. An unusable saved state has its own message; otherwise the error from
    // the process is used, or a general text if it gave none.
    if (!r.powered_up) {
        wait_vm_gone(c.st, m, 5000);
        unlink(run.c_str());
        if (!r.ssm_fail.empty())
            fail_start("The VM session was closed before any attempt to power it on",
                       "SessionMachine", "ISession");
        std::string msg = r.error.empty() ? "Failed to power up the virtual machine" : r.error;
        fail_start(msg, "ConsoleWrap", "IConsole");
    }
    // A saved state is used up by the start.
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    m.state_file.clear();
    m.restored.clear();
    // The VM process may report itself paused right after starting; any other state is recorded as
    // running.
    m.state = r.state == "paused" ? "paused" : "running";
    m.state_change_ms = r.state_change_ms;
    m.dirty = true;
    out("VM \"" + ref + "\" has been successfully started.\n");
}

// Changes a running VM through its socket. The command word is checked before the machine is
// looked up, so a misspelled command is a syntax error even if the machine does not exist. Changes
// to settings are also written to m.hw, so that the stored machine agrees with the running one.
void cmd_controlvm(Cmd& c) {
    if (c.args.size() < 2) fail_syntax("Not enough parameters");
    const std::string& ref = c.args[0];
    const std::string& what = c.args[1];
    static const char* kKnown[] = {"pause",    "resume",          "savestate",
                                   "poweroff", "cpuexecutioncap", "setlinkstate1",
                                   "natpf1",   "acpipowerbutton"};
    if (std::none_of(std::begin(kKnown), std::end(kKnown),
                     [&what](const char* k) { return what == k; }))
        fail_syntax("Invalid parameter '" + what + "'");
    Machine& m = running_machine(c, ref);
    // n counts the arguments after the machine and the command: "vm cpuexecutioncap 50" has three
    // in all, so n is 1.
    auto need_args = [&](size_t n) {
        if (c.args.size() != 2 + n) fail_syntax("Incorrect number of parameters");
    };
    if (what == "pause") {
        need_args(0);
        if (m.state == "paused")
            fail_api("Already paused", "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole",
                     "Pause()", kCtlFile);
        if (m.state != "running")
            fail_api("Invalid machine state: " + state_word(m.state), "VBOX_E_INVALID_VM_STATE",
                     "ConsoleWrap", "IConsole", "Pause()", kCtlFile);
        request(m, "pause");
    } else if (what == "resume") {
        need_args(0);
        if (m.state != "paused")
            fail_api("Cannot resume the machine as it is not paused (machine state: " +
                         state_word(m.state) + ")",
                     "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole", "Resume()", kCtlFile);
        request(m, "resume");
    } else if (what == "savestate" || what == "poweroff") {
        need_args(0);
        // 7.1.6's own words, without a code line.
        if (what == "savestate" && m.state == "gurumeditation")
            fail_plain("Machine in invalid state 8 -- guru meditation.");
        if (what == "savestate" && m.state != "running" && m.state != "paused")
            fail_api(
                "Cannot save the execution state as the machine is not running or paused (machine "
                "state: " +
                    state_word(m.state) + ")",
                "VBOX_E_INVALID_VM_STATE", "MachineWrap", "IMachine",
                "SaveState(progress.asOutParam())", kCtlFile);
        request(m, what, 120000);  // a real guest's state takes a while to write
        // The process has to be gone before the store is loaded again, because the load is what
        // works out the final state. Nothing below uses m once the store has been reloaded.
        wait_vm_gone(c.st, m, 10000);
        // Settle the state now that the VM process has gone.
        c.st.load();
        progress();
    } else if (what == "cpuexecutioncap") {
        need_args(1);
        long long cap = 0;
        if (!parse_int(c.args[2], cap) || cap < 1 || cap > 100)
            fail_plain("Invalid ExecutionCap number '" + c.args[2] + "'.");
        // The cap changes only on a running machine; a paused one refuses it.
        if (m.state != "running")
            fail_api("Invalid machine state: " + state_word(m.state), "VBOX_E_INVALID_VM_STATE",
                     "ConsoleWrap", "IConsole", "COMSETTER(CPUExecutionCap)(n)", kCtlFile);
        m.hw.cpu_cap = static_cast<int>(cap);
        m.dirty = true;
        request(m, "cap " + std::to_string(cap));
    } else if (what == "setlinkstate1") {
        need_args(1);
        bool on = false;
        if (!parse_onoff(c.args[2], on)) fail_plain("Invalid link state '" + c.args[2] + "'");
        m.hw.cable = on;
        m.dirty = true;
        request(m, std::string("link ") + (on ? "on" : "off"));
    } else if (what == "natpf1") {
        // Two forms: "delete NAME" makes four arguments, a rule makes three. Changing m.hw
        // directly is acceptable here because apply_natpf raises its errors before it touches the
        // list.
        if (c.args.size() == 4 && c.args[2] == "delete")
            apply_natpf(m.hw, "", c.args[3], true);
        else if (c.args.size() == 3)
            apply_natpf(m.hw, c.args[2], "", false);
        else
            fail_syntax("Incorrect number of parameters");
        m.dirty = true;
        // Sends the complete list of rules, not just the change, so the VM process needs no
        // knowledge of what was added or removed.
        request(m, "natpf " + nat_rules_text(m.hw.nat_rules));
    } else if (what == "acpipowerbutton") {
        need_args(0);
        request(m, "acpi");
    }
}

// Prints or resets the network counters of an active VM. The command and its options are checked
// first, then the machine; the VM supplies just two numbers, and the counter names are built here
// around them.
void cmd_debugvm(Cmd& c) {
    if (c.args.size() < 2) fail_syntax("Not enough parameters");
    const std::string& what = c.args[1];
    if (what != "statistics") fail_syntax("Invalid parameter '" + what + "'");
    std::string pattern;
    bool reset = false, descriptions = false;
    Opts o(c.args, 2);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--pattern")
            pattern = o.value();
        else if (opt == "--reset")
            reset = true;
        else if (opt == "--descriptions")
            descriptions = true;
        else
            unknown_option(opt);
    }
    Machine& m = c.st.need(c.args[0], "VBoxManageDebugVM.cpp");
    if (!m.active()) fail_not_running(c, c.args[0]);
    std::string reply = request(m, "stats");
    // Both stay 0 if the reply does not begin with two numbers.
    long long rx = 0, tx = 0;
    sscanf(reply.c_str(), "%lld %lld", &rx, &tx);
    std::string dev = nic_device(m.hw);
    struct Stat {
        std::string name, desc;
        long long value;
    };
    std::vector<Stat> stats;
    // Each number appears under two names, one for the device and one for the public adapter.
    // Without an adapter the list stays empty, and the XML below is an empty Statistics element.
    if (m.hw.nic != "none") {
        stats = {{"/Devices/" + dev + "/ReceiveBytes", "Amount of data received", rx},
                 {"/Devices/" + dev + "/TransmitBytes", "Amount of data transmitted", tx},
                 {"/Public/NetAdapter/0/BytesReceived", "Number of bytes received.", rx},
                 {"/Public/NetAdapter/0/BytesTransmitted", "Number of bytes transmitted.", tx}};
    }
    // STAM patterns: '*' (crossing '/') and '?', alternatives joined by '|'.
    std::function<bool(const char*, const char*)> glob = [&](const char* p, const char* s) -> bool {
        // An exhausted pattern matches only at the end of the name, so a pattern must cover the
        // whole name: "/Devices" alone matches no counter.
        if (!*p) return !*s;
        if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
        if (*s && (*p == '?' || *p == *s)) return glob(p + 1, s + 1);
        return false;
    };
    auto matches = [&](const std::string& name) {
        if (pattern.empty()) return true;
        for (const auto& alt : split(pattern, '|'))
            if (glob(alt.c_str(), name.c_str())) return true;
        return false;
    };
    if (reset) {
        bool rx_hit = false, tx_hit = false;
        // "Rec" occurs in both ReceiveBytes and BytesReceived, which marks the receiving side.
        // "--pattern *ReceiveBytes" sends "reset 1 0". One matching name is enough to reset a
        // direction, and since its two names share a number, both start again from zero.
        for (const auto& s : stats)
            if (matches(s.name)) (s.name.find("Rec") != std::string::npos ? rx_hit : tx_hit) = true;
        request(m, std::string("reset ") + (rx_hit ? "1" : "0") + " " + (tx_hit ? "1" : "0"));
        return;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& s : stats)
        if (matches(s.name))
            x += "<Counter c=\"" + std::to_string(s.value) + "\" unit=\"bytes\" name=\"" + s.name +
                 "\"" + (descriptions ? " desc=\"" + s.desc + "\"" : "") + "/>\n";
    x += "</Statistics>\n\n";
    out(x);
}

// ---------------------------------------------------------------- snapshots

namespace {

const char* kSnapFile = "VBoxManageSnapshot.cpp";

// Searches the tree depth first and takes out the snapshot with this uuid; its children move up
// into its place, in their old order. parent is the uuid of the snapshot that owns list, empty at
// the top. parent_uuid is set only on success, and the caller uses it to move the current
// snapshot.
bool remove_snapshot(std::vector<Snapshot>& list, const std::string& uuid, std::string& parent_uuid,
                     const std::string& parent) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].uuid == uuid) {
            // The children are moved out before the erase, which destroys the snapshot that owns
            // them. Index i stays a valid place to insert, even if the erased entry was the last
            // one.
            std::vector<Snapshot> kids = std::move(list[i].children);
            list.erase(list.begin() + static_cast<long>(i));
            list.insert(list.begin() + static_cast<long>(i), kids.begin(), kids.end());
            parent_uuid = parent;
            return true;
        }
        if (remove_snapshot(list[i].children, uuid, parent_uuid, list[i].uuid)) return true;
    }
    return false;
}

// Thrown as an error although its text goes to standard output, so the command ends here without a
// message on standard error.
[[noreturn]] void no_snapshots(Cmd& c) {
    VBoxError e;
    e.stdout_text = translated(c) ? "Diese Maschine hat keine Sicherungspunkte\n"
                                  : "This machine does not have any snapshots\n";
    throw e;
}

// The reference points into the snapshot tree and is good only until the tree changes. The message
// depends on the case: a machine without snapshots, an unknown uuid or an unknown name.
Snapshot& need_snapshot(Machine& m, const std::string& ref) {
    if (Snapshot* s = m.find_snapshot(ref)) return *s;
    if (m.snapshots.empty())
        fail_api("This machine does not have any snapshots", "VBOX_E_OBJECT_NOT_FOUND",
                 "SessionMachine", "IMachine",
                 "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", kSnapFile);
    if (looks_like_uuid(ref))
        fail_api("Could not find a snapshot with UUID {" + bare_uuid(ref) + "}",
                 "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                 "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", kSnapFile);
    fail_api("Could not find a snapshot named '" + ref + "'", "VBOX_E_OBJECT_NOT_FOUND",
             "MachineWrap", "IMachine",
             "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", kSnapFile);
}

// Puts the snapshot's settings back into the machine and makes it the current one. A snapshot
// taken offline leaves the machine powered off; one with execution state leaves it saved, so that
// its next start resumes. Both restore commands end here.
void restore(Cmd& c, Machine& m, Snapshot& s) {
    if (m.active())
        fail_api("Cannot delete the current state of the running machine (machine state: " +
                     state_word(m.state) + ")",
                 "VBOX_E_INVALID_VM_STATE", "SessionMachine", "IMachine",
                 "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", kSnapFile);
    out("Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n");
    // Kept because m.state_file is about to be overwritten. The old file is removed at the end,
    // after the new one has been written.
    std::string old_state = m.state_file;
    m.hw = s.hw;
    m.current_snapshot = s.uuid;
    m.restored = "snapshot";
    m.state_change_ms = now_ms();
    m.state_file.clear();
    m.state = "poweroff";
    if (s.online) {
        // The machine gets its own copy of the snapshot's state, which its next start uses up.
        m.state = "saved";
        m.state_file = m.own_state_file();
        // The same path that the take command writes. If the file is unreadable or whole, fresh
        // text is made from the machine's name and the snapshot's clock; a file that is not whole
        // is the one case that keeps its content.
        std::string snap_sav = m.snapshot_folder() + "/{" + s.uuid + "}.sav", content;
        // A cut state file is copied as it is: the start that uses it fails.
        if (!read_file(snap_sav, content) || saved_state_whole(content))
            content = saved_state_text(m.name, saved_state_clock(snap_sav));
        make_dirs(m.snapshot_folder());
        if (!write_file_atomic(m.state_file, content))
            fail_api("Could not copy the state file of snapshot '" + s.name + "' to '" +
                         m.state_file + "' (VERR_ACCESS_DENIED)",
                     "VBOX_E_IPRT_ERROR", "SessionMachine", "IMachine",
                     "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", kSnapFile);
    }
    // The paths can be equal if the machine was already in a saved state; unlinking then would
    // delete the file written just above.
    if (!old_state.empty() && old_state != m.state_file) unlink(old_state.c_str());
    m.dirty = true;
    progress();
    c.st.svc_log_line("Machine '" + m.name + "': restored snapshot '" + s.name + "' {" + s.uuid +
                      "}");
}

}  // namespace

void cmd_snapshot(Cmd& c) {
    if (c.args.size() < 2) fail_syntax("Not enough parameters");
    Machine& m = c.st.need(c.args[0], kSnapFile);
    const std::string& what = c.args[1];
    if (what == "list") {
        bool mr = false;
        for (size_t i = 2; i < c.args.size(); ++i) {
            if (c.args[i] == "--machinereadable")
                mr = true;
            else if (c.args[i] != "--details")
                unknown_option(c.args[i]);
        }
        if (m.snapshots.empty()) no_snapshots(c);
        if (!mr) {
            out(snapshot_listing(m, false));
            return;
        }
        std::string o, node;
        // A std::function, because a lambda needs a name to call itself. sfx grows with depth: the
        // first root has none, its first child gets "-1" and that one's second child "-1-2". A
        // second root gets "-2".
        std::function<void(const Snapshot&, const std::string&)> walk =
            [&](const Snapshot& s, const std::string& sfx) {
                o += "SnapshotName" + sfx + "=" + mr_quote(s.name) + "\nSnapshotUUID" + sfx + "=" +
                     mr_quote(s.uuid) + "\n";
                if (s.uuid == m.current_snapshot) node = "SnapshotName" + sfx;
                for (size_t i = 0; i < s.children.size(); ++i)
                    walk(s.children[i], sfx + "-" + std::to_string(i + 1));
            };
        for (size_t i = 0; i < m.snapshots.size(); ++i)
            walk(m.snapshots[i], i ? "-" + std::to_string(i + 1) : "");
        // Has to follow the walk, which fills node with the key of the current snapshot, for
        // example "SnapshotName-1".
        if (Snapshot* cur = m.current())
            o += "CurrentSnapshotName=" + mr_quote(cur->name) +
                 "\nCurrentSnapshotUUID=" + mr_quote(cur->uuid) +
                 "\nCurrentSnapshotNode=" + mr_quote(node) + "\n";
        out(o);
    } else if (what == "take") {
        if (c.args.size() < 3) fail_syntax("Missing snapshot name");
        Snapshot s;
        s.name = c.args[2];
        bool live = false;
        Opts o(c.args, 3);
        while (!o.done()) {
            std::string opt = o.next();
            if (opt == "--description" || opt == "-description")
                s.description = o.value();
            else if (opt == "--live" || opt == "-live")
                live = true;
            else if (opt == "--uniquename") {
                std::string v = o.value();
                if (v != "Number" && v != "Timestamp")
                    fail_syntax("Invalid --uniquename argument '" + v + "'");
                if (v == "Timestamp")
                    s.name += " " + iso_time(now_ms(), true);
                else {
                    // Finds the first free number but appends it only if the plain name is taken.
                    // With "base" and "base 1" present, a new "base" becomes "base 2"; if "base"
                    // is free, it stays as it is. A timestamp, by contrast, is added every time.
                    int n = 1;
                    while (m.find_snapshot(s.name + " " + std::to_string(n))) ++n;
                    if (m.find_snapshot(s.name)) s.name += " " + std::to_string(n);
                }
            } else
                unknown_option(opt);
        }
        if (live && m.state != "running")
            fail_api("Cannot take a live snapshot of a virtual machine unless it is running.",
                     "VBOX_E_INVALID_VM_STATE", "SessionMachine", "IMachine",
                     "TakeSnapshot(name.raw(), desc.raw(), fPause, snapId.asOutParam(), "
                     "progress.asOutParam())",
                     kSnapFile);
        s.uuid = new_uuid();
        s.time_ms = now_ms();
        // A snapshot of a running or saved machine holds its execution state too.
        s.online = m.active() || m.state == "saved";
        s.hw = m.hw;
        // A running VM is paused so that its clock and state do not move while they are recorded.
        // It stays running for a live snapshot, and one that was already paused is not resumed at
        // the end.
        bool pause_meanwhile = m.state == "running" && !live;
        if (pause_meanwhile) request(m, "pause");
        // The clock comes from the VM process if there is one, otherwise from the saved state
        // file. For a machine that is off it stays 0 and is not used.
        long long clock = 0;
        if (m.active())
            parse_int(request(m, "clock"), clock);
        else if (s.online)
            clock = saved_state_clock(m.state_file);
        if (m.active()) {
            // If the VM process cannot take the snapshot, a VM paused above is resumed before the
            // error goes on. The tree has not been changed yet, so no half-made snapshot remains.
            try {
                request(m, "snapshot " + s.uuid, 120000);
            } catch (const VBoxError&) {
                if (pause_meanwhile) request(m, "resume");
                throw;
            }
        }
        // The new snapshot becomes a child of the current one, or a root if there is none.
        // current_snapshot must change only after this, because m.current() depends on it.
        if (Snapshot* cur = m.current())
            cur->children.push_back(s);
        else
            m.snapshots.push_back(s);
        m.current_snapshot = s.uuid;
        m.dirty = true;
        if (s.online) {
            make_dirs(m.snapshot_folder());
            write_file_atomic(m.snapshot_folder() + "/{" + s.uuid + "}.sav",
                              saved_state_text(m.name, clock));
        }
        // Resumed after the state file is written, so the guest stands still for the whole of the
        // snapshot.
        if (pause_meanwhile) request(m, "resume");
        progress();
        out("Snapshot taken. UUID: " + s.uuid + "\n");
        c.st.svc_log_line("Machine '" + m.name + "': took snapshot '" + s.name + "' {" + s.uuid +
                          "}");
    } else if (what == "delete") {
        if (c.args.size() != 3) fail_syntax("Incorrect number of parameters");
        Snapshot& s = need_snapshot(m, c.args[2]);
        // A snapshot with one child or none can go. With more, the delete is refused before
        // anything has been printed or changed.
        if (s.children.size() > 1)
            fail_api("Snapshot '" + s.name + "' of the machine '" + m.name +
                         "' has more than one child snapshot (" +
                         std::to_string(s.children.size()) + ")",
                     "VBOX_E_INVALID_OBJECT_STATE", "SessionMachine", "IMachine",
                     "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", kSnapFile);
        // Copied because s refers to a node in the tree, which remove_snapshot destroys; the lines
        // below still need its name and uuid.
        std::string name = s.name, uuid = s.uuid, parent;
        out("Deleting snapshot '" + name + "' (" + uuid + ")\n");
        remove_snapshot(m.snapshots, uuid, parent, "");
        if (m.active()) request(m, "dropsnapshot " + uuid);
        // If the current snapshot was deleted, its parent takes over. For a root, parent is empty
        // and the machine has no current snapshot.
        if (m.current_snapshot == uuid) m.current_snapshot = parent;
        // A snapshot taken offline has no such file; the result is ignored, so that case passes
        // quietly.
        unlink((m.snapshot_folder() + "/{" + uuid + "}.sav").c_str());
        m.dirty = true;
        progress();
        c.st.svc_log_line("Machine '" + m.name + "': deleted snapshot '" + name + "' {" + uuid +
                          "}");
    } else if (what == "restorecurrent") {
        if (c.args.size() != 2) fail_syntax("Incorrect number of parameters");
        Snapshot* cur = m.current();
        // Also reached when snapshots exist but none of them is current, with the same message.
        if (!cur) no_snapshots(c);
        restore(c, m, *cur);
    } else if (what == "restore") {
        if (c.args.size() != 3) fail_syntax("Incorrect number of parameters");
        restore(c, m, need_snapshot(m, c.args[2]));
    } else {
        fail_syntax("Invalid parameter '" + what + "'");
    }
}

}  // namespace vbsi
