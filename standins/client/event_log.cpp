/*
 * Turns events into tab-separated log lines and back again. EVENT_LOG::add stamps an event with
 * the time since start_time_, escapes its values and writes one line; parse_event_line cuts such a
 * line at its tabs and undoes the escaping, and read_event_file does this for a whole file. A raw
 * tab inside a value is written as an escape, so cutting at tabs first and unescaping afterwards
 * restores the value. open must come before add, which does nothing while file_ is null.
 */
#include "event_log.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "clock.h"

namespace quelk_client {

std::string escape_event_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // As unsigned char, bytes from 0x80 up do not fall under the c < 0x20 test, so UTF-8 text
    // passes unchanged.
    for (unsigned char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\x";
                    // High half first: 0x1b gives hex[1] and hex[11], written as \x1b.
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        // Without a further tab the rest of the line is the last part. Neighbouring tabs give an
        // empty part, and an empty line gives one empty part.
        parts.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return parts;
}

}  // namespace

std::string unescape_event_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        char e = value[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 't')
            out += '\t';
        else if (e == 'r')
            out += '\r';
        else if (e == 'x' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
                 hex_digit(value[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
            i += 2;
        } else {
            // A doubled backslash becomes one here; an "x" without two hex digits after it merely
            // loses its backslash.
            out += e;
        }
    }
    return out;
}

// When a key occurs twice the first one wins; has() tells an empty field from an absent one.
std::string EVENT::get(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return {};
}

bool EVENT::has(std::string_view key) const {
    for (const auto& field : fields)
        if (field.first == key) return true;
    return false;
}

bool parse_event_line(std::string_view line, EVENT& event) {
    auto parts = split_tabs(line);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return false;
    // strtod needs a terminated string, which a view into the line is not.
    std::string time_text(parts[0]);
    char* end = nullptr;
    errno = 0;
    event.time = std::strtod(time_text.c_str(), &end);
    if (errno != 0 || end == time_text.c_str() || *end != '\0') return false;
    event.kind = std::string(parts[1]);
    event.fields.clear();
    for (std::size_t i = 2; i < parts.size(); ++i) {
        // Only the first '=' separates, so "cmd=a=b" gives the key "cmd" and the value "a=b".
        std::size_t eq = parts[i].find('=');
        if (eq == std::string_view::npos) return false;
        event.fields.emplace_back(std::string(parts[i].substr(0, eq)),
                                  unescape_event_value(parts[i].substr(eq + 1)));
    }
    return true;
}

std::vector<EVENT> read_event_file(const std::string& path) {
    std::vector<EVENT> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        EVENT event;
        if (parse_event_line(line, event)) events.push_back(std::move(event));
    }
    return events;
}

EVENT_LOG::~EVENT_LOG() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string EVENT_LOG::open(const std::string& path, double start_time, bool append) {
    start_time_ = start_time;
    if (path.empty()) return {};
    file_ = std::fopen(path.c_str(), append ? "ae" : "we");
    if (file_ == nullptr) return "cannot write event log " + path + ": " + std::strerror(errno);
    return {};
}

void EVENT_LOG::add(std::string_view kind, const EVENT_FIELDS& fields) {
    if (file_ == nullptr) return;
    char stamp[32];
    // start_time_ must come from the same monotonic clock: 100.0 at the start and 101.5 now give
    // "1.500".
    std::snprintf(stamp, sizeof stamp, "%.3f", monotonic_seconds() - start_time_);
    std::string line = stamp;
    line += '\t';
    line += kind;
    for (const auto& [key, value] : fields) {
        line += '\t';
        line += key;
        line += '=';
        line += escape_event_value(value);
    }
    line += '\n';
    // Whole lines, flushed at once, so a test reading the log mid-run never
    // sees half an event.
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
}

}  // namespace quelk_client
