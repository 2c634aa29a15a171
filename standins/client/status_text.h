// Plain words for the numbers a job can end with: the program's error codes,
// VirtualBox result codes and vmtender's own exit statuses.
#pragma once

#include <cstdint>
#include <string>

namespace quelk_client {

// "ERR_FOPEN (fopen() failed)" for a code of the error table, the name of a
// VirtualBox result code ("0x80BB0007 VBOX_E_INVALID_OBJECT_STATE: ..."), what
// vmtender means by 193, 194, 197 and 205; empty when nothing is known.
std::string explain_status(int status);

// Name and meaning of a VirtualBox (COM/XPCOM) result code, or empty.
std::string vbox_result_text(uint32_t code);

// The status with its explanation: "-108 (ERR_FOPEN: fopen() failed)".
std::string status_with_meaning(int status);

}  // namespace quelk_client
