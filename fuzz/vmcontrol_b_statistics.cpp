// `debugvm statistics` output: the summed counters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vmcontrol/vbox_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    double total = vbox_output::sum_counters(text);
    // NaN is trapped because it compares false with every number; an infinite total passes this
    // check, since only isnan is asked.
    if (std::isnan(total)) __builtin_trap();
    return 0;
}
