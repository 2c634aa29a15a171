// VBOX_JOB::parse over a job description held in memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "job/vbox_job.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every stray item is logged; keep that output cheap.
    static char buf[1 << 16];
    setvbuf(stderr, buf, _IOFBF, sizeof buf);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    IO_SOURCE src;
    src.set_text(doc.c_str());
    XML_READER xp(&src);
    VBOX_JOB job;
    job.parse(xp);
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        // Every rule handed on names two real ports.
        if (pf.host_port < 1 || pf.host_port > 65535 || pf.guest_port < 1 || pf.guest_port > 65535)
            __builtin_trap();
    }
    if (job.port_forwards.size() > 70000 * (doc.size() + 1)) __builtin_trap();
    return 0;
}
