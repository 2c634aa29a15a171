// `list hostinfo`, `list systemproperties`, `list bridgedifs` and the version banner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    return 0;
}
