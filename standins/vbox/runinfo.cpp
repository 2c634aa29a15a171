// The run record of a VM process ("standin-run/<uuid>.state") and saved-state files.
#include <cstdlib>

#include "state.h"
#include "util.h"

namespace vbsi {

// Keys missing from the file leave their fields as the caller passed them, and repeated keys
// append to their lists, so pass a fresh record. Unknown keys are skipped.
bool load_runinfo(const std::string& path, RunInfo& r) {
    std::string text;
    if (!read_file(path, text)) return false;
    for (const auto& line : split(text, '\n')) {
        // Only the first "=" separates, so a value may contain more of them. Lines without one,
        // such as the empty piece after the last newline, are passed over.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = unescape_value(line.substr(eq + 1));
        long long n = 0;
        // For keys that require num, a value that does not parse leaves the field untouched
        // instead of setting it to 0.
        bool num = parse_int(v, n);
        // vm_start is read without num, as an unsigned 64-bit number. Text that is no number gives
        // 0, which vm_process_alive takes as an unrecorded start time.
        if (k == "state")
            r.state = v;
        else if (k == "vm_pid" && num)
            r.vm_pid = static_cast<int>(n);
        else if (k == "vm_start")
            r.vm_start = std::strtoull(v.c_str(), nullptr, 10);
        else if (k == "guest_pgid" && num)
            r.guest_pgid = static_cast<int>(n);
        else if (k == "socket")
            r.socket = v;
        else if (k == "error")
            r.error = v;
        else if (k == "restored")
            r.restored = v;
        else if (k == "state_change" && num)
            r.state_change_ms = n;
        else if (k == "cpu_cap" && num)
            r.cpu_cap = static_cast<int>(n);
        else if (k == "cable")
            r.cable = v == "1";
        else if (k == "rx" && num)
            r.rx = n;
        else if (k == "tx" && num)
            r.tx = n;
        else if (k == "name")
            r.name = v;
        else if (k == "frontend")
            r.frontend = v;
        else if (k == "guest")
            r.guest = v;
        else if (k == "guest_cwd")
            r.guest_cwd = v;
        else if (k == "shared")
            r.shared = v;
        else if (k == "floppy")
            r.floppy = v;
        else if (k == "log_dir")
            r.log_dir = v;
        else if (k == "svc_log")
            r.svc_log = v;
        else if (k == "os_type")
            r.os_type = v;
        else if (k == "memory_mb" && num)
            r.memory_mb = n;
        else if (k == "vrde_port" && num)
            r.vrde_port = n;
        else if (k == "cpus" && num)
            r.cpus = static_cast<int>(n);
        else if (k == "svc_start" && num)
            r.svc_start_ms = n;
        else if (k == "vmlog")
            r.vmlog.push_back(v);
        else if (k == "powerup_fail")
            r.powerup_fail = v;
        else if (k == "ssm_fail")
            r.ssm_fail.push_back(v);
        else if (k == "service_gone_ms" && num)
            r.service_gone_ms = n;
        else if (k == "guru_ms" && num)
            r.guru_ms = n;
        else if (k == "no_process_id")
            r.no_process_id = v == "1";
        else if (k == "powered_up")
            r.powered_up = v == "1";
        else if (k == "clock_base" && num)
            r.clock_base_us = n;
        else if (k == "clock" && num)
            r.clock_us = n;
    }
    // The state is the one key a record must have; a file without it counts as not loaded, though
    // other fields may already be filled in.
    return !r.state.empty();
}

// The keys must match those load_runinfo compares against; a new field needs a line in both. The
// text is built whole and then handed over in one atomic write, so a reader does not meet half a
// record.
bool save_runinfo(const std::string& path, const RunInfo& r) {
    std::string t;
    auto kv = [&t](const char* k, const std::string& v) {
        t += std::string(k) + "=" + escape_value(v) + "\n";
    };
    kv("state", r.state);
    kv("vm_pid", std::to_string(r.vm_pid));
    kv("vm_start", std::to_string(r.vm_start));
    kv("guest_pgid", std::to_string(r.guest_pgid));
    kv("socket", r.socket);
    kv("error", r.error);
    kv("restored", r.restored);
    kv("state_change", std::to_string(r.state_change_ms));
    kv("cpu_cap", std::to_string(r.cpu_cap));
    // Flags are stored as "1" or "0"; on loading, anything but "1" reads as false.
    kv("cable", r.cable ? "1" : "0");
    kv("rx", std::to_string(r.rx));
    kv("tx", std::to_string(r.tx));
    kv("name", r.name);
    kv("frontend", r.frontend);
    kv("guest", r.guest);
    kv("guest_cwd", r.guest_cwd);
    kv("shared", r.shared);
    kv("floppy", r.floppy);
    kv("log_dir", r.log_dir);
    kv("svc_log", r.svc_log);
    kv("os_type", r.os_type);
    kv("memory_mb", std::to_string(r.memory_mb));
    kv("vrde_port", std::to_string(r.vrde_port));
    kv("cpus", std::to_string(r.cpus));
    kv("svc_start", std::to_string(r.svc_start_ms));
    // One line per entry under the same key; load_runinfo appends them in file order, which keeps
    // the log's order.
    for (const auto& l : r.vmlog) kv("vmlog", l);
    kv("powerup_fail", r.powerup_fail);
    for (const auto& l : r.ssm_fail) kv("ssm_fail", l);
    kv("service_gone_ms", std::to_string(r.service_gone_ms));
    kv("guru_ms", std::to_string(r.guru_ms));
    kv("no_process_id", r.no_process_id ? "1" : "0");
    kv("powered_up", r.powered_up ? "1" : "0");
    kv("clock_base", std::to_string(r.clock_base_us));
    kv("clock", std::to_string(r.clock_us));
    return write_file_atomic(path, t);
}

// A pid alone is not enough, because the system reuses pids: the process must also have the
// recorded start time. A vm_start of 0 means none was recorded, and then any process with that pid
// counts as alive.
bool vm_process_alive(const RunInfo& r) {
    if (r.vm_pid <= 0) return false;
    unsigned long long st = process_start_time(r.vm_pid);
    return st != 0 && (r.vm_start == 0 || st == r.vm_start);
}

// For machine "a" and clock 5 the text is "saved state of a", a newline, "guest clock: 5" and a
// newline. saved_state_whole and saved_state_clock look for these exact phrases, so the three
// change together.
std::string saved_state_text(const std::string& machine, int64_t clock_us) {
    return "saved state of " + machine + "\nguest clock: " + std::to_string(clock_us) + "\n";
}

// Looks for both markers, so a file cut before the end of the second one is not whole. The number
// after it is not examined.
bool saved_state_whole(const std::string& text) {
    return starts_with(text, "saved state of ") &&
           text.find("\nguest clock: ") != std::string::npos;
}

// Returns 0 for a file that cannot be read, has no clock line, or holds a clock that is not a
// positive number, so callers cannot tell these cases apart.
int64_t saved_state_clock(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return 0;
    size_t p = text.find("\nguest clock: ");
    long long v = 0;
    if (p == std::string::npos) return 0;
    // 14 is the length of the marker searched for above, its leading newline included.
    p += 14;
    // If no newline follows, npos minus p is still larger than what remains, and substr stops at
    // the end of the text.
    return parse_int(text.substr(p, text.find('\n', p) - p), v) && v > 0 ? v : 0;
}

}  // namespace vbsi
