// Test helper: where tests make their scratch files and directories. TMPDIR
// when it is set, as for any program, else /tmp.
#pragma once

#include <cstdlib>
#include <string>

inline std::string test_temp_dir() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}
