// Failures in the shape VBoxManage prints them, carried to main as an exception
// so that a command can bail out from any depth with nothing half-saved.
#pragma once

#include <cstdint>
#include <string>

namespace vbsi {

struct VBoxError {
    int exit_code = 1;
    std::string stderr_text;
    std::string stdout_text;  // some failures print to stdout first (startvm, snapshot list)
};

struct ResultCode {
    const char* name;
    uint32_t value;
};

// Looks a result code up by name ("VBOX_E_OBJECT_NOT_FOUND") or by "0x..." value.
bool find_result_code(const std::string& text, ResultCode& out);
ResultCode code_named(const char* name);

// Every line of msg gets the "VBoxManage: error: " prefix.
std::string error_lines(const std::string& msg);

// Message, "Details: code NAME (0x........), component C, interface I, callee nsISupports"
// and, when context is not empty, the Context line.
[[noreturn]] void fail_api(const std::string& msg, const char* code, const char* component,
                           const char* interface, const std::string& context = "",
                           const char* file = "VBoxManageMisc.cpp");
// "Code NAME (0x...) - text (extended info not available)", the no-extended-info form.
[[noreturn]] void fail_code_only(const char* code, const std::string& text,
                                 const std::string& context, const char* file);
// A message without a result code (exit 1), as for "Machine 'x' is not currently running."
[[noreturn]] void fail_plain(const std::string& msg, int exit_code = 1);
// Syntax errors exit 2.
[[noreturn]] void fail_syntax(const std::string& msg);

std::string context_line(const std::string& call, const char* file);

}  // namespace vbsi
