// `list hostinfo`, `list systemproperties`, `list bridgedifs`, `list extpacks` and the
// version banner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "vmcontrol/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vbox_output::HOST_INFO_CHECK r = vbox_output::check_host_info_output(true, text);
    if (!r.usable && r.message.empty()) __builtin_trap();
    std::string v = vbox_output::line_value(text, "Default Guest Additions ISO:");
    if (v.find('\n') != std::string::npos) __builtin_trap();
    vbox_output::line_value(text, "Name:");
    int a = 0, b = 0, c = 0;
    vbox_output::parse_banner_version(
        std::string("VirtualBox VboxManage Interface (Version: ") + std::string(text), a, b, c);
    // The version line is one whole line of the text that starts with a number.
    std::string line;
    if (vbox_output::version_line(text, line)) {
        if (line.empty() || line[0] < '0' || line[0] > '9') __builtin_trap();
        if (line.find('\n') != std::string::npos) __builtin_trap();
        if (text.find(line) == std::string_view::npos) __builtin_trap();
    }
    // Remote desktop is never seen without its module's name, whatever the listing.
    for (auto [major, minor, release] : {std::tuple{7, 0, 14}, {7, 1, 10}, {7, 2, 6}}) {
        bool available =
            vbox_output::remote_desktop_available(major, minor, release, true, text, text);
        if (available && text.find("VBoxVRDP") == std::string_view::npos) __builtin_trap();
    }
    if (vbox_output::remote_desktop_available(7, 0, 14, false, text, text)) __builtin_trap();
    // A bridged interface name is one line's piece of the text.
    std::string bridge = vbox_output::bridged_interface(text);
    if (bridge.find('\n') != std::string::npos) __builtin_trap();
    if (!bridge.empty() && text.find(bridge) == std::string_view::npos) __builtin_trap();
    vbox_output::has_current_snapshot(text);
    return 0;
}
