// Description of the computer the job runs on, as the client reports it in
// the "host_info" element of the init data.
#pragma once

#include "xml/xml_reader.h"

// One kind of coprocessor. Only what helps to recognise the device is kept.
struct COPROC {
    char type[256];  // "CPU", "NVIDIA", "ATI", "intel_gpu" or a generic type
    int count;
    char name[256];  // device name when given
    double peak_flops;

    COPROC();
    void clear();
};

constexpr int MAX_COPROC_TYPES = 8;

struct COPROCS {
    int n_rsc;
    COPROC coprocs[MAX_COPROC_TYPES];

    COPROCS();
    void clear();
    // Appends a copy; false (dropped) when the list is full.
    bool add(const COPROC& c);
    // Reads the element up to "/coprocs"; 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp);
};

// A CPU OpenCL platform and its device.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    char name[256];
    char vendor[256];
    char opencl_device_version[64];

    OPENCL_CPU_PROP();
    void clear();
    // Reads the element up to "/opencl_cpu_prop"; 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp);
};

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    void clear();
    // Reads the content up to "/host_info" (start tag already consumed);
    // 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp);
};
