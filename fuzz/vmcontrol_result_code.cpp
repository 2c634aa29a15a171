// The result code read from any VBoxManage output.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vmcontrol/vbox_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    int code = vbm_result_code(output);
    bool rpc = output.find("RPC_S_SERVER_UNAVAILABLE") != std::string_view::npos;
    // A code needs a parenthesised hex number, and the service marker always wins.
    if (rpc && code != VBOX_RPC_SERVER_UNAVAILABLE_CODE) abort();
    if (!rpc && code != 0 && output.find("(0x") == std::string_view::npos) abort();
    return 0;
}
