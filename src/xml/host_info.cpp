// HOST_INFO and the coprocessor and CPU OpenCL records nested in it.
#include "xml/host_info.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/errors.h"
#include "support/text.h"

COPROC::COPROC() { clear(); }

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    name[0] = 0;
    peak_flops = 0;
}

COPROCS::COPROCS() { clear(); }

// Resets all slots, used or not, so no old record shows through once n_rsc is 0.
void COPROCS::clear() {
    n_rsc = 0;
    for (COPROC& c : coprocs) c.clear();
}

bool COPROCS::add(const COPROC& c) {
    if (n_rsc >= MAX_COPROC_TYPES) return false;
    coprocs[n_rsc++] = c;
    return true;
}

namespace {

// Reads one coprocessor child up to its end tag. Nested descriptions
// ("coproc_opencl", "pci_info") are passed over whole.
int parse_coproc(XML_READER& xp, const char* end_tag, COPROC& c) {
    // next_tag returns true when the input ends or an item is too long for its buffer. Leaving the
    // loop therefore means that the end tag was not reached.
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match(end_tag)) return 0;
        if (xp.read_text("type", c.type, sizeof c.type)) continue;
        if (xp.read_int("count", c.count)) continue;
        if (xp.read_text("name", c.name, sizeof c.name)) continue;
        if (xp.read_double("peak_flops", c.peak_flops)) continue;
        // Reached by an unknown child and also by a known one whose value was malformed, since the
        // readers return false for both. The readers scan into buffers of their own, so xp.item
        // still holds the child's name. Without the skip, the "name" inside "coproc_opencl" would
        // overwrite the name of the device itself.
        xp.skip_element(xp.item, false, "COPROCS::parse");
    }
    return ERR_XML_SYNTAX;
}

// Ties a vendor element to the type its record gets. The end tag is spelled with its slash because
// match compares the whole item, and the scanner keeps the slash in it.
struct VENDOR_CHILD {
    const char* tag;
    const char* end_tag;
    const char* type;
};

const VENDOR_CHILD vendor_children[] = {
    {"coproc_cuda", "/coproc_cuda", "NVIDIA"},
    {"coproc_ati", "/coproc_ati", "ATI"},
    {"coproc_intel_gpu", "/coproc_intel_gpu", "intel_gpu"},
};

}  // namespace

// Appends to the list without clearing it, so the CPU entry that HOST_INFO puts in first stays at
// index 0. Of the eight slots, that leaves seven for records from the input.
int COPROCS::parse(XML_READER& xp) {
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/coprocs")) return 0;
        // The break below leaves only the inner loop, so this flag tells the outer one that the
        // tag has been dealt with.
        bool vendor = false;
        for (const VENDOR_CHILD& v : vendor_children) {
            if (!xp.match(v.tag)) continue;
            vendor = true;
            COPROC c;
            // The type is set before the children are read, because vendor records may come
            // without one. A "type" child, if present, replaces it.
            strlcpy(c.type, v.type, sizeof c.type);
            // A vendor record that fails to read is dropped.
            if (parse_coproc(xp, v.end_tag, c) == 0) add(c);
            break;
        }
        if (vendor) continue;
        if (xp.match("coproc")) {
            COPROC c;
            int retval = parse_coproc(xp, "/coproc", c);
            // A generic record has no preset type, so one that names none is refused. It has been
            // read to its end tag by then, and the loop goes on with the next sibling.
            if (retval == 0 && c.type[0] == 0) retval = ERR_XML_SYNTAX;
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                // The result is ignored: once the list is full, further records are read but not
                // stored.
                add(c);
            }
        }
    }
    return ERR_XML_SYNTAX;
}

OPENCL_CPU_PROP::OPENCL_CPU_PROP() { clear(); }

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    name[0] = 0;
    vendor[0] = 0;
    opencl_device_version[0] = 0;
}

int OPENCL_CPU_PROP::parse(XML_READER& xp) {
    // True between "opencl_cpu_info" and its end tag. Only there do "name", "vendor" and
    // "opencl_device_version" count; elsewhere in the element they are passed over.
    bool in_device = false;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/opencl_cpu_prop")) return 0;
        if (xp.read_text("platform_vendor", platform_vendor, sizeof platform_vendor)) continue;
        if (xp.match("opencl_cpu_info")) {
            in_device = true;
            continue;
        }
        if (xp.match("/opencl_cpu_info")) {
            in_device = false;
            continue;
        }
        if (!in_device) continue;
        if (xp.read_text("name", name, sizeof name)) continue;
        if (xp.read_text("vendor", vendor, sizeof vendor)) continue;
        if (xp.read_text("opencl_device_version", opencl_device_version,
                         sizeof opencl_device_version)) {
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

// The CPU entry is added here and not in clear(), which leaves coprocs alone. Only its type is
// set; count stays 0.
HOST_INFO::HOST_INFO() {
    coprocs.clear();
    COPROC cpu;
    strlcpy(cpu.type, "CPU", sizeof cpu.type);
    coprocs.add(cpu);
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    num_opencl_cpu_platforms = 0;
    clear();
}

// Resets everything except coprocs. A parse after clear() therefore appends to the records already
// listed.
void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    virtualbox_version[0] = 0;
    num_opencl_cpu_platforms = 0;
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

// Does not reset the record first: a member whose element is absent or malformed keeps its value,
// and of repeated elements the last readable one wins. Tags that match nothing fall through to the
// next turn.
int HOST_INFO::parse(XML_READER& xp) {
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/host_info")) return 0;
        if (xp.read_double("p_fpops", p_fpops)) {
            // Only the magnitude is kept, so an input of -4312345678.5 is stored as 4312345678.5.
            // The same goes for p_iops and p_membw.
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (xp.read_double("p_iops", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (xp.read_double("p_membw", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        if (xp.read_double("p_calculated", p_calculated)) continue;
        if (xp.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.read_text("host_cpid", host_cpid, sizeof host_cpid)) continue;
        if (xp.read_int("timezone", timezone)) continue;
        if (xp.read_text("domain_name", domain_name, sizeof domain_name)) continue;
        if (xp.read_text("ip_addr", ip_addr, sizeof ip_addr)) continue;
        if (xp.read_int("p_ncpus", p_ncpus)) continue;
        if (xp.read_text("p_vendor", p_vendor, sizeof p_vendor)) continue;
        if (xp.read_text("p_model", p_model, sizeof p_model)) continue;
        if (xp.read_text("p_features", p_features, sizeof p_features)) {
            // Lowercases ASCII letters only, whatever the locale; bytes above 127 stay as they
            // are.
            for (char* p = p_features; *p; ++p) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c >= 'A' && c <= 'Z') *p = static_cast<char>(c - 'A' + 'a');
            }
            continue;
        }
        if (xp.read_double("m_nbytes", m_nbytes)) continue;
        if (xp.read_double("m_cache", m_cache)) continue;
        if (xp.read_double("m_swap", m_swap)) continue;
        if (xp.read_double("d_total", d_total)) continue;
        if (xp.read_double("d_free", d_free)) continue;
        if (xp.read_text("os_name", os_name, sizeof os_name)) continue;
        if (xp.read_text("os_version", os_version, sizeof os_version)) continue;
        if (xp.read_text("virtualbox_version", virtualbox_version, sizeof virtualbox_version)) {
            continue;
        }
        if (xp.match("coprocs")) {
            // The result is not checked. If the input ends inside the list, the next call of
            // next_tag here fails as well and the loop ends in ERR_XML_SYNTAX.
            coprocs.parse(xp);
            continue;
        }
        if (xp.match("opencl_cpu_prop")) {
            // Only four platforms are kept; later ones are read and dropped.
            OPENCL_CPU_PROP scratch;
            // A surplus element still has to be parsed to its end tag, so it gets a throwaway
            // target in place of an index past the array.
            OPENCL_CPU_PROP& p = num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS
                                     ? opencl_cpu_prop[num_opencl_cpu_platforms]
                                     : scratch;
            // Counts only complete elements that went into the array, which keeps the counter
            // between 0 and MAX_OPENCL_CPU_PLATFORMS.
            if (p.parse(xp) == 0 && &p != &scratch) ++num_opencl_cpu_platforms;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}
