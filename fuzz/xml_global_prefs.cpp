// GLOBAL_PREFS::parse with venues and day windows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "xml/global_prefs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // parse_day reports unknown elements; keep that output cheap.
    static char buf[1 << 16];
    // Full buffering means the many small reports reach the descriptor in large blocks. The buffer
    // is static because stderr goes on using it after this function returns.
    setvbuf(stderr, buf, _IOFBF, sizeof buf);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    const char* venues[] = {"", "home", "work"};
    IO_SOURCE src;
    src.set_text(doc.c_str());
    XML_READER xp(&src);
    GLOBAL_PREFS p;
    GLOBAL_PREFS_GIVEN mask;
    bool found = false;
    // The input length picks the venue, so all three are reached without spending a byte of the
    // document: 7 bytes give 7 % 3 = 1, "home".
    p.parse(xp, venues[size % 3], found, mask);
    if (p.cpu_usage_limit < 0 || p.cpu_usage_limit > 100) __builtin_trap();
    if (p.max_ncpus_pct < 0 || p.max_ncpus_pct > 100) __builtin_trap();
    if (p.max_cpus < 0 || p.max_bytes_sec_up < 0 || p.max_bytes_sec_down < 0) __builtin_trap();
    if (p.cpu_scheduling_period_minutes < 0.0001) __builtin_trap();
    // strnlen returns the full array size when it meets no terminator.
    if (strnlen(p.source_project, sizeof p.source_project) >= sizeof p.source_project)
        __builtin_trap();
    return 0;
}
