// Pure readers of what VBoxManage prints and what VirtualBox writes to its logs.
// The controller's operations are thin shells around these, so the parsing can be
// tested with recorded outputs and fuzzed without running anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vbox_output {

// Calls f with every line of text (without its line feed) until f returns true; true
// when it did.
template <class F>
bool any_line(std::string_view text, F f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (f(line)) return true;
    }
    return false;
}

// Flags that a VirtualBox machine state sets in the controller.
struct VM_STATE_FLAGS {
    bool active = false;
    bool paused = false;
    bool saving = false;
    bool restoring = false;
    bool in_error_state = false;
    bool stopped = false;  // a state the machine rests in: it will not come up by itself
    // A VM process runs for the machine and keeps it locked: every active state, and a
    // guru meditation, whose VM process waits to be powered off.
    bool vm_process_runs = false;
    bool known = false;  // the state is one of the table's; other texts mean "not running"
    bool operator==(const VM_STATE_FLAGS&) const = default;
};

// The VMState value of `showvminfo --machinereadable` output. False when there is none.
bool parse_vm_state(std::string_view output, std::string& state);
VM_STATE_FLAGS vm_state_flags(std::string_view state);

// The value of the first "Process ID: " line of a VM log; false when missing, empty or
// not a positive decimal pid.
bool parse_process_id(std::string_view vm_log, int& pid);

// Sum of every counter value (c="N") in `debugvm statistics` output.
double sum_counters(std::string_view output);

// UUIDs of the snapshots to delete from a `snapshot list` output, in the order they are
// to be deleted (the one listed last first). The current snapshot ("*") is kept unless
// delete_all. A listing that says there are no snapshots yields nothing.
std::vector<std::string> stale_snapshot_uuids(std::string_view listing, bool delete_all);

// Outcome of checking `list hostinfo` output; log_lines are the wrapper-log lines to write.
struct HOST_INFO_CHECK {
    bool usable = false;
    std::string message;
    std::vector<std::string> log_lines;
};
HOST_INFO_CHECK check_host_info_output(bool command_ok, std::string_view output);

// True when a line starts with the program's error prefix: "VBoxManage: error:"
// (the program's file name, so also "VBoxManage.exe: error:").
bool has_error_line(std::string_view output);

// The rest of the first line holding label, surrounding white space removed; empty when
// the label is missing.
std::string line_value(std::string_view output, std::string_view label);

// Version numbers after the banner's prefix; false unless three numbers were read.
bool parse_banner_version(std::string_view banner, int& major, int& minor, int& release);

// The version line of a `--version` output: the first line that starts with
// digits, a point and digits (lines before it are warnings), without its line
// end. False when there is none.
bool version_line(std::string_view output, std::string& line);

// Remote desktop available, by VirtualBox version. Below 7.2.6 a pack of
// `list extpacks` named "Oracle VM VirtualBox Extension Pack" or (renamed
// within 7.1.x) "Oracle VirtualBox Extension Pack" with VBoxVRDP as its VRDE
// module. From 7.2.6 the server is part of the base package where its library
// is installed: `list systemproperties` names "Built-in-VBoxVRDP", or some pack
// still carries VBoxVRDP.
bool remote_desktop_available(int major, int minor, int release, bool command_ok,
                              std::string_view extpacks, std::string_view systemproperties);

// True when a `showvminfo --machinereadable` output names a current snapshot
// (the key is never translated).
bool has_current_snapshot(std::string_view showvminfo);

// The first interface of a `list bridgedifs` output: its "Name:" line, else,
// where that label is translated, the "HostInterfaceNetworking-<name>" value.
// Empty when there is neither.
std::string bridged_interface(std::string_view listing);

// Time stamp of a VM log line: "H:M:S.F" at its start.
struct LOG_TIME {
    int hours = 0, minutes = 0, seconds = 0, fraction = 0;
};
bool parse_log_time(std::string_view line, LOG_TIME& t);
bool log_time_later(const LOG_TIME& a, const LOG_TIME& b);

// Where a relay of guest lines stands: the newest time taken, and how many guest lines
// with just that time were taken. The stamps are microseconds and the lines of one burst
// often share one; each is a line of its own, whichever read of the log it came in.
struct GUEST_LOG_MARK {
    LOG_TIME time;
    int at_time = 0;
};

// Goes through a VM log text's lines in order from a mark; the mark moves on to each
// new guest line taken.
class GUEST_LINE_WALK {
  public:
    explicit GUEST_LINE_WALK(GUEST_LOG_MARK& mark) : mark_(mark) {}
    // True when the line (without its line feed) is a guest line past the mark.
    bool take(std::string_view line);

  private:
    GUEST_LOG_MARK& mark_;
    int seen_at_time_ = 0;  // guest lines at the mark's time met so far
};

// The guest log lines of a VM log text past the mark, in order, each from "Guest Log:"
// to its end; the mark moves on to the last one taken. Only lines ending in a line feed
// are looked at.
std::vector<std::string> new_guest_log_lines(std::string_view log_text, GUEST_LOG_MARK& mark);

// A tail read that was cut starts with a partial line: drop through the first line feed
// when the text is at least max_bytes - 115 bytes long.
void trim_partial_first_line(std::string& text, unsigned max_bytes);

}  // namespace vbox_output
