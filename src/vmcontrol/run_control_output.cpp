// Reading the machine state and the VM process id from VirtualBox's output.
#include <cctype>
#include <climits>

#include "vmcontrol/vbox_output.h"

namespace vbox_output {

namespace {

// Position of key at the start of a line of text, or npos.
size_t find_at_line_start(std::string_view text, std::string_view key) {
    for (size_t pos = text.find(key); pos != std::string_view::npos;
         pos = text.find(key, pos + 1)) {
        if (pos == 0 || text[pos - 1] == '\n') return pos;
    }
    return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

bool parse_vm_state(std::string_view output, std::string& state) {
    // Keys start their lines; matching there keeps a multi-line description that holds
    // the same text from being taken for the state.
    static constexpr std::string_view key = "VMState=\"";
    size_t pos = find_at_line_start(output, key);
    if (pos == std::string_view::npos) return false;
    pos += key.size();
    size_t end = output.find('"', pos);
    if (end == std::string_view::npos) return false;
    state.assign(output.substr(pos, end - pos));
    return true;
}

VM_STATE_FLAGS vm_state_flags(std::string_view s) {
    VM_STATE_FLAGS f;
    f.known = true;
    if (s == "running" || s == "starting" || s == "stopping" || s == "livesnapshotting" ||
        s == "deletingsnapshotlive" || s == "deletingsnapshotlivepaused") {
        f.active = true;
    } else if (s == "paused") {
        f.active = f.paused = true;
    } else if (s == "saving") {
        f.active = f.saving = true;
    } else if (s == "restoring") {
        f.active = f.restoring = true;
    } else if (s == "aborted" || s == "aborted-saved" || s == "gurumeditation") {
        // "aborted-saved" (7.0 on): crashed, with a saved state left.
        f.in_error_state = f.stopped = true;
        f.vm_process_runs = s == "gurumeditation";
    } else {
        f.known = false;
        f.stopped = s == "poweroff" || s == "saved";
    }
    f.vm_process_runs = f.vm_process_runs || f.active;
    return f;
}

bool parse_process_id(std::string_view vm_log, int& pid) {
    // Only VirtualBox's own header line counts: after the time stamp the line must begin
    // with the marker. A guest can put any text into the log through "Guest Log:" lines,
    // and the pid found here is the one that gets reniced and, as a last resort, killed.
    static constexpr std::string_view marker = "Process ID: ";
    size_t start = 0;
    while (start < vm_log.size()) {
        size_t nl = vm_log.find('\n', start);
        std::string_view line =
            vm_log.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? vm_log.size() : nl + 1;
        size_t pos = 0;
        while (pos < line.size() && (std::isdigit(static_cast<unsigned char>(line[pos])) ||
                                     line[pos] == ':' || line[pos] == '.')) {
            ++pos;
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (line.substr(pos, marker.size()) != marker) continue;
        std::string_view value = trim(line.substr(pos + marker.size()));
        if (value.empty() || value.size() > 10) return false;
        long long v = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v <= 0 || v > INT_MAX) return false;
        pid = static_cast<int>(v);
        return true;
    }
    return false;
}

}  // namespace vbox_output
