// The result code read from any VBoxManage output, and the result of a call from its
// output and exit status.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/errors.h"
#include "vmcontrol/vbox_base.h"
#include "vmcontrol/vbox_output.h"

// Input: the first byte is the exit status, the rest the output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int exit_status = data[0];
    std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    int code = vbm_result_code(output);
    bool rpc = output.find("RPC_S_SERVER_UNAVAILABLE") != std::string_view::npos;
    // Unreachable only in the form without extended information; followed by the
    // full error, the service answered and its printed code stands.
    bool unreachable =
        output.find("Failed to create the VirtualBox object!") != std::string_view::npos &&
        (output.find("Most likely, the VirtualBox COM server is not running") !=
             std::string_view::npos ||
         output.find("(extended info not available)") != std::string_view::npos);
    // The service markers always win; any other code needs a parenthesised hex number.
    if (rpc && code != VBOX_RPC_SERVER_UNAVAILABLE_CODE) abort();
    if (!rpc && unreachable && code != VBOX_SERVICE_UNREACHABLE_CODE) abort();
    if (!rpc && !unreachable && code != 0 && output.find("(0x") == std::string_view::npos) abort();

    int result = vbm_call_result(output, exit_status);
    // A code is the result; without one, a call that failed never counts as success.
    if (code != 0 && result != code) abort();
    bool none = output.find("does not have any snapshots") != std::string_view::npos;
    bool failed = exit_status != 0 || vbox_output::has_error_line(output);
    if (code == 0 && !none && failed && result == 0) abort();
    if (code == 0 && (none || !failed) && result != 0) abort();
    if (code == 0 && result != 0 && result != ERR_INVALID_PARAM && result != ERR_NOT_FOUND &&
        result != ERR_EXEC) {
        abort();
    }
    return 0;
}
