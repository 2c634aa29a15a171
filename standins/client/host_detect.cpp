/*
 * Collects facts about this computer from /proc/cpuinfo, sysconf, statvfs and uname and returns
 * them as a field list in a fixed order. Texts are cut to the room the job has for them, with
 * fit_feature_list choosing which processor flags survive. Memory and disk sizes are left out when
 * the system does not tell them.
 */
#include "host_detect.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace quelk_client {

namespace {

std::string cpuinfo_value(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        // The whole name must match, or "model" would be found where "model name" is wanted. The
        // first match is returned, so the values are those of the first processor listed.
        if (name != key) continue;
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(' ');
        return first == std::string::npos ? "" : value.substr(first);
    }
    return {};
}

std::string number(double v) { return std::to_string(v); }

}  // namespace

std::string fit_feature_list(const std::string& flags, std::size_t limit) {
    std::vector<std::string> words;
    std::istringstream in(flags);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<std::string> ordered;
    for (const char* key : {"vmx", "svm", "hypervisor"})
        for (const auto& w : words)
            if (w == key) ordered.push_back(w);
    for (const auto& w : words)
        if (w != "vmx" && w != "svm" && w != "hypervisor") ordered.push_back(w);
    std::string out;
    for (const auto& w : ordered) {
        // Counts the separating blank. With a limit of 7, "sse vmx fpu" becomes "vmx sse" (3 + 1 +
        // 3); a word that does not fit is skipped, and a shorter one after it may still go in.
        std::size_t need = out.empty() ? w.size() : out.size() + 1 + w.size();
        if (need > limit) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

XML_FIELDS detect_host_info(const std::string& dir) {
    XML_FIELDS f;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    set_field(f, "timezone", std::to_string(local.tm_gmtoff));
    char host[256] = "";
    // The buffer starts zeroed and its last byte is never offered, so a cut name still ends in
    // NUL.
    if (gethostname(host, sizeof host - 1) == 0) set_field(f, "domain_name", host);
    long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    set_field(f, "p_ncpus", std::to_string(ncpus > 0 ? ncpus : 1));
    // 255 characters plus the NUL fill the 256 bytes that text_limits gives this field.
    set_field(f, "p_vendor", cpuinfo_value("vendor_id").substr(0, 255));
    set_field(f, "p_model", cpuinfo_value("model name").substr(0, 255));
    set_field(f, "p_features", fit_feature_list(cpuinfo_value("flags"), 1023));
    set_field(f, "p_fpops", number(1e9));
    set_field(f, "p_iops", number(1e9));
    set_field(f, "p_membw", number(1e9));
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        set_field(f, "m_nbytes",
                  number(static_cast<double>(pages) * static_cast<double>(page_size)));
    struct statvfs vfs {};
    if (statvfs(dir.c_str(), &vfs) == 0) {
        set_field(f, "d_total",
                  number(static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize)));
        set_field(f, "d_free",
                  number(static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize)));
    }
    struct utsname uts {};
    set_field(f, "os_name", "Linux");
    if (uname(&uts) == 0) set_field(f, "os_version", std::string(uts.release).substr(0, 255));
    return f;
}

}  // namespace quelk_client
