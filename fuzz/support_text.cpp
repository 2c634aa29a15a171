// Stat lines come from names any process may choose; the text helpers take
// whatever the job files hold. None may read or write out of bounds, and the
// two trim forms must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/procinfo.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string line = text.substr(0, strnlen(text.c_str(), text.size()));

    PROC_ENTRY entry;
    parse_proc_stat_line(line.c_str(), entry);

    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    trim_spaces(buf.data());
    std::string trimmed = line;
    trim_spaces(trimmed);
    if (trimmed != buf.data()) abort();

    // Exact-size buffers, so a write past size is caught by the sanitizer.
    size_t limit = size == 0 ? 0 : data[0] % 64;
    std::vector<char> dst(limit + 1, 'Z');
    if (strlcpy(dst.data(), line.c_str(), limit) != line.size()) abort();
    if (limit > 0) {
        std::vector<char> cat(limit);
        cat[0] = '\0';
        size_t half = line.size() / 2;
        std::string a = line.substr(0, half), b = line.substr(half);
        strlcpy(cat.data(), a.c_str(), limit);
        size_t have = strlen(cat.data());
        if (strlcat(cat.data(), b.c_str(), limit) != have + b.size()) abort();
        if (strlen(cat.data()) >= limit) abort();
    }
    return 0;
}
