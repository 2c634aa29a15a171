// The VM process: writes the machine's VBox.log, runs the guest (see guest.h), answers
// control requests from VBoxManage and keeps the run record current.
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

#include "faults.h"
#include "guest.h"
#include "profile.h"
#include "state.h"
#include "util.h"

using namespace vbsi;

namespace {

// Everything one VM process knows. info is the part that save_runinfo writes to run_file, where it
// can be read from outside; the log buffer, the clock parts and the counter bases live only in
// memory and end with the process.
struct Vm {
    std::string run_file, net_file, uuid, frontend = "VBoxHeadless";
    RunInfo info;
    GuestLaunch launch;
    std::unique_ptr<Guest> guest;
    int log_fd = -1, listen_fd = -1;
    int64_t t0 = 0;
    // The guest's clock runs only while the machine runs, from where a restored state left it.
    int64_t clock_acc = 0, clock_since = 0;
    // While this is true, the time since clock_since is not yet part of clock_acc, and guest_clock
    // adds it on the fly.
    bool clock_running = false;
    // Raw counter values at the last reset. What is reported is the raw count less the base: a raw
    // 1500 with a base of 1000 shows as 500.
    long long rx_base = 0, tx_base = 0;
    // The release log is buffered: lines reach the file in chunks, not one by one.
    std::string log_buf;
    // When the oldest line now in the buffer was added, on the monotonic clock.
    int64_t log_buf_since = 0;
    // Guest lines logged by this VM process; past the limit the guest is muted.
    long guest_lines = 0;
    bool guru = false;  // in a guru meditation: the guest is gone, the VM process waits
};

// What the release log takes from a guest in one VM process before it mutes it, and how
// long a buffered line may wait for the file.
constexpr long kGuestLineLimit = 32768;
// Compared after a line is appended, so a chunk may run over by part of a line.
constexpr size_t kLogChunk = 4096;
constexpr int64_t kLogFlushUs = 250 * 1000;

// The handler only sets a flag, as little else may be done in a signal handler. The signal also
// interrupts poll, and the main loop then sees the flag and shuts down in the ordinary way.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// Code that records an end state or a guru meditation calls this before save_runinfo, so whoever
// sees the new state in the run record also finds the log lines that led to it.
void flush_log(Vm& vm) {
    if (vm.log_fd < 0 || vm.log_buf.empty()) return;
    (void)!write(vm.log_fd, vm.log_buf.data(), vm.log_buf.size());
    vm.log_buf.clear();
}

void log_line(Vm& vm, const std::string& text) {
    if (vm.log_fd < 0) return;
    // The age counts from the first waiting line, not the last, so a steady trickle of lines
    // cannot put off the flush again and again.
    if (vm.log_buf.empty()) vm.log_buf_since = mono_us();
    // One millisecond is added to every stamp: a line logged 250 microseconds after t0 reads
    // 00:00:00.001250.
    vm.log_buf += elapsed_stamp(mono_us() - vm.t0 + 1000) + " " + text + "\n";
    if (vm.log_buf.size() >= kLogChunk) flush_log(vm);
}

// How long (ms) until the buffered lines are due on file; -1 with none waiting.
int log_flush_in(Vm& vm) {
    if (vm.log_buf.empty()) return -1;
    int64_t left = vm.log_buf_since + kLogFlushUs - mono_us();
    // Rounded up, so that poll does not wake just before the time and spin: 1500 microseconds left
    // give 2 ms. Once the time is reached, the lines are written here and nothing is left to wait
    // for.
    if (left > 0) return static_cast<int>(left / 1000) + 1;
    flush_log(vm);
    return -1;
}

// The sum of the base from the run record, the finished stretches of running and the current one.
// With a base of 5 s, 10 s accumulated and 2 s since the last resume it gives 17 s.
int64_t guest_clock(const Vm& vm) {
    return vm.info.clock_base_us + vm.clock_acc +
           (vm.clock_running ? mono_us() - vm.clock_since : 0);
}

void clock_run(Vm& vm, bool run) {
    // A repeated call must change nothing: starting a running clock again would move clock_since
    // forward and lose the time in between. A resume relies on this, as it sets the state to
    // running twice.
    if (run == vm.clock_running) return;
    if (run)
        vm.clock_since = mono_us();
    else
        vm.clock_acc += mono_us() - vm.clock_since;
    vm.clock_running = run;
}

void svc_line(Vm& vm, const std::string& text) {
    // Without a service log there is nowhere to write, and the line is dropped.
    if (vm.info.svc_log.empty()) return;
    // Stamps count from the start of the service, not of this process. With no start time known
    // they stay at about zero.
    int64_t start = vm.info.svc_start_ms ? vm.info.svc_start_ms : now_ms();
    append_file(vm.info.svc_log,
                elapsed_stamp((now_ms() - start) * 1000) + " Watcher  " + text + "\n");
}

// Logs the change, then brings the record up to date. A null vmm_from or console leaves out that
// log line. The clock is switched before clock_us is taken, so the saved value fits the new state;
// in any state but running the clock stands still.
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
    // Goes from the oldest to the newest so that no file is overwritten before it has moved: .2 to
    // .3, .1 to .2, then VBox.log to .1. The former .3 is lost, and a rename of a file that does
    // not exist simply fails.
    for (int i = 3; i >= 1; --i) {
        std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
        rename(from.c_str(), (base + "." + std::to_string(i)).c_str());
    }
}

// Gives the words for a status code, matched exactly. The caller adds the code in brackets, as in
// "AMD-V is not available (VERR_SVM_NO_SVM)". An unknown code gets the general sentence at the
// end.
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
        {"VERR_VM_DRIVER_NOT_INSTALLED",
         "VirtualBox kernel driver not Installed. The vboxdrv kernel module was either not "
         "loaded, /dev/vboxdrv is not set up properly, or you are using EFI Secure Boot and the "
         "module is not signed in the right way for your system.  If necessary, try setting up "
         "the kernel module again by executing '/sbin/vboxconfig' as root"},
    };
    for (auto& t : kTexts)
        if (v == t[0]) return t[1];
    return "Failed to power up the virtual machine";
}

// Runs before main looks at the planned failures, so the log of a start that fails carries the
// full header too.
void write_header(Vm& vm) {
    struct utsname un {};
    uname(&un);
    char exe[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "VBoxHeadless";
    // Keeps the directory of the real program but names the frontend, which the run record may
    // have set to something else.
    exe_path = dir_name(exe_path) + "/" + vm.frontend;
    long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES),
         psize = sysconf(_SC_PAGE_SIZE);
    // Widened before the multiplication, as pages times page size does not fit 32 bits on hosts
    // with 4 GB or more.
    long long total_mb = static_cast<long long>(pages) * psize / (1024 * 1024);
    long long avail_mb = static_cast<long long>(avail) * psize / (1024 * 1024);
    // The version played, as VBoxManage reports it (the fault file is replaced whole, so it
    // reads consistently without the store's lock).
    const char* home = getenv("VBOX_USER_HOME");
    Faults faults(home ? home : "");
    faults.load();
    const Profile& profile = current_profile(faults);
    log_line(vm, std::string("VirtualBox VM ") + profile.release +
                     " linux.amd64 (Jan 15 2024 15:29:29) release log");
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
    // The heading above is written in either case; without a pack, no entry follows it.
    if (!faults.first("no-extpack", false)) {
        log_line(vm, std::string("  ") + profile.pack_name + " (Version: " + profile.release +
                         "; VRDE Module: " + profile.vrde_module + ")");
    }
    log_line(vm, "Console: Machine state changed to 'Starting'");
    log_line(vm, "Guest OS type: '" + vm.info.os_type + "'");
    log_line(vm, "RAM size: " + std::to_string(vm.info.memory_mb) + "MB");
    log_line(vm, "CPU count: " + std::to_string(vm.info.cpus) + ", execution cap " +
                     std::to_string(vm.info.cpu_cap) + "%");
    // A text may hold several lines. Each gets its own stamp, and empty ones are left out.
    for (const auto& text : vm.info.vmlog)
        for (const auto& l : split(text, '\n'))
            if (!l.empty()) log_line(vm, l);
}

void guest_line(Vm& vm, const std::string& text) {
    if (vm.guest_lines >= kGuestLineLimit) return;
    // The line carries two times: the log's own, which runs on, and the guest's, which stands
    // still while the machine is paused.
    log_line(vm, "VMMDev: Guest Log: " + elapsed_stamp(guest_clock(vm)) + " main     " + text);
    // The line that reaches the limit is still logged, followed once by the notice. After that the
    // check at the top drops whatever the guest writes.
    if (++vm.guest_lines == kGuestLineLimit)
        log_line(vm, std::to_string(kGuestLineLimit) +
                         " messages from group DEV_VMM_BACKDOOR (#92), muting it.");
}

// Ends what is left of the guest.
void end_guest(Vm& vm) {
    // No guest exists yet when finish is called because the control channel could not be set up.
    if (vm.guest) vm.guest->stop();
    // main makes this process a subreaper, so orphaned grandchildren of the guest are handed to it
    // and still count as its descendants here.
    kill_descendants();
}

// The guest writes the file: only two plain byte counts are taken; a count below the last
// reset point means the guest started counting again.
void read_netstat(Vm& vm) {
    std::string t;
    // With no file to read, the counts from the last good reading stand.
    if (!read_file(vm.net_file, t)) return;
    std::vector<std::string> f;
    for (const auto& w : split(trim(t), ' '))
        if (!w.empty()) f.push_back(w);
    long long rx = 0, tx = 0;
    // Anything but exactly two non-negative numbers is ignored as a whole, so a half-good line
    // cannot change one counter and not the other.
    if (f.size() != 2 || !parse_int(f[0], rx) || !parse_int(f[1], tx) || rx < 0 || tx < 0) return;
    // A raw 200 against a base of 5000 means a fresh start of the count: the base falls to 0 and
    // 200 is reported.
    if (rx < vm.rx_base) vm.rx_base = 0;
    if (tx < vm.tx_base) vm.tx_base = 0;
    vm.info.rx = rx - vm.rx_base;
    vm.info.tx = tx - vm.tx_base;
}

// The common way out once the log is open and no planned failure applies. The guest is ended
// first, then the end is logged and recorded. state goes into the run record and console into the
// log; a null from leaves out the change to OFF, as for an aborted machine.
[[noreturn]] void finish(Vm& vm, const std::string& state, const char* from, const char* console,
                         int code) {
    end_guest(vm);
    if (from) log_line(vm, std::string("Changing the VM state from '") + from + "' to 'OFF'");
    log_line(vm, std::string("Console: Machine state changed to '") + console + "'");
    if (state == "poweroff") log_line(vm, "Power off: VM powered off");
    vm.info.state = state;
    vm.info.state_change_ms = now_ms();
    // The last stretch of running is added to clock_acc before clock_us is taken, which makes the
    // saved clock final.
    clock_run(vm, false);
    vm.info.clock_us = guest_clock(vm);
    // What the machine logged is on file by the time its end shows.
    flush_log(vm);
    save_runinfo(vm.run_file, vm.info);
    svc_line(vm, "VM '" + vm.info.name + "' {" + vm.uuid + "} process " + std::to_string(getpid()) +
                     " ends, state " + state);
    log_line(vm, "VBoxHeadless: exiting");
    flush_log(vm);
    // Leaves without running destructors or exit handlers, so what must reach a file has been
    // written above.
    _exit(code);
}

// VBoxSVC gone under the running machine, as 7.1 plays it: the VM process notices,
// powers the machine off without a word to anyone and exits, after some 800 lines of
// statistics and teardown; the service that comes next finds the machine powered off.
[[noreturn]] void service_gone(Vm& vm) {
    bool paused = vm.info.state == "paused";
    const char* from = paused ? "SUSPENDED" : "RUNNING";
    log_line(vm, "VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_ABORT)");
    log_line(vm, "VBoxHeadless: VBoxSVC became unavailable, exiting.");
    log_line(vm, "VBoxHeadless: processEventQueue: VERR_INTERRUPTED, termination requested");
    log_line(vm, std::string("Console::powerDown(): A request to power off the VM has been "
                             "issued (mMachineState=") +
                     (paused ? "Paused" : "Running") + ", InUninit=1)");
    // The guest is gone before the power-off lines are written, so none of its output lands among
    // them.
    end_guest(vm);
    log_line(vm, std::string("Changing the VM state from '") + from + "' to 'POWERING_OFF'");
    // This loop and the two below write 110, 545 and 140 lines, 795 together. Their figures come
    // from the loop counter, so they are the same on each run: device #3 shows 21 ns.
    for (int i = 0; i < 110; ++i)
        log_line(vm, "PDMR3PowerOff: " + std::to_string(i * 7) + " ns run time, device #" +
                         std::to_string(i));
    log_line(vm, "Changing the VM state from 'POWERING_OFF' to 'OFF'");
    log_line(vm, "Changing the VM state from 'OFF' to 'DESTROYING'");
    for (int i = 0; i < 545; ++i)
        log_line(vm, "/Devices/e1000#0/Stat" + std::to_string(i) + "   " + std::to_string(i * 3) +
                         " count");
    log_line(vm, "Changing the VM state from 'DESTROYING' to 'TERMINATED'");
    for (int i = 0; i < 140; ++i)
        log_line(vm, "  /VMM/Teardown/" + std::to_string(i) + "   0 ticks");
    vm.info.state = "poweroff";
    vm.info.state_change_ms = now_ms();
    clock_run(vm, false);
    vm.info.clock_us = guest_clock(vm);
    // The log is whole on file by the time the machine shows its end.
    flush_log(vm);
    save_runinfo(vm.run_file, vm.info);
    // Unlike finish, this path writes nothing to the service log and leaves with code 1.
    _exit(1);
}

// The guest's CPU stops in a guru meditation, as 7.1.6 shows a triple fault: what the guest
// wrote is logged, then the state change and a dump of some 330 KB. The VM process lives on
// and holds the machine until it is powered off.
void guru_meditation(Vm& vm) {
    end_guest(vm);
    // From here on the main loop neither services nor watches the guest and does not ask whether
    // it has ended, since end_guest has already stopped it.
    vm.guru = true;
    log_line(vm, "Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
    log_line(vm, "Console: Machine state changed to 'Stuck'");
    log_line(vm, std::string(70, '!'));
    log_line(vm, "!!");
    log_line(vm, "!!         VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)");
    log_line(vm, "!!");
    // Each line takes about 90 bytes, so log_line writes a chunk to the file roughly every 46
    // lines and the buffer stays small.
    for (int i = 0; i < 3400; ++i)
        log_line(vm, "Hst:  " + std::to_string(i) +
                         "  00000000 00000000 00000000 00000000 00000000 00000000 00000000");
    log_line(vm, std::string(70, '!'));
    vm.info.state = "gurumeditation";
    vm.info.state_change_ms = now_ms();
    // The clock stops with the guest, so the time spent waiting for the poweroff is not counted.
    clock_run(vm, false);
    vm.info.clock_us = guest_clock(vm);
    flush_log(vm);
    save_runinfo(vm.run_file, vm.info);
}

// One connection carries one request line and gets one reply line, and the descriptor is closed
// here on every path. The main loop waits meanwhile, so requests are handled strictly one after
// another.
void handle_request(Vm& vm, int fd) {
    std::string req;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    // Reading ends at a newline, at end of file or after 2 seconds of silence, so a stalled caller
    // cannot hold up the machine for good. What has arrived by then is taken as the request.
    while (req.find('\n') == std::string::npos && poll(&p, 1, 2000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
    }
    req = trim(req);
    std::string reply = "ok";
    // Noted before the state changes: a failed save needs it later to know whether the machine has
    // to run again.
    bool running = vm.info.state == "running";
    if (req == "pause") {
        if (vm.info.state == "paused")
            reply = "error Already paused";
        else if ((reply = vm.guest->pause()).empty()) {
            // The guest's calls return an empty string for success and an error text otherwise.
            // The text passes through reply, which is why reply is set back to ok here.
            reply = "ok";
            set_state(vm, "paused", "RUNNING", "SUSPENDED", "Paused");
        } else {
            reply = "error " + reply;
        }
    } else if (req == "resume") {
        if (vm.info.state != "paused")
            reply = "error Cannot resume the machine as it is not paused";
        else if ((reply = vm.guest->resume()).empty()) {
            reply = "ok";
            // Two steps, as the log shows a resume. The clock starts with the first, and the
            // second leaves it alone.
            set_state(vm, "running", "SUSPENDED", "RESUMING", nullptr);
            set_state(vm, "running", "RESUMING", "RUNNING", "Running");
        } else {
            reply = "error " + reply;
        }
    } else if (req == "savestate" || req == "poweroff") {
        bool save = req == "savestate";
        if (save) {
            // A running machine is suspended first, which also stops its clock, so the time taken
            // by the save does not count as guest time.
            if (running) set_state(vm, "paused", "RUNNING", "SUSPENDED", "Paused");
            set_state(vm, "saving", "SUSPENDED", "SAVING", "Saving");
            std::string err = vm.guest->save();
            if (!err.empty()) {
                // The machine goes on as it was; the caller hears why.
                log_line(vm, "SSM: Failed to save the machine state: " + err);
                // Undoes the steps above in reverse. A machine that was already paused before the
                // request stays paused.
                set_state(vm, "paused", "SAVING", "SUSPENDED", "Paused");
                if (running) {
                    vm.guest->resume();
                    set_state(vm, "running", "SUSPENDED", "RUNNING", "Running");
                }
                // This reply brings its own newline because the return below skips the common
                // ending that adds one.
                reply = "error Failed to save the machine state: " + err + "\n";
                (void)!write(fd, reply.data(), reply.size());
                close(fd);
                return;
            }
        } else if (vm.guru) {
            log_line(vm, "Console: Machine state changed to 'Stopping'");
            log_line(vm,
                     "Console::powerDown(): A request to power off the VM has been issued "
                     "(mMachineState=Stopping, InUninit=0)");
            // No console text is passed, as the Stopping line has already been logged above in its
            // place.
            set_state(vm, "stopping", "GURU_MEDITATION", "POWERING_OFF", nullptr);
        } else {
            set_state(vm, "stopping", running ? "RUNNING" : "SUSPENDED", "POWERING_OFF",
                      "Stopping");
        }
        end_guest(vm);
        vm.info.state = save ? "saved" : "poweroff";
        vm.info.state_change_ms = now_ms();
        // The clock already stands: set_state stopped it on the way to saving or stopping.
        vm.info.clock_us = guest_clock(vm);
        flush_log(vm);
        // The record is saved before the caller hears ok, so a caller that reads it right after
        // the reply finds the final state.
        save_runinfo(vm.run_file, vm.info);
        (void)!write(fd, "ok\n", 3);
        close(fd);
        // finish does not return, so the common reply at the end is not reached and the descriptor
        // is not closed twice. It ends the guest once more, then logs the end and saves the record
        // again.
        finish(vm, save ? "saved" : "poweroff", save ? "SAVING" : "POWERING_OFF",
               save ? "Saved" : "PoweredOff", 0);
    } else if (starts_with(req, "cap ")) {
        // Text that is no number becomes 0 and is refused by the range check, the same as a cap of
        // 0 or 101.
        int cap = atoi(req.c_str() + 4);
        if (cap < 1 || cap > 100)
            reply = "error Invalid ExecutionCap number";
        else {
            vm.info.cpu_cap = cap;
            log_line(vm, "CPUM: execution cap changed to " + std::to_string(cap) + "%");
            vm.guest->set_cap(cap);
            save_runinfo(vm.run_file, vm.info);
        }
    } else if (starts_with(req, "link ")) {
        // Only the exact word on connects the cable; any other text takes the link down.
        vm.info.cable = req.substr(5) == "on";
        log_line(vm, std::string("e1000#0: Link is ") + (vm.info.cable ? "up" : "down"));
        vm.guest->set_link(vm.info.cable);
        save_runinfo(vm.run_file, vm.info);
    } else if (starts_with(req, "snapshot ")) {
        std::string err = vm.guest->snapshot(req.substr(9));
        if (!err.empty()) reply = "error " + err;
    } else if (starts_with(req, "dropsnapshot ")) {
        vm.guest->drop_snapshot(req.substr(13));
    } else if (req == "natpf" || starts_with(req, "natpf ")) {  // trimmed when none is left
        // For a bare natpf the text after position 5 is empty, so the guest is given an empty set
        // of rules.
        if (std::string err = vm.guest->set_nat(parse_nat_rules(trim(req.substr(5)))); !err.empty())
            reply = "error " + err;
    } else if (starts_with(req, "bwlimit ")) {
        // The change is only logged here; neither the guest nor the run record is touched.
        log_line(vm, "BWC: bandwidth group changed: " + req.substr(8));
    } else if (req == "clock") {
        // The reply is in microseconds.
        reply = std::to_string(guest_clock(vm));
    } else if (req == "stats") {
        read_netstat(vm);
        reply = std::to_string(vm.info.rx) + " " + std::to_string(vm.info.tx);
    } else if (starts_with(req, "reset ")) {
        // The flags sit at fixed places: "reset 1 0" clears the received count only. With a raw
        // 1500 and a base of 1000, the first reading gives 500, the base becomes 1500, and the
        // second reading shows 0.
        read_netstat(vm);
        if (req.size() > 6 && req[6] == '1') vm.rx_base += vm.info.rx;
        if (req.size() > 8 && req[8] == '1') vm.tx_base += vm.info.tx;
        read_netstat(vm);
    } else if (req == "acpi") {
        // The machine's state does not change here. If the guest reacts by shutting down, the main
        // loop notices through ended().
        log_line(vm, "ACPI: power button pressed");
        vm.guest->acpi();
    } else {
        reply = "error Unknown request";
    }
    reply += "\n";
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
}

// The machine's disk says what runs: a "#!" image is a host program, a guest bundle or a
// disk image boots under QEMU, anything else cannot boot. No disk at all: the machine idles.
bool pick_guest(Vm& vm, GuestHost& host) {
    const std::string& disk = vm.launch.disk;
    // The disk is looked at only when the record names no guest and there is a disk. In the other
    // cases the kind is program, which also covers the machine that idles.
    DiskKind kind = vm.info.guest.empty() && !disk.empty() ? disk_kind(disk) : DiskKind::program;
    if (kind == DiskKind::bundle || kind == DiskKind::image) {
        vm.guest = make_qemu_guest(host);
        return true;
    }
    vm.guest = make_process_guest(host);
    if (kind == DiskKind::program) return true;
    log_line(vm, "VD: The disk image '" + disk +
                     "' holds nothing to boot: neither a \"#!\" guest program, nor a guest bundle "
                     "(a tar archive of a kernel and an initramfs), nor a raw, qcow2 or VDI disk "
                     "image");
    // finish saves this text with the run record, which carries the reason out of this process.
    vm.info.error = "No bootable medium found in '" + disk + "' (VERR_VD_IMAGE_FORMAT_UNKNOWN)";
    return false;
}

// A socket in the abstract namespace has no file mode to limit who connects, so the user id that
// the kernel reports for the caller decides. If it cannot be read, the caller is turned away.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

}  // namespace

int main(int argc, char** argv) {
    Vm vm;
    // The bound leaves room for the value, so a --startvm at the very end counts as missing.
    // bare_uuid strips braces and capitals, so that every spelling leads to the same file names
    // below.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--startvm") vm.uuid = bare_uuid(argv[i + 1]);
    }
    const char* home = getenv("VBOX_USER_HOME");
    if (!home || vm.uuid.empty()) {
        fprintf(stderr, "VBoxHeadless: --startvm UUID and VBOX_USER_HOME are required\n");
        return 2;
    }
    // Taken before the first log line, as the log's stamps count from here.
    vm.t0 = mono_us();
    vm.run_file = std::string(home) + "/standin-run/" + vm.uuid + ".state";
    vm.net_file = std::string(home) + "/standin-run/" + vm.uuid + ".net";
    if (!load_runinfo(vm.run_file, vm.info)) return 1;
    vm.launch = load_guest_launch(vm.run_file);
    if (!vm.info.frontend.empty()) vm.frontend = vm.info.frontend;
    // Whatever signal mask and ignored signals the caller of VBoxManage had are not ours: an
    // ignored SIGCHLD would take the guest's exit status away.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    // A caller that hangs up before its reply makes the write fail instead of killing the VM
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Orphaned descendants of the guest come to this process instead of init, where end_guest can
    // still reach them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // Must come before the open below, which truncates: the previous log has to be moved away
    // first.
    rotate_logs(vm.info.log_dir);
    vm.log_fd = open((vm.info.log_dir + "/VBox.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    vm.info.vm_pid = getpid();
    // The start time goes with the process id, because an id can be given to another process later
    // and the pair tells them apart.
    vm.info.vm_start = process_start_time(getpid());
    write_header(vm);
    log_line(vm, "Changing the VM state from 'CREATED' to 'LOADING'");

    if (!vm.info.ssm_fail.empty()) {
        // A saved state that cannot be loaded: the VM process gives up before the power-up
        // and the machine keeps its state.
        for (const auto& l : vm.info.ssm_fail) log_line(vm, l);
        log_line(vm, "VBoxHeadless: exiting");
        vm.info.state = "poweroff";  // startvm's answer; the machine itself stays as it was
        vm.info.state_change_ms = now_ms();
        flush_log(vm);
        save_runinfo(vm.run_file, vm.info);
        return 1;
    }
    // The planned failure comes before any socket or guest exists, so there is nothing to stop and
    // main can simply return.
    if (!vm.info.powerup_fail.empty()) {
        const std::string& v = vm.info.powerup_fail;
        // For VERR_VMX_MSR_ALL_VMX_DISABLED this gives "VT-x is disabled in the BIOS for all CPU
        // modes (VERR_VMX_MSR_ALL_VMX_DISABLED)". The same text goes into the log and into the
        // record's error.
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
        flush_log(vm);
        save_runinfo(vm.run_file, vm.info);
        return 1;
    }

    vm.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The process id makes the name unique among live VM processes. Prefix, id and eight
    // characters of the uuid come to about 32 bytes, well within sun_path.
    vm.info.socket = "vbox-standin-vm-" + std::to_string(getpid()) + "-" + vm.uuid.substr(0, 8);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace: no
    // file is created, and the name vanishes with the process. Every byte counted in the length is
    // part of such a name, so the length below is exact.
    memcpy(addr.sun_path + 1, vm.info.socket.data(), vm.info.socket.size());
    socklen_t alen =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + vm.info.socket.size());
    if (vm.listen_fd < 0 || bind(vm.listen_fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0 ||
        listen(vm.listen_fd, 16) != 0) {
        vm.info.error = "Failed to create the VM control channel (VERR_NET_ADDRESS_IN_USE)";
        finish(vm, "poweroff", "LOADING", "PoweredOff", 1);
    }
    // Counts left by an earlier run must not be taken for this one's.
    unlink(vm.net_file.c_str());
    GuestHost host{vm.info,
                   vm.launch,
                   vm.uuid,
                   vm.net_file,
                   dir_name(vm.run_file),
                   [&vm](const std::string& l) { log_line(vm, l); },
                   [&vm](const std::string& l) { guest_line(vm, l); }};
    if (!pick_guest(vm, host)) finish(vm, "poweroff", "LOADING", "PoweredOff", 1);
    if (std::string err; !vm.guest->start(err)) {
        vm.info.error = err;
        finish(vm, "poweroff", "LOADING", "PoweredOff", 1);
    }
    log_line(vm, "Changing the VM state from 'LOADING' to 'RESUMING'");
    if (!vm.info.restored.empty())
        log_line(vm, "SSM: Restoring the machine state (" + vm.info.restored + ")");
    if (vm.info.vrde_port > 0)
        log_line(vm,
                 "VRDE: TCP server listening on port " + std::to_string(vm.info.vrde_port) + ".");
    log_line(vm, std::string("e1000#0: Link is ") + (vm.info.cable ? "up" : "down"));
    // Set before set_state, so the save that first shows the machine as running carries it too.
    vm.info.powered_up = true;
    // The real VM process writes a thousand lines of configuration before it runs: its head
    // is on file by the time the start returns.
    flush_log(vm);
    set_state(vm, "running", "RESUMING", "RUNNING", "Running");
    svc_line(vm, "VM '" + vm.info.name + "' {" + vm.uuid + "} is running, process " +
                     std::to_string(getpid()));

    // Both delays count from the moment the machine runs, and 0 means that nothing is planned.
    int64_t gone_at = vm.info.service_gone_ms > 0 ? mono_us() + vm.info.service_gone_ms * 1000 : 0;
    int64_t guru_at = vm.info.guru_ms > 0 ? mono_us() + vm.info.guru_ms * 1000 : 0;
    // Each pass looks at the stop flag, then the planned events, then the guest, and then sleeps
    // in poll until the next thing is due. At most one request is accepted per pass.
    for (;;) {
        if (g_stop) {
            end_guest(vm);
            finish(vm, "poweroff", vm.guru ? "GURU_MEDITATION" : "RUNNING", "PoweredOff", 0);
        }
        if (gone_at && mono_us() >= gone_at) service_gone(vm);
        // A guest stops in its guru meditation only while it runs.
        if (guru_at && !vm.guru && vm.info.state == "running" && mono_us() >= guru_at)
            guru_meditation(vm);
        // Worked out anew, as the call above may just have used it up. A paused machine sets no
        // timer for it, and the resume request wakes the loop anyway.
        bool guru_due = guru_at && !vm.guru && vm.info.state == "running";
        int timeout = vm.guru ? -1 : vm.guest->service();
        for (int64_t at : {gone_at, guru_due ? guru_at : 0}) {
            if (!at) continue;
            // Rounded up like the log flush: 1500 microseconds give 2 ms, and a time already past
            // gives 1 ms. The shortest wait wins, and a negative timeout means no limit.
            int left = static_cast<int>(std::max<int64_t>(at - mono_us(), 0) / 1000) + 1;
            if (timeout < 0 || timeout > left) timeout = left;
        }
        GuestEnd how;
        if (!vm.guru && vm.guest->ended(how)) {
            if (how.aborted) {
                log_line(vm, how.why);
                // An aborted machine passes no starting state, so its log shows no orderly change
                // to OFF.
                finish(vm, "aborted", nullptr, "Aborted", 1);
            }
            log_line(vm, how.why);
            log_line(vm, "ACPI: guest requested power off");
            finish(vm, "poweroff", "RUNNING", "PoweredOff", 0);
        }
        // The listening socket must stay the first entry, because fds[0] is what is checked after
        // the poll. The guest's descriptors are there to wake the loop, and its output is dealt
        // with at the next service().
        std::vector<pollfd> fds{{vm.listen_fd, POLLIN, 0}};
        if (!vm.guru) vm.guest->watch(fds);
        // Asked last, when this pass has logged all it will, so the wait takes in the newest
        // buffered lines.
        int flush_in = log_flush_in(vm);
        if (flush_in >= 0 && (timeout < 0 || flush_in < timeout)) timeout = flush_in;
        int r = poll(fds.data(), fds.size(), timeout);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            int c = accept4(vm.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (peer_is_us(c))
                    handle_request(vm, c);
                else
                    close(c);
            }
        }
    }
}
