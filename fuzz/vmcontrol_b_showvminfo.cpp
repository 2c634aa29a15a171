// `showvminfo --machinereadable` output: the state and its flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vmcontrol/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string state;
    if (vbox_output::parse_vm_state(text, state)) {
        vbox_output::VM_STATE_FLAGS f = vbox_output::vm_state_flags(state);
        // Flags that only an active state sets never come without it.
        if ((f.paused || f.saving || f.restoring) && !f.active) __builtin_trap();
        if (f.active && f.in_error_state) __builtin_trap();
        if (state.find('"') != std::string::npos) __builtin_trap();
    }
    return 0;
}
