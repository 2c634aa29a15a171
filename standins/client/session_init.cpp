// The init data: built once from defaults and the command line, rewritten for every run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "clock.h"
#include "host_detect.h"
#include "session.h"
#include "slot.h"

namespace quelk_client {

namespace {

std::string random_hex(std::size_t digits) {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        unsigned v = rd();
        for (int i = 0; i < 8 && out.size() < digits; ++i, v >>= 4) out += hex[v & 15];
    }
    return out;
}

// Eight hex digits that stay with a slot directory's path (FNV-1a).
std::string slot_tag(const std::string& slot_dir) {
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : slot_dir) h = (h ^ ch) * 16777619u;
    char out[9];
    std::snprintf(out, sizeof out, "%08x", h);
    return out;
}

std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string CLIENT_SESSION::build_init_settings() {
    std::string project_dir = o_.job_dir;
    XML_FIELDS& f = init_.fields;
    f.clear();
    set_field(f, "major_version", "7");
    set_field(f, "minor_version", "5");
    set_field(f, "release", "1");
    set_field(f, "app_version", "1");
    set_field(f, "app_name", base_name(o_.app));
    set_field(f, "userid", "1");
    set_field(f, "teamid", "0");
    set_field(f, "hostid", "1");
    set_field(f, "user_name", "quelk-client");
    set_field(f, "team_name", "");
    set_field(f, "project_dir", project_dir);
    set_field(f, "quelk_dir", absolute_path("."));
    std::string wu = base_name(o_.job_dir);
    set_field(f, "wu_name", wu);
    // The machine is named after the result: one per slot, as the client keeps one result
    // per slot, so two slots running the same job never drive each other's machine.
    set_field(f, "result_name", wu + "_" + slot_tag(o_.slot_dir));
    // A fresh key for every session: no account key is built in.
    set_field(f, "authenticator", random_hex(32));
    set_field(f, "slot", std::to_string(o_.slot));
    set_field(f, "client_pid", std::to_string(client_pid_));
    set_field(f, "user_total_credit", "0");
    set_field(f, "user_expavg_credit", "0");
    set_field(f, "host_total_credit", "0");
    set_field(f, "host_expavg_credit", "0");
    set_field(f, "resource_share_fraction", "1");
    set_field(f, "rsc_fpops_est", "1e12");
    set_field(f, "rsc_fpops_bound", "1e16");
    set_field(f, "rsc_memory_bound", "536870912");
    set_field(f, "rsc_disk_bound", "10000000000");
    set_field(f, "computation_deadline",
              std::to_string(static_cast<long>(epoch_seconds()) + 7 * 86400));
    set_field(f, "vbox_window", "0");
    set_field(f, "checkpoint_period", "300");
    set_field(f, "fraction_done_start", "0");
    set_field(f, "fraction_done_end", "1");
    set_field(f, "gpu_device_num", "-1");
    set_field(f, "gpu_opencl_dev_index", "-1");
    set_field(f, "gpu_usage", "0");
    set_field(f, "ncpus", "1");
    set_field(f, "shm_key", std::to_string(shm_key_));
    set_field(f, "wu_cpu_time", "0");
    set_field(f, "starting_elapsed_time", "0");
    set_field(f, "using_sandbox", "0");
    set_field(f, "vm_extensions_disabled", "0");
    for (const auto& field : o_.init.fields)
        set_field(f, field.name, field.value, field.self_closing);
    // The command line's values are where a later run starts from.
    if (auto* e = find_field(f, "starting_elapsed_time"))
        starting_elapsed_ = std::atof(e->value.c_str());
    if (auto* c = find_field(f, "wu_cpu_time")) wu_cpu_time_ = std::atof(c->value.c_str());

    init_.host_info = detect_host_info(o_.slot_dir);
    for (const auto& field : o_.init.host_info)
        set_field(init_.host_info, field.name, field.value, field.self_closing);
    init_.global_prefs.clear();
    set_field(init_.global_prefs, "mod_time", std::to_string(static_cast<long>(epoch_seconds())));
    for (const auto& field : o_.init.global_prefs)
        set_field(init_.global_prefs, field.name, field.value, field.self_closing);
    init_.proxy_info = o_.init.proxy_info;
    if (!o_.prefs_xml_file.empty() &&
        !read_regular_file(o_.prefs_xml_file, init_.global_prefs_xml, 65536))
        return "cannot read " + o_.prefs_xml_file;
    if (!o_.project_prefs_file.empty() &&
        !read_regular_file(o_.project_prefs_file, init_.project_preferences, 1 << 20))
        return "cannot read " + o_.project_prefs_file;
    std::string error;
    render_init_data(init_, error);  // bad values are refused before anything starts
    return error;
}

std::string CLIENT_SESSION::write_init() {
    if (!o_.write_init_data) return {};
    if (!o_.init_data_file.empty()) {
        // Given whole, also when it is not valid: the job's reader is on trial.
        std::string text;
        if (!read_regular_file(o_.init_data_file, text, 1 << 20))
            return "cannot read " + o_.init_data_file;
        return write_file_whole(o_.slot_dir + "/init_data.xml", text, 0600);
    }
    set_field(init_.fields, "starting_elapsed_time", std::to_string(starting_elapsed_));
    set_field(init_.fields, "wu_cpu_time", std::to_string(wu_cpu_time_));
    return write_init_data_file(o_.slot_dir + "/init_data.xml", init_);
}

}  // namespace quelk_client
