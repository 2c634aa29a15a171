/*
 * Builds error text in the form VBoxManage prints and throws it as a VBoxError. The functions that
 * take a result code resolve it through code_named, which searches the table with
 * find_result_code; they then format the details, prefix the lines with error_lines and add the
 * context line last if one was asked for. find_result_code leaves its output untouched when it
 * fails, and callers use that by presetting a fallback.
 */
#include "vboxerr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace vbsi {

namespace {

// Several values appear under two names, so order matters for the lookup by value: the first match
// is kept unless its name starts with E_, in which case a later match replaces it.
const ResultCode kCodes[] = {
    {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001},
    {"VBOX_E_INVALID_VM_STATE", 0x80bb0002},
    {"VBOX_E_VM_ERROR", 0x80bb0003},
    {"VBOX_E_FILE_ERROR", 0x80bb0004},
    {"VBOX_E_IPRT_ERROR", 0x80bb0005},
    {"VBOX_E_PDM_ERROR", 0x80bb0006},
    {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007},
    {"VBOX_E_HOST_ERROR", 0x80bb0008},
    {"VBOX_E_NOT_SUPPORTED", 0x80bb0009},
    {"VBOX_E_XML_ERROR", 0x80bb000a},
    {"VBOX_E_INVALID_SESSION_STATE", 0x80bb000b},
    {"VBOX_E_OBJECT_IN_USE", 0x80bb000c},
    {"VBOX_E_PASSWORD_INCORRECT", 0x80bb000d},
    {"VBOX_E_MAXIMUM_REACHED", 0x80bb000e},
    {"VBOX_E_GSTCTL_GUEST_ERROR", 0x80bb000f},
    {"VBOX_E_TIMEOUT", 0x80bb0010},
    {"VBOX_E_DND_ERROR", 0x80bb0011},
    {"NS_ERROR_FAILURE", 0x80004005},
    {"E_FAIL", 0x80004005},
    {"NS_ERROR_INVALID_ARG", 0x80070057},
    {"E_INVALIDARG", 0x80070057},
    {"NS_ERROR_ABORT", 0x80004004},
    {"E_ABORT", 0x80004004},
    {"E_ACCESSDENIED", 0x80070005},
    {"NS_ERROR_CALL_FAILED", 0x800706be},
    {"NS_ERROR_FACTORY_NOT_REGISTERED", 0x80040154},
    {"REGDB_E_CLASSNOTREG", 0x80040154},
    {"CO_E_SERVER_EXEC_FAILURE", 0x80080005},
    {"RPC_S_SERVER_UNAVAILABLE", 0x800706ba},
    {"RPC_S_CALL_FAILED", 0x800706be},
    {"RPC_E_DISCONNECTED", 0x80010108},
    {"E_OUTOFMEMORY", 0x8007000e},
    {"NS_ERROR_NOT_IMPLEMENTED", 0x80004001},
    {"E_NOTIMPL", 0x80004001},
    {"E_UNEXPECTED", 0x8000ffff},
    {"NS_ERROR_UNEXPECTED", 0x8000ffff},
};

}  // namespace

bool find_result_code(const std::string& text, ResultCode& out) {
    for (const auto& c : kCodes)
        if (text == c.name) {
            out = c;
            return true;
        }
    // At most ten characters means at most eight digits after the prefix, which fit the 32-bit
    // value.
    if (starts_with(lower(text), "0x") && text.size() > 2 && text.size() <= 10) {
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str() + 2, &end, 16);
        if (*end != '\0') return false;
        // The platform's (XPCOM) name for a known value; E_* names are the Windows spellings.
        out = {"NS_ERROR_FAILURE", static_cast<uint32_t>(v)};
        bool found = false;
        for (const auto& c : kCodes) {
            if (c.value != v) continue;
            // 0x8000ffff first finds E_UNEXPECTED, then takes NS_ERROR_UNEXPECTED; 0x80004005
            // keeps NS_ERROR_FAILURE, because E_FAIL comes second.
            if (!found || strncmp(out.name, "E_", 2) == 0) out.name = c.name;
            found = true;
        }
        if (!found) out.name = "VBOX_E_UNKNOWN";
        return true;
    }
    return false;
}

ResultCode code_named(const char* name) {
    // This preset is what an unknown name gets, as the result of the lookup is not checked.
    ResultCode rc{"NS_ERROR_FAILURE", 0x80004005};
    find_result_code(name, rc);
    return rc;
}

std::string error_lines(const std::string& msg) {
    std::string out;
    std::vector<std::string> lines = split(msg, '\n');
    for (const auto& l : lines) out += "VBoxManage: error: " + l + "\n";
    return out;
}

std::string context_line(const std::string& call, const char* file) {
    // Line numbers differ between releases; a fixed plausible one is enough.
    unsigned h = 0;
    // The number depends on the call text alone, so repeated runs print the same line. "ab" gives
    // 97 * 31 + 98 = 3105, then 200 + 305 = 505; the range is 200 to 2999.
    for (char c : call) h = h * 31 + static_cast<unsigned char>(c);
    return "VBoxManage: error: Context: \"" + call + "\" at line " +
           std::to_string(200 + h % 2800) + " of file " + file + "\n";
}

void fail_api(const std::string& msg, const char* code, const char* component,
              const char* interface, const std::string& context, const char* file) {
    ResultCode rc = code_named(code);
    char details[256];
    snprintf(details, sizeof details,
             "Details: code %s (0x%08x), component %s, interface %s, callee nsISupports", rc.name,
             rc.value, component, interface);
    VBoxError e;
    e.stderr_text = error_lines(msg) + error_lines(details);
    if (!context.empty()) e.stderr_text += context_line(context, file);
    throw e;
}

void fail_code_only(const char* code, const std::string& text, const std::string& context,
                    const char* file) {
    ResultCode rc = code_named(code);
    char buf[256];
    // snprintf cuts text that does not fit the buffer, so long explanations lose their end.
    snprintf(buf, sizeof buf, "Code %s (0x%08x) - %s (extended info not available)", rc.name,
             rc.value, text.c_str());
    VBoxError e;
    e.stderr_text = error_lines(buf);
    if (!context.empty()) e.stderr_text += context_line(context, file);
    throw e;
}

void fail_plain(const std::string& msg, int exit_code) {
    VBoxError e;
    e.exit_code = exit_code;
    e.stderr_text = error_lines(msg);
    throw e;
}

void fail_syntax(const std::string& msg) { fail_plain(msg, 2); }

}  // namespace vbsi
