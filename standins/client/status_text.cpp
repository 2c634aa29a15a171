/*
 * Puts words to the number a job ended with. A status is looked up first among vmtender's positive
 * exit statuses and then, if negative, among the VirtualBox result codes and the error table.
 * status_with_meaning joins the words with the number and recognises a VirtualBox text by its
 * leading "0x", so vbox_result_text has to keep that prefix. A number without a match gives an
 * empty string, not an error.
 */
#include "status_text.h"

#include <cstdio>

#include "support/errors.h"

namespace quelk_client {

namespace {

struct NAMED_CODE {
    int code;
    const char* name;
};

// Generated from the error table's declarations, so names never drift from it.
constexpr NAMED_CODE error_names[] = {
#include "error_names.inc"
};

// The code is unsigned because the values in the table have their top bit set and would be
// negative as an int.
struct RESULT_CODE {
    uint32_t code;
    const char* names;
    const char* meaning;
};

constexpr RESULT_CODE result_codes[] = {
    {0x80004001, "E_NOTIMPL / NS_ERROR_NOT_IMPLEMENTED", "not implemented"},
    {0x80004004, "E_ABORT / NS_ERROR_ABORT", "the operation was aborted (VBoxSVC may have died)"},
    {0x80004005, "E_FAIL / NS_ERROR_FAILURE",
     "general failure (start failures, hardware virtualisation errors)"},
    {0x8000FFFF, "E_UNEXPECTED / NS_ERROR_UNEXPECTED", "unexpected failure"},
    {0x80010108, "RPC_E_DISCONNECTED", "the connection to VBoxSVC was lost"},
    {0x80070005, "E_ACCESSDENIED", "access denied (VBoxSVC starting or stopping, console off)"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057, "E_INVALIDARG / NS_ERROR_INVALID_ARG", "a value VirtualBox refused"},
    {0x800706BA, "RPC_S_SERVER_UNAVAILABLE", "VBoxSVC is gone"},
    {0x800706BE, "NS_ERROR_CALL_FAILED / RPC_S_CALL_FAILED", "VBoxSVC died during the call"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE", "VBoxSVC could not be reached"},
    {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND", "machine, snapshot or medium not found"},
    {0x80BB0002, "VBOX_E_INVALID_VM_STATE", "the machine is in the wrong state for this"},
    {0x80BB0003, "VBOX_E_VM_ERROR", "the virtual machine failed"},
    {0x80BB0004, "VBOX_E_FILE_ERROR", "a file VirtualBox needs is missing or unreadable"},
    {0x80BB0005, "VBOX_E_IPRT_ERROR", "runtime failure (the VM process could not start)"},
    {0x80BB0006, "VBOX_E_PDM_ERROR", "a device or driver failed"},
    {0x80BB0007, "VBOX_E_INVALID_OBJECT_STATE", "the machine is locked by another session"},
    {0x80BB0008, "VBOX_E_HOST_ERROR", "host failure"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED", "not supported by this VirtualBox"},
    {0x80BB000A, "VBOX_E_XML_ERROR", "a settings file is damaged"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE", "wrong session state"},
    {0x80BB000C, "VBOX_E_OBJECT_IN_USE", "already in use"},
};

}  // namespace

// The hexadecimal form is always eight digits in capitals, so 0x80BB000C gives "0x80BB000C
// VBOX_E_OBJECT_IN_USE: already in use".
std::string vbox_result_text(uint32_t code) {
    for (const auto& r : result_codes) {
        if (r.code != code) continue;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", code);
        return std::string(hex) + " " + r.names + ": " + r.meaning;
    }
    return {};
}

std::string explain_status(int status) {
    switch (status) {
        case 193:
            return "vmtender crashed (a fatal signal; the stack trace is in stderr.txt)";
        case 194:
            return "the job was aborted, or its machine stopped before the job was done";
        case 197:
            return "the job's time was already used up: the elapsed time in "
                   "vbox_checkpoint.xml is beyond job_duration";
        case 198:
            return "vmtender could not write quelk_temporary_exit (the slot cannot be written); "
                   "the reason is in its log or on its standard error";
        case 205:
            return "the guest ran out of memory";
        default:
            break;
    }
    // A result code held in an int is negative: -2135228409 cast to uint32_t is 0x80BB0007, the
    // locked machine. A small code such as -108 becomes 0xFFFFFF94, which is not in that table,
    // and goes on to the error names.
    if (status < 0) {
        std::string vbox = vbox_result_text(static_cast<uint32_t>(status));
        if (!vbox.empty()) return vbox;
        for (const auto& e : error_names)
            if (e.code == status) return std::string(e.name) + ": " + error_text(status);
    }
    return {};
}

// The number stays visible in each form: 205 gives "205 (the guest ran out of memory)", a
// VirtualBox code puts its text first and the decimal number in brackets, and an unexplained
// status is the bare number.
std::string status_with_meaning(int status) {
    std::string meaning = explain_status(status);
    std::string text = std::to_string(status);
    // VirtualBox's codes are known by their hexadecimal form.
    if (meaning.rfind("0x", 0) == 0) return meaning + " (" + text + ")";
    return meaning.empty() ? text : text + " (" + meaning + ")";
}

}  // namespace quelk_client
