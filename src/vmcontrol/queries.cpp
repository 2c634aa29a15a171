// Host and VM queries, and the CPU and network limits taken from the preferences.
#include <string>
#include <tuple>

#include "support/errors.h"
#include "support/files.h"
#include "support/procinfo.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

// Queries the host and the VM by building a command, running it through vbm_popen and handing the
// captured text to the vbox_output parsers, which decide what the answer means. The setters send
// CPU and network limits the same way, but pass back the command's code without parsing its text.
// Shared state picks the command: version_banner selects syntax and extra queries, and active
// selects between console and stored settings. The banner therefore has to be filled before
// version-dependent calls, since an unreadable one is treated as an old version. CPU time comes
// from the process tree instead of a command.
bool VBOX_VM::check_host_info(std::string& message) {
    VBOX_COMMAND command("list hostinfo ");
    std::string output;
    int rc = vbm_popen(command, output, "host info");
    vbox_output::HOST_INFO_CHECK check = vbox_output::check_host_info_output(rc == 0, output);
    for (const std::string& line : check.log_lines) wrapper_log("%s", line.c_str());
    // A usable host produces no message, so the caller's text is left as it was.
    if (!check.message.empty()) message = check.message;
    return check.usable;
}

bool VBOX_VM::has_extension_pack() {
    // The zeros matter: the parser writes its results only on success, so an unreadable banner
    // stays 0.0.0, skips the properties query and leaves the answer to the pack names.
    int major = 0, minor = 0, release = 0;
    vbox_output::parse_banner_version(version_banner, major, minor, release);
    // From 7.2.6 the base package may bring the server itself.
    std::string properties;
    if (std::tie(major, minor, release) >= std::make_tuple(7, 2, 6)) {
        VBOX_COMMAND command("list systemproperties");
        vbm_popen(command, properties, "remote desktop detection", VBM_QUIET);
    }
    VBOX_COMMAND command("list extpacks");
    std::string output;
    int rc = vbm_popen(command, output, "extpack detection", VBM_QUIET);
    return vbox_output::remote_desktop_available(major, minor, release, rc == 0, output,
                                                 properties);
}

int VBOX_VM::find_guest_additions(std::string& path) {
    VBOX_COMMAND command("list systemproperties");
    std::string output;
    int rc = vbm_popen(command, output, "guest additions");
    static constexpr std::string_view label = "Default Guest Additions ISO:";
    if (output.find(label) == std::string::npos) {
        // A translated label hides the path: VirtualBox finds its own disk
        // when asked for it by this name.
        if (rc == 0 && !output.empty() && !vbox_output::has_error_line(output)) {
            path = GUEST_ADDITIONS_BY_NAME;
            return 0;
        }
        // Here path still holds the caller's value, whereas a listed file that does not exist
        // leaves it empty.
        return ERR_NOT_FOUND;
    }
    path = vbox_output::line_value(output, label);
    if (path.empty()) return ERR_NOT_FOUND;
    // An existing file still returns the command's own code, so path can be filled while the
    // result is nonzero.
    if (path_exists(path.c_str())) return rc;
    path.clear();
    return ERR_NOT_FOUND;
}

int VBOX_VM::find_default_interface(std::string& name) {
    VBOX_COMMAND command("list bridgedifs");
    std::string output;
    int rc = vbm_popen(command, output, "default interface");
    // The name is replaced even when nothing was found, so a caller's earlier value does not
    // survive a failed lookup.
    name = vbox_output::bridged_interface(output);
    return name.empty() ? ERR_NOT_FOUND : rc;
}

namespace {

// The pattern's wildcard matches several devices, and their counters are added into one figure. On
// a failed command bytes is not written, so the caller must check the result before using it.
int network_counter(VBOX_VM& vm, const char* pattern, const char* description, double& bytes) {
    VBOX_COMMAND command("debugvm ");
    command.quoted(vm.vm_ref).add("statistics --pattern ").quoted(pattern);
    std::string output;
    int rc = vm.vbm_popen(command, output, description);
    if (rc != 0) return rc;
    bytes = vbox_output::sum_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::get_bytes_sent(double& bytes) {
    return network_counter(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_bytes_received(double& bytes) {
    return network_counter(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

double VBOX_VM::get_cpu_time() {
    // The peak is kept so the reported time never goes down once the VM process is gone.
    if (vm_process_id > 0) {
        double t = process_tree_cpu_time(vm_process_id);
        // Only a higher reading replaces the peak: from a peak of 0, readings of 40, 55 and 30 are
        // reported as 40, 55 and 55.
        if (t > peak_cpu_time) peak_cpu_time = t;
    }
    return peak_cpu_time;
}

int VBOX_VM::set_cpu_throttle(int percent) {
    wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
    VBOX_COMMAND command("controlvm ");
    command.quoted(vm_ref).add("cpuexecutioncap ").value(std::to_string(percent));
    std::string output;
    return vbm_popen(command, output, "CPU throttle");
}

// Zero means no practical limit. The newer syntax spells that out as 1024G, while the older one
// receives the zero itself.
int VBOX_VM::set_network_throttle(int kilobytes) {
    if (kilobytes != 0) {
        wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        wrapper_log("Setting network throttle for VM. (1024GB)");
    }
    std::string output;
    // The comparison is strict, so 4.2.0 still takes the modifyvm path and 4.2.1 is the first to
    // use the bandwidth group. The group's name, vm_ref plus "_net", must match the one it was
    // created under.
    if (version_newer_than(4, 2, 0)) {
        VBOX_COMMAND command("bandwidthctl ");
        command.quoted(vm_ref).add("set ").quoted(vm_ref + "_net");
        if (kilobytes != 0) {
            command.add("--limit " + std::to_string(kilobytes) + "K ");
            return vbm_popen(command, output, "network throttle (set)");
        }
        command.add("--limit 1024G ");
        return vbm_popen(command, output, "network throttle (set default value)");
    }
    VBOX_COMMAND command("modifyvm ");
    command.quoted(vm_ref).add("--nicspeed1 ").value(std::to_string(kilobytes));
    return vbm_popen(command, output, "network throttle");
}

// Disabling sends "setlinkstate1 off" to an active VM and "--cableconnected1 off" to an inactive
// one. The result is the only sign of whether the command succeeded, because network_disabled
// already holds the wish.
int VBOX_VM::set_network_enabled(bool enabled) {
    // The wanted state is kept even when the command fails.
    network_disabled = !enabled;
    wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    const char* description = enabled ? "enable network" : "disable network";
    const char* on_off = enabled ? "on" : "off";
    std::string output;
    // modifyvm needs the machine's write lock, which a running machine holds; the
    // link state of a running or paused machine is switched through its console.
    if (active) {
        VBOX_COMMAND command("controlvm ");
        command.quoted(vm_ref).add(std::string("setlinkstate1 ") + on_off);
        return vbm_popen(command, output, description);
    }
    VBOX_COMMAND command("modifyvm ");
    command.quoted(vm_ref).add(std::string("--cableconnected1 ") + on_off + " ");
    return vbm_popen(command, output, description);
}

}  // namespace vboxmanage

bool VBOX_BASE::version_newer_than(int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!vbox_output::parse_banner_version(version_banner, a, b, c)) return false;
    // Tuples compare part by part: 7.1.0 is newer than 7.0.14 because the minor number decides
    // before the release is looked at.
    return std::tie(a, b, c) > std::tie(major, minor, release);
}

// Differs from version_newer_than only in accepting equality. False also covers an unreadable
// banner, so it does not prove that the version is older.
bool VBOX_BASE::version_at_least(int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!vbox_output::parse_banner_version(version_banner, a, b, c)) return false;
    return std::tie(a, b, c) >= std::tie(major, minor, release);
}
