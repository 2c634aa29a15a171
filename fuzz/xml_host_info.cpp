// HOST_INFO::parse, with its coprocessor and CPU OpenCL sub-records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/host_info.h"

// The field must be a real array, since sizeof on a pointer would give the wrong bound.
#define CHECK_TEXT(field) \
    if (strnlen(field, sizeof field) >= sizeof field) __builtin_trap()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    IO_SOURCE src;
    src.set_text(doc.c_str());
    XML_READER xp(&src);
    HOST_INFO h;
    h.parse(xp);
    // These checks run however the parse ended, so a broken document must also leave terminated
    // texts.
    CHECK_TEXT(h.domain_name);
    CHECK_TEXT(h.host_cpid);
    CHECK_TEXT(h.p_model);
    CHECK_TEXT(h.p_features);
    CHECK_TEXT(h.os_version);
    CHECK_TEXT(h.virtualbox_version);
    if (h.p_fpops < 0 || h.p_iops < 0 || h.p_membw < 0) __builtin_trap();
    // The lower bound is 1, so at least one resource must exist even after an empty document.
    if (h.coprocs.n_rsc < 1 || h.coprocs.n_rsc > MAX_COPROC_TYPES) __builtin_trap();
    if (h.num_opencl_cpu_platforms < 0 || h.num_opencl_cpu_platforms > MAX_OPENCL_CPU_PLATFORMS) {
        __builtin_trap();
    }
    // Both loops index by counts that were range-checked above, so they must stay after those
    // checks.
    for (int i = 0; i < h.coprocs.n_rsc; ++i) CHECK_TEXT(h.coprocs.coprocs[i].type);
    for (int i = 0; i < h.num_opencl_cpu_platforms; ++i) CHECK_TEXT(h.opencl_cpu_prop[i].name);
    return 0;
}
