// VM log text: the process id, guest lines and the tail trimming.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmcontrol/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int pid = 0;
    if (vbox_output::parse_process_id(text, pid) && pid <= 0) __builtin_trap();

    vbox_output::GUEST_LOG_MARK last;
    auto lines = vbox_output::new_guest_log_lines(text, last);
    // A second pass over the same text echoes nothing again.
    if (!vbox_output::new_guest_log_lines(text, last).empty()) __builtin_trap();
    for (const std::string& l : lines) {
        if (l.rfind("Guest Log:", 0) != 0 || l.find('\n') != std::string::npos) __builtin_trap();
    }

    std::string t(text);
    vbox_output::trim_partial_first_line(t, static_cast<unsigned>(size));
    if (t.size() > size) __builtin_trap();
    return 0;
}
