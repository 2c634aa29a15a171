// The machine UUID taken from a showhdinfo output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vmcontrol/vbox_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    // A value that no parse would produce, so that a failed search can be shown to leave the
    // output argument untouched.
    std::string uuid = "unset";
    bool found = vbm_uuid_in(output, uuid);
    // Found must match the marker exactly, even when no closing parenthesis follows it.
    if (found != (output.find("(UUID: ") != std::string_view::npos)) abort();
    if (!found && uuid != "unset") abort();
    if (found) {
        if (uuid.find(')') != std::string::npos) abort();
        if (output.find("(UUID: " + uuid) == std::string_view::npos) abort();
    }
    return 0;
}
