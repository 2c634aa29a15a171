/*
 * Turns a set of job settings into one XML document and puts it on disk. Data flows one way: the
 * caller fills the field lists, render_init_data checks and escapes them section by section, and
 * write_init_data_file stores the finished text. The document is complete in memory before a file
 * is touched, so refused input leaves the disk as it was. Errors travel as text, and an empty
 * error string means success.
 */
#include "init_data_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quelk_client {

namespace {

// Text fields and the buffer the job reads each into (value + NUL).
struct TEXT_LIMIT {
    const char* section;
    const char* name;
    std::size_t size;
};

// Section and name together pick a row, and the empty section is the top level. A field without a
// row here is written at whatever length it has.
constexpr TEXT_LIMIT text_limits[] = {
    {"", "app_name", 256},
    {"", "symstore", 256},
    {"", "acct_mgr_url", 256},
    {"", "user_name", 256},
    {"", "team_name", 256},
    {"", "project_dir", 256},
    {"", "quelk_dir", 256},
    {"", "wu_name", 256},
    {"", "result_name", 256},
    {"", "authenticator", 256},
    {"", "gpu_type", 64},
    {"host_info", "domain_name", 256},
    {"host_info", "ip_addr", 256},
    {"host_info", "host_cpid", 64},
    {"host_info", "p_vendor", 256},
    {"host_info", "p_model", 256},
    {"host_info", "p_features", 1024},
    {"host_info", "os_name", 256},
    {"host_info", "os_version", 256},
    {"host_info", "virtualbox_version", 256},
    {"proxy_info", "http_server_name", 256},
    {"proxy_info", "http_user_name", 256},
    {"proxy_info", "http_user_passwd", 256},
    {"proxy_info", "socks_server_name", 256},
    {"proxy_info", "socks5_user_name", 256},
    {"proxy_info", "socks5_user_passwd", 256},
    {"proxy_info", "no_proxy", 256},
    {"global_preferences", "source_project", 256},
    {"global_preferences", "source_scheduler", 256},
};

std::size_t text_limit(std::string_view section, std::string_view name) {
    for (const auto& limit : text_limits)
        if (section == limit.section && name == limit.name) return limit.size;
    // Zero stands for no limit; render_fields then skips the length check.
    return 0;
}

// The job unescapes these two twice, so they are escaped twice to arrive as given.
bool escaped_twice(std::string_view section, std::string_view name) {
    return section.empty() && (name == "user_name" || name == "team_name");
}

// Appends to out as it goes, so after a failure out holds a half-written section. render_init_data
// drops that by returning an empty string.
bool render_fields(std::string& out, std::string_view section, const XML_FIELDS& fields,
                   std::string& error) {
    for (const auto& field : fields) {
        if (!valid_element_name(field.name)) {
            error = "invalid element name '" + field.name + "'";
            return false;
        }
        if (field.self_closing) {
            out += "<" + field.name + "/>\n";
            continue;
        }
        std::string text = xml_escape(field.value);
        if (escaped_twice(section, field.name)) text = xml_escape(text);
        // The limit applies to the escaped text and leaves one byte for the NUL: app_name, with
        // its buffer of 256, takes 255 characters and is refused at 256. Escaping makes a value
        // longer, so one that fits as given can still be refused.
        std::size_t limit = text_limit(section, field.name);
        // The job reads the escaped text into its buffer before unescaping it.
        if (limit != 0 && text.size() >= limit) {
            error = "value of " + field.name + " is too long for the job (" +
                    std::to_string(text.size()) + " characters written; at most " +
                    std::to_string(limit - 1) + ")";
            return false;
        }
        out += "<" + field.name + ">" + text + "</" + field.name + ">\n";
    }
    return true;
}

}  // namespace

// An existing name keeps its place in the list, so setting a field again does not reorder the
// document.
void set_field(XML_FIELDS& fields, std::string_view name, std::string_view value,
               bool self_closing) {
    for (auto& field : fields) {
        if (field.name == name) {
            field.value = std::string(value);
            field.self_closing = self_closing;
            return;
        }
    }
    fields.push_back({std::string(name), std::string(value), self_closing});
}

// The pointer goes into the caller's list and is good until that list is changed.
const XML_FIELD* find_field(const XML_FIELDS& fields, std::string_view name) {
    for (const auto& field : fields)
        if (field.name == name) return &field;
    return nullptr;
}

bool valid_element_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    auto start_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!start_char(name[0])) return false;
    // render_fields puts the name into the tags unescaped, so blanks, brackets and slashes have to
    // fail here. Colons and bytes outside ASCII fail too.
    for (char c : name)
        if (!start_char(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
}

std::string render_init_data(const INIT_DATA_SETTINGS& settings, std::string& error) {
    error.clear();
    std::string out = "<app_init_data>\n";
    if (!render_fields(out, "", settings.fields, error)) return {};
    if (!settings.project_preferences.empty()) {
        // The job copies this element line by line up to the line holding its
        // end tag, so the content must not hold that tag itself.
        if (settings.project_preferences.find("</project_preferences>") != std::string::npos) {
            error = "project preferences must not contain </project_preferences>";
            return {};
        }
        out += "<project_preferences>\n" + settings.project_preferences;
        // The end tag must start a line of its own, because the job looks for it line by line.
        if (out.back() != '\n') out += '\n';
        out += "</project_preferences>\n";
    }
    out += "<host_info>\n";
    if (!render_fields(out, "host_info", settings.host_info, error)) return {};
    out += "</host_info>\n<global_preferences>\n";
    if (!render_fields(out, "global_preferences", settings.global_prefs, error)) return {};
    if (!settings.global_prefs_xml.empty()) {
        // The '>' is left out of the search so that an end tag with blanks before its bracket is
        // caught too.
        if (settings.global_prefs_xml.find("</global_preferences") != std::string::npos) {
            error = "extra preferences must not contain </global_preferences>";
            return {};
        }
        out += settings.global_prefs_xml;
        if (out.back() != '\n') out += '\n';
    }
    out += "</global_preferences>\n<proxy_info>\n";
    if (!render_fields(out, "proxy_info", settings.proxy_info, error)) return {};
    out += "</proxy_info>\n</app_init_data>\n";
    return out;
}

std::string write_init_data_file(const std::string& path, const INIT_DATA_SETTINGS& settings) {
    std::string error;
    std::string text = render_init_data(settings, error);
    if (!error.empty()) return error;
    std::string dir = ".", base = path;
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
        dir = path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    // The temporary file sits beside its target because rename works only within one file system:
    // "slots/0/init_data.xml" goes through "slots/0/.init_data.xml.tmp".
    std::string temp = dir + "/." + base + ".tmp";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "cannot create " + temp + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure, or the loop could spin forever. The reason is
        // put together before close and unlink, which may change errno.
        if (n <= 0) {
            std::string why = "cannot write " + temp + ": " + std::strerror(errno);
            close(fd);
            unlink(temp.c_str());
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so the rename happens only after it succeeds;
    // until then an older file at path stays whole.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        std::string why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return why;
    }
    return {};
}

}  // namespace quelk_client
