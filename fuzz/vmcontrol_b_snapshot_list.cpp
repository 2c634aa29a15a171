// `snapshot list` output: the stale snapshots chosen for deletion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmcontrol/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto kept = vbox_output::stale_snapshot_uuids(text, false);
    auto all = vbox_output::stale_snapshot_uuids(text, true);
    // Keeping the current snapshot never deletes more than deleting everything.
    if (kept.size() > all.size()) __builtin_trap();
    for (const std::string& u : all) {
        if (u.empty() || u.find('\n') != std::string::npos || u.find(')') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
