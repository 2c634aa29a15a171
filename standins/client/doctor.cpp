#include "doctor.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "clock.h"
#include "json_text.h"
#include "machines.h"
#include "slot.h"

namespace quelk_client {

namespace {

constexpr double GIB = 1024.0 * 1024 * 1024;
// A job's disk, its snapshots and saved state take gigabytes.
constexpr double SLOTS_FAIL_BYTES = 1 * GIB;
// Below 1 GiB the slots check fails, from 1 GiB up to just under 5 GiB it warns, and at exactly 5
// GiB it passes.
constexpr double SLOTS_WARN_BYTES = 5 * GIB;
// How long a trial machine may take to show how it runs.
constexpr double PROBE_WAIT_SECONDS = 15;

// Searches PATH in order as a shell would and returns the first match as an absolute path, or an
// empty string when there is none. An unset PATH falls back to the two usual directories.
std::string find_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The bound is <= so that a trailing colon still yields its empty entry, which means the
    // current directory. With "/usr/bin:" (size 9) the first pass ends at 8, the second starts at
    // 9 and looks for "./" plus the name, and the third start, 10, ends the loop.
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        // Directories usually carry execute permission too, so access() alone would accept a
        // directory with the right name.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return absolute_path(file);
        at = end + 1;
    }
    return {};
}

// Directory of the running executable, without a trailing slash, or empty when the link cannot be
// read. readlink() adds no terminating NUL, so the string is built from the returned length.
std::string own_directory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The stand-in built beside quelk-client, or installed with it.
std::string own_standin_dir() {
    std::string dir = own_directory();
    for (const std::string& candidate : {dir, dir + "/../lib/vmtender/standin"}) {
        // When own_directory() fails, the two candidates collapse to these values. Without the
        // skip, the search would go on from the root of the file system.
        if (candidate.empty() || candidate == "/../lib/vmtender/standin") continue;
        if (access((candidate + "/VBoxManage").c_str(), X_OK) == 0 &&
            access((candidate + "/VBoxHeadless").c_str(), X_OK) == 0)
            return absolute_path(candidate);
    }
    return {};
}

// The stand-in writes every call into an invocation log in its home; VirtualBox never does.
std::string standin_log() {
    if (const char* h = getenv("VBOX_USER_HOME"); h != nullptr && *h != '\0')
        return std::string(h) + "/standin-invocations.log";
    if (const char* x = getenv("XDG_STATE_HOME"); x != nullptr && *x != '\0')
        return std::string(x) + "/vbox-standin/standin-invocations.log";
    const char* home = getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : "/tmp") +
           "/.local/state/vbox-standin/standin-invocations.log";
}

// A missing file counts as -1 and not 0, so a log that the first call creates is seen as growth
// even if it is still empty: 0 > -1.
long long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The result of the read is dropped, so callers cannot tell a failed read from a file that lacks
// the words they look for. The trial machine's polling counts on this, as its log may not exist
// yet.
std::string read_small(const std::string& path) {
    std::string text;
    read_regular_file(path, text, 4 << 20);
    return text;
}

// Keeps command output fit for a one-line reason: text after the first newline is dropped, and a
// line over 200 bytes is cut to 200 plus "...".
std::string first_line_of(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// Picks the virtualisation flag (vmx for Intel, svm for AMD) and the hypervisor flag, which a CPU
// shows inside a virtual machine. Whole words are compared, so a longer flag that merely contains
// "vmx" does not count.
void observe_cpu(const std::string& proc, HOST_OBSERVATIONS& seen) {
    std::istringstream in(read_small(proc + "/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) {
            if (w == "vmx" || w == "svm") seen.cpu_virt = w;
            if (w == "hypervisor") seen.cpu_hypervisor = true;
        }
        return;  // every processor shows the same flags
    }
}

// Records modules and device nodes separately, because a driver built into the kernel has a node
// but no line in the module list. have_module_list lets the judges tell "not loaded" from "could
// not look".
void observe_modules(const DOCTOR_HOST& host, HOST_OBSERVATIONS& seen) {
    std::string modules;
    seen.have_module_list = read_regular_file(host.proc + "/modules", modules, 4 << 20);
    std::istringstream in(modules);
    for (std::string line; std::getline(in, line);) {
        // The name is the first field, so a line such as "kvm_intel 458752 0" gives "kvm_intel".
        std::string name = line.substr(0, line.find(' '));
        if (name == "vboxdrv") seen.vboxdrv_module = true;
        if (name == "kvm" || name == "kvm_intel" || name == "kvm_amd")
            seen.kvm_modules.push_back(name);
    }
    struct stat st {};
    seen.vboxdrv_device = stat((host.dev + "/vboxdrv").c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    seen.kvm_device = stat((host.dev + "/kvm").c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

void observe_slots(const DOCTOR_HOST& host, HOST_OBSERVATIONS& seen) {
    std::string dir = host.slots;
    struct stat st {};
    // With no directory given, an existing "slots" in the current directory is taken, otherwise
    // the current directory itself.
    if (dir.empty()) dir = stat("slots", &st) == 0 ? "slots" : ".";
    dir = absolute_path(dir);
    // Slots are made where they do not exist yet: judge the directory that will hold them.
    std::string existing = dir;
    // Climbs to the nearest ancestor that exists. If only /data exists, /data/jobs/slots becomes
    // /data/jobs and then /data. The max() with 1 keeps the leading slash, so a climb from "/data"
    // ends at "/" and not at an empty string.
    while (stat(existing.c_str(), &st) != 0 && existing.size() > 1)
        existing = existing.substr(0, std::max<std::size_t>(existing.rfind('/'), 1));
    seen.slots_dir = dir;
    // st still holds the loop's last, successful stat, so it describes the existing ancestor and
    // not the requested path.
    if (!S_ISDIR(st.st_mode)) {
        seen.slots_error = existing + " is not a directory";
        return;
    }
    // Making an entry in a directory needs both write and search permission on it.
    seen.slots_writable = access(existing.c_str(), W_OK | X_OK) == 0;
    if (!seen.slots_writable) seen.slots_error = std::string("cannot write ") + existing;
    struct statvfs vfs {};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 2621440 blocks
    // of 4096 bytes are 10 GiB. Converting to double first avoids overflow in the product.
    if (statvfs(existing.c_str(), &vfs) == 0)
        seen.slots_free_bytes =
            static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
}

// A machine with 4 MB and nothing to boot, started and removed again: what VirtualBox does
// without its kernel driver shows only when a machine starts.
void probe_machine(HOST_OBSERVATIONS& seen) {
    std::string base = "/tmp/quelk-doctor.XXXXXX";
    if (const char* t = getenv("TMPDIR"); t != nullptr && *t != '\0')
        base = std::string(t) + "/quelk-doctor.XXXXXX";
    // mkdtemp() replaces the X's inside base itself, so from here on base names the new directory,
    // which belongs to this process alone.
    if (mkdtemp(base.data()) == nullptr) {
        seen.probe = PROBE_RESULT::failed;
        seen.probe_detail = "cannot make a directory for a trial machine";
        return;
    }
    // The process id keeps two doctors running at once from registering machines under the same
    // name.
    std::string name = "quelk_doctor_" + std::to_string(getpid());
    std::string out;
    // Runs one VBoxManage command and tells whether it returned 0. The steps share out, so its
    // text must be used before a later step runs.
    auto step = [&](std::vector<std::string> args, double limit = 120) {
        return run_vboxmanage(args, out, limit) == 0;
    };
    if (!step({"createvm", "--name", name, "--basefolder", base, "--register"})) {
        seen.probe = PROBE_RESULT::failed;
        seen.probe_detail = "createvm: " + first_line_of(out);
        empty_directory(base);
        rmdir(base.c_str());
        return;
    }
    step({"modifyvm", name, "--memory", "4", "--boot1", "none", "--boot2", "none", "--boot3",
          "none", "--boot4", "none"});
    bool started = step({"startvm", name, "--type", "headless"}, 300);
    std::string start_output = out;
    // VirtualBox keeps a machine's logs in a folder of its name under the base folder given to
    // createvm.
    std::string log_path = base + "/" + name + "/Logs/VBox.log";
    if (started) {
        seen.probe = PROBE_RESULT::runs;
        // The VM log says how the machine runs once its virtualisation layer is up.
        for (double until = monotonic_seconds() + PROBE_WAIT_SECONDS; monotonic_seconds() < until;
             usleep(200000)) {
            // The log is read again from the start on each pass, about every 200 ms, since
            // VirtualBox goes on writing it after startvm has returned.
            std::string log = read_small(log_path);
            if (log.find("Driverless mode") != std::string::npos ||
                log.find("In driverless mode") != std::string::npos ||
                log.find("Falling back on IEM") != std::string::npos) {
                seen.probe = PROBE_RESULT::driverless;
                break;
            }
            // Tested after the driverless phrases, so a log that holds both counts as driverless.
            // If neither shows up within the wait, the result stays "runs".
            if (log.find("HMR3Init") != std::string::npos) break;
        }
        // A running machine is locked by its session and cannot be unregistered, so it is switched
        // off first.
        step({"controlvm", name, "poweroff"}, 300);
    } else {
        // The cause may stand in the command's output or only in the VM log, so both are searched.
        // A match on any driver phrase means the missing driver, and other failures stay "failed".
        std::string text = start_output + read_small(log_path);
        seen.probe = text.find("VERR_VM_DRIVER_NOT_INSTALLED") != std::string::npos ||
                             text.find("kernel driver") != std::string::npos ||
                             text.find("vboxdrv") != std::string::npos
                         ? PROBE_RESULT::no_driver
                         : PROBE_RESULT::failed;
        // Only the command's output supplies the detail, and the first "error:" line wins. When
        // the driver was named in the log alone, probe_detail stays empty and judge_driver puts in
        // its own words.
        for (const auto& line : split_lines(start_output))
            if (line.find("error:") != std::string::npos && seen.probe_detail.empty())
                seen.probe_detail = first_line_of(line);
    }
    // The session may hold the machine for a moment after the power-off.
    for (int attempt = 0; attempt < 10 && !step({"unregistervm", name, "--delete"}, 300); ++attempt)
        sleep(1);
    // rmdir() removes only an empty directory, so the contents have to go first.
    empty_directory(base);
    rmdir(base.c_str());
}

// Asks VBoxManage in stages and stops at the first that fails: found on PATH, version answered,
// service answered. Later stages would only repeat the same failure, and a trial machine needs a
// working service.
void observe_vbox(const DOCTOR_HOST& host, HOST_OBSERVATIONS& seen) {
    seen.vboxmanage = find_on_path("VBoxManage");
    seen.standin_dir = own_standin_dir();
    if (seen.vboxmanage.empty()) return;
    std::string log = standin_log();
    long long before = file_size(log);
    std::string out;
    int rc = run_vboxmanage({"--version"}, out, 60);
    seen.standin = file_size(log) > before;
    int major = 0, minor = 0, build = 0;
    // VBoxManage may print warnings ahead of its version, for instance about a missing kernel
    // module, so the first line that parses is taken and not simply the first line.
    for (const auto& line : split_lines(out)) {
        if (parse_vbox_version(line, major, minor, build)) {
            seen.version = line;
            break;
        }
    }
    seen.answered = rc == 0 && !seen.version.empty();
    // Return code -2 stands for a timeout and -1 for a command that could not be run. Otherwise
    // VBoxManage's own first line is the best explanation.
    if (!seen.answered)
        seen.version_error = rc == -2   ? "VBoxManage --version did not answer within 60 s"
                             : rc == -1 ? "VBoxManage cannot be run"
                                        : "VBoxManage --version said: " + first_line_of(out);
    if (!seen.answered) return;
    rc = run_vboxmanage({"list", "hostinfo"}, out, 120);
    // A return code of 0 is not enough here: an error line in the output also counts as a service
    // that does not answer.
    seen.service_ok = rc == 0 && out.find("VBoxManage: error:") == std::string::npos;
    if (!seen.service_ok) {
        for (const auto& line : split_lines(out))
            if (line.find("error:") != std::string::npos && seen.service_error.empty())
                seen.service_error = first_line_of(line);
        if (seen.service_error.empty())
            seen.service_error = rc == -2 ? "no answer within 120 s" : first_line_of(out);
        return;
    }
    // The label must open the line, and "yes" is searched for only after it. A line ending in "no"
    // gives 0; with no such line the field keeps its initial value.
    const std::string label = "Processor supports HW virtualization:";
    for (const auto& line : split_lines(out))
        if (line.rfind(label, 0) == 0)
            seen.vbox_hwvirt = line.find("yes", label.size()) != std::string::npos ? 1 : 0;
    // Without a module list the device node alone counts as proof of the driver. judge_driver uses
    // the same rule, and the two must agree, or it would report on a trial that was never made.
    bool driver = seen.vboxdrv_device && (seen.vboxdrv_module || !seen.have_module_list);
    // A trial registers and starts a real machine on the host, so it is made only when its answer
    // is needed: on Linux, with a real VirtualBox whose driver seems to be missing, and not under
    // --no-probe.
    if (host.probe && host.linux_host && !seen.standin && !driver) probe_machine(seen);
}

std::string gib(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / GIB);
    return buf;
}

DOCTOR_CHECK judge_version(const HOST_OBSERVATIONS& s) {
    if (!s.answered) return {"version", VERDICT::fail, s.version_error, "reinstall VirtualBox"};
    int major = 0, minor = 0, build = 0;
    parse_vbox_version(s.version, major, minor, build);
    // Two decimal places each for minor and build make versions comparable as one number: 7.2.4
    // becomes 70204, below the 70300 of 7.3.0.
    int v = major * 10000 + minor * 100 + build;
    std::string what = "VirtualBox " + s.version;
    // The versions vmtender turns away with "Incompatible version of VirtualBox detected".
    for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"})
        if (s.version.find(refused) != std::string::npos)
            return {"version", VERDICT::fail, what + ": vmtender refuses this version",
                    "install VirtualBox 6.1 to 7.2"};
    if (major < 6 || (major == 6 && minor < 1))
        return {"version", VERDICT::warn,
                what + ": older than the 6.1 to 7.2 that vmtender is made for",
                "install VirtualBox 6.1 to 7.2"};
    if (v >= 70300)
        return {"version", VERDICT::warn,
                what + ": newer than the 6.1 to 7.2 that vmtender is made for; it may work",
                "if jobs fail, try VirtualBox 7.2"};
    return {"version", VERDICT::pass, what + ": vmtender supports 6.1 to 7.2", ""};
}

DOCTOR_CHECK judge_kind(const HOST_OBSERVATIONS& s) {
    if (s.standin)
        return {"kind", VERDICT::pass,
                "the VirtualBox stand-in (" + s.vboxmanage +
                    "): it runs sample jobs, whose disk images are guest programs",
                "for real VM jobs take the stand-in off PATH and install VirtualBox"};
    if (!s.service_ok)
        return {"kind", VERDICT::fail, "VirtualBox's service does not answer: " + s.service_error,
                "see VBoxSVC.log in the VirtualBox home; reinstall VirtualBox if it stays"};
    return {"kind", VERDICT::pass, "a real VirtualBox (" + s.vboxmanage + "); its service answers",
            ""};
}

const char* const DRIVER_ADVICE =
    "as root run /sbin/vboxconfig (it builds and loads vboxdrv), or modprobe vboxdrv; with Secure "
    "Boot the module must be signed";

// Goes from direct evidence to the trial's result: a present driver passes at once, then come the
// cases where no driver can be judged or none is needed, and only then does the probe decide.
DOCTOR_CHECK judge_driver(const HOST_OBSERVATIONS& s) {
    bool driver = s.vboxdrv_device && (s.vboxdrv_module || !s.have_module_list);
    std::string seen = std::string(s.vboxdrv_device ? "/dev/vboxdrv is there" : "no /dev/vboxdrv") +
                       (!s.have_module_list ? ", no module list"
                        : s.vboxdrv_module  ? ", vboxdrv loaded"
                                            : ", vboxdrv not loaded");
    if (driver) return {"driver", VERDICT::pass, "VirtualBox's kernel driver: " + seen, ""};
    if (s.vboxmanage.empty() || !s.answered)
        return {"driver", VERDICT::warn, seen + " (no VirtualBox to judge it for)",
                "install VirtualBox first"};
    if (s.standin) return {"driver", VERDICT::pass, seen + ": the stand-in needs none", ""};
    switch (s.probe) {
        case PROBE_RESULT::driverless:
            return {
                "driver", VERDICT::warn,
                seen +
                    "; this VirtualBox runs machines without it (a trial machine's "
                    "VBox.log: driverless mode, falling back on its recompiler): guests "
                    "run, many times slower than with the driver",
                std::string("for full speed use a VirtualBox with its driver: ") + DRIVER_ADVICE};
        case PROBE_RESULT::runs:
            return {"driver", VERDICT::pass, seen + "; a trial machine started all the same", ""};
        case PROBE_RESULT::no_driver:
            return {"driver", VERDICT::fail,
                    seen + "; VirtualBox cannot start machines without it (a trial start: " +
                        (s.probe_detail.empty() ? "driver not installed" : s.probe_detail) + ")",
                    DRIVER_ADVICE};
        case PROBE_RESULT::failed:
            return {"driver", VERDICT::fail,
                    seen + "; a trial machine did not start: " + s.probe_detail, DRIVER_ADVICE};
        // Leaves the switch for the warning below, because without a trial nothing shows whether
        // this VirtualBox can do without the driver.
        case PROBE_RESULT::not_run:
            break;
    }
    return {"driver", VERDICT::warn,
            seen + "; whether this VirtualBox runs machines without it shows only at a start",
            "run quelk-client doctor without --no-probe to try a machine"};
}

DOCTOR_CHECK judge_hwvirt(const HOST_OBSERVATIONS& s) {
    std::string nested = s.cpu_hypervisor ? " (this host is a virtual machine: turn on nested "
                                            "virtualisation in the hypervisor that runs it)"
                                          : " (enable VT-x or AMD-V in the firmware settings)";
    if (!s.cpu_virt.empty()) {
        std::string what = s.cpu_virt == "vmx" ? "VT-x (vmx)" : "AMD-V (svm)";
        if (s.vbox_hwvirt == 0 && !s.standin)
            return {"hwvirt", VERDICT::warn,
                    "the CPU flags show " + what +
                        ", yet VirtualBox says \"Processor supports HW virtualization: no\"",
                    "it may be switched off in the firmware or held by another hypervisor"};
        return {"hwvirt", VERDICT::pass, "the CPU flags show " + what, ""};
    }
    std::string none = "no vmx or svm in the CPU flags: no VT-x or AMD-V";
    if (s.vbox_hwvirt == 0) none += " (VirtualBox: \"Processor supports HW virtualization: no\")";
    // With no VBoxManage installed, a missing flag is only a warning here, as the vboxmanage check
    // already fails.
    if (s.standin || s.vboxmanage.empty())
        return {"hwvirt", s.standin ? VERDICT::pass : VERDICT::warn,
                none + (s.standin ? "; the stand-in needs none" : ""),
                s.standin ? "" : "real VM jobs need it" + nested};
    // A machine that did start outweighs the missing flags, so this must come before the failure
    // below.
    if (s.probe == PROBE_RESULT::driverless || s.probe == PROBE_RESULT::runs)
        return {"hwvirt", VERDICT::warn,
                none + "; this VirtualBox runs guests on its recompiler instead, slowly",
                "for full speed" + nested};
    return {"hwvirt", VERDICT::fail,
            none + "; VirtualBox 6.1 and later cannot start a machine without it",
            "VM jobs cannot run here" + nested};
}

DOCTOR_CHECK judge_hypervisor(const HOST_OBSERVATIONS& s) {
    // KVM matters only if there is VT-x or AMD-V to compete for, so the same modules give a pass
    // without the CPU flag and a warning with it.
    if (!s.kvm_modules.empty()) {
        std::string names, unload = "kvm";
        // With kvm_intel and kvm loaded, names becomes "kvm_intel, kvm" and unload "kvm_intel kvm"
        // whichever comes first in the list, since the plain kvm entry never overwrites unload.
        for (const auto& m : s.kvm_modules) {
            names += (names.empty() ? "" : ", ") + m;
            if (m != "kvm") unload = m + " kvm";  // the vendor's module holds kvm
        }
        if (s.cpu_virt.empty())
            return {"hypervisor", VERDICT::pass,
                    "KVM is loaded (" + names + "), but there is no VT-x or AMD-V for it to hold",
                    ""};
        return {"hypervisor", VERDICT::warn,
                "KVM is loaded (" + names +
                    "): while it holds VT-x or AMD-V, VirtualBox may fail to start machines "
                    "(VERR_VMX_IN_VMX_ROOT_MODE, VERR_SVM_IN_USE)",
                "stop KVM guests and unload it as root: modprobe -r " + unload};
    }
    std::string text =
        s.have_module_list ? "no KVM module loaded" : "no module list (/proc/modules)";
    // Reached only with no KVM module seen, so the device node is the remaining sign of KVM.
    if (s.kvm_device && !s.cpu_virt.empty())
        return {"hypervisor", VERDICT::warn,
                text +
                    ", yet /dev/kvm is there: KVM is built into the kernel and may hold VT-x "
                    "or AMD-V",
                "stop KVM guests before VM jobs run"};
    if (s.kvm_device) text += "; /dev/kvm is there, with no VT-x or AMD-V to hold";
    return {"hypervisor", VERDICT::pass, text, ""};
}

DOCTOR_CHECK judge_slots(const HOST_OBSERVATIONS& s) {
    if (!s.slots_writable)
        return {"slots", VERDICT::fail, s.slots_error + " (slots: " + s.slots_dir + ")",
                "give --slot a directory you can write"};
    std::string where = " free for slots in " + s.slots_dir;
    // A negative figure means the space could not be read. It has to be caught before the limits,
    // or it would be reported as too little space.
    if (s.slots_free_bytes < 0)
        return {"slots", VERDICT::warn, "free space unknown in " + s.slots_dir, ""};
    if (s.slots_free_bytes < SLOTS_FAIL_BYTES)
        return {"slots", VERDICT::fail, gib(s.slots_free_bytes) + where + ": too little for a disk",
                "free space there, or put slots elsewhere (--slot)"};
    if (s.slots_free_bytes < SLOTS_WARN_BYTES)
        return {"slots", VERDICT::warn,
                gib(s.slots_free_bytes) + where + ": enough for small jobs only",
                "free space there, or put slots elsewhere (--slot)"};
    return {"slots", VERDICT::pass, gib(s.slots_free_bytes) + where + ", writable", ""};
}

}  // namespace

const char* verdict_word(VERDICT v) {
    return v == VERDICT::pass ? "PASS" : v == VERDICT::warn ? "WARN" : "FAIL";
}

// Reads the three leading numbers and ignores what follows: "7.0.14r161095" gives 7, 0 and 14. On
// failure the outputs may be partly filled ("7.0" leaves major at 7), so callers must go by the
// return value.
bool parse_vbox_version(const std::string& banner, int& major, int& minor, int& build) {
    major = minor = build = 0;
    // sscanf's %d would accept leading blanks or a sign, so the first character has to be a digit.
    if (banner.empty() || banner[0] < '0' || banner[0] > '9') return false;
    return std::sscanf(banner.c_str(), "%d.%d.%d", &major, &minor, &build) == 3;
}

// The quick form of the test in observe_vbox: one --version call with a 30 s limit, no trial
// machine and no reading of the version. standin is true only if the call succeeded.
void detect_vboxmanage(bool& answers, bool& standin) {
    std::string log = standin_log();
    long long before = file_size(log);
    std::string out;
    answers = run_vboxmanage({"--version"}, out, 30) == 0;
    standin = answers && file_size(log) > before;
}

HOST_OBSERVATIONS observe_host(const DOCTOR_HOST& host) {
    HOST_OBSERVATIONS seen;
    if (host.linux_host) {
        // These two come before observe_vbox, which reads the driver fields they fill. The other
        // way round, a trial machine could be started on a host whose driver is loaded.
        observe_cpu(host.proc, seen);
        observe_modules(host, seen);
    }
    observe_vbox(host, seen);
    observe_slots(host, seen);
    return seen;
}

// Works from the observations alone, so it can be fed a made-up record. The driver, CPU and KVM
// checks appear even without VBoxManage, so one run shows what else needs attention.
std::vector<DOCTOR_CHECK> judge_host(const HOST_OBSERVATIONS& s, bool linux_host) {
    std::vector<DOCTOR_CHECK> checks;
    if (s.vboxmanage.empty()) {
        std::string advice = "install VirtualBox 6.1 to 7.2";
        if (!s.standin_dir.empty())
            advice += "; to try sample jobs without it: export PATH=" + s.standin_dir + ":$PATH";
        checks.push_back({"vboxmanage", VERDICT::fail, "VBoxManage is not on PATH", advice});
    } else {
        checks.push_back({"vboxmanage", VERDICT::pass, "VBoxManage found: " + s.vboxmanage, ""});
        checks.push_back(judge_version(s));
        if (s.answered) checks.push_back(judge_kind(s));
    }
    if (linux_host) {
        checks.push_back(judge_driver(s));
        checks.push_back(judge_hwvirt(s));
        checks.push_back(judge_hypervisor(s));
    }
    checks.push_back(judge_slots(s));
    return checks;
}

// Relies on VERDICT's values rising from pass through warn to fail. An empty list counts as a
// pass.
VERDICT worst(const std::vector<DOCTOR_CHECK>& checks) {
    VERDICT w = VERDICT::pass;
    for (const auto& c : checks)
        if (static_cast<int>(c.verdict) > static_cast<int>(w)) w = c.verdict;
    return w;
}

int doctor_command(const std::vector<std::string>& args) {
    DOCTOR_HOST host;
#ifndef __linux__
    host.linux_host = false;
#endif
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Options that take a value share one path through a pointer to the field they set. --proc
        // and --dev point the observations at other directories in place of the system's.
        std::string* value = a == "--slots"  ? &host.slots
                             : a == "--proc" ? &host.proc
                             : a == "--dev"  ? &host.dev
                                             : nullptr;
        // An option at the end of the list with no value after it matches none of the branches and
        // ends in the usage message.
        if (value != nullptr && i + 1 < args.size()) {
            *value = args[++i];
        } else if (a == "--json") {
            json = true;
        } else if (a == "--no-probe") {
            host.probe = false;
        } else {
            std::fputs(
                "quelk-client: usage: quelk-client doctor [--json] [--slots DIR] [--no-probe]\n",
                stderr);
            return 64;
        }
    }
    std::vector<DOCTOR_CHECK> checks = judge_host(observe_host(host), host.linux_host);
    VERDICT w = worst(checks);
    if (json) {
        nlohmann::json j = {{"result", verdict_word(w)}, {"checks", nlohmann::json::array()}};
        for (const auto& c : checks)
            j["checks"].push_back({{"name", c.name},
                                   {"result", verdict_word(c.verdict)},
                                   {"reason", c.reason},
                                   {"advice", c.advice}});
        std::puts(json_text(j).c_str());
    } else {
        for (const auto& c : checks) {
            std::printf("%s  %-10s  %s\n", verdict_word(c.verdict), c.name.c_str(),
                        c.reason.c_str());
            if (!c.advice.empty()) std::printf("%16s%s\n", "-> ", c.advice.c_str());
        }
        std::printf("%s\n", w == VERDICT::pass ? "This host can run VM jobs."
                            : w == VERDICT::warn
                                ? "This host can run VM jobs, with the warnings above."
                                : "This host cannot run VM jobs: see FAIL above.");
    }
    // The exit status is the numeric value of the worst verdict, with or without --json, so
    // scripts depend on VERDICT's numbering. Wrong usage returns 64 instead.
    return static_cast<int>(w);
}

}  // namespace quelk_client
