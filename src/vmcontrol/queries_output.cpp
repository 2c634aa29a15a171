// Reading `list hostinfo`, `list systemproperties`, `list bridgedifs`, `debugvm
// statistics` and the version banner.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "vmcontrol/vbox_output.h"

namespace vbox_output {

namespace {

// Turns captured VBoxManage text into values and yes-or-no answers without running anything or
// keeping state between calls. Most of the readers go line by line through any_line, whose
// callback returns true to accept a line and end the search. Labels may be translated, so the
// decisions lean on parts that stay the same: the program's error prefix, module and network
// names, and the position of a word in its line. Missing or malformed input yields false, an empty
// string or zero, and the parsers with output parameters write them only on success.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A decimal number of at most 9 digits (a version part), advancing pos past it.
bool read_small_number(std::string_view s, size_t& pos, int& value) {
    size_t start = pos;
    long v = 0;
    // Nine digits keep the value at or below 999999999, which fits a 32-bit int. A tenth digit is
    // left unread, so a ten-digit major number fails at the dot the caller expects next.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

bool has_error_line(std::string_view output) {
    // One pass over an ordinary answer, which holds no error at all.
    if (output.find(": error:") == std::string_view::npos) return false;
    return any_line(output, [](std::string_view line) {
        // Matching only the start of the name also admits "VBoxManage.exe". The space check below
        // then refuses ordinary text such as "VBoxManage says: error: x", whose first colon comes
        // after a second word.
        if (!line.starts_with("VBoxManage")) return false;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        if (line.substr(0, colon).find(' ') != std::string_view::npos) return false;
        std::string_view rest = line.substr(colon);
        // The rest begins at the first colon, so "VBoxManage: warning: x" fails here even if
        // another line of the output holds an error.
        return rest == ": error:" || rest.starts_with(": error: ");
    });
}

HOST_INFO_CHECK check_host_info_output(bool command_ok, std::string_view output) {
    // The checks run from general to specific: log lines add up, while each later message replaces
    // the earlier one. Empty output therefore logs two warnings and keeps the second message.
    HOST_INFO_CHECK r;
    r.usable = command_ok;
    if (output.empty()) {
        r.log_lines.emplace_back(
            "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        r.message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        r.usable = false;
    }
    // Labels are translated when a language is chosen in VirtualBox's settings;
    // an answer without an error is what counts.
    if (!command_ok || output.empty() || has_error_line(output)) {
        r.log_lines.emplace_back("WARNING: Communication with VM Hypervisor failed.");
        r.message = "Communication with VM Hypervisor failed.";
        r.usable = false;
    }
    // Runs last so that the advice about the drivers wins over the general failure. It also makes
    // a host unusable when the command succeeded and a full listing follows the warning.
    if (output.find("WARNING: The vboxdrv kernel module is not loaded.") !=
        std::string_view::npos) {
        r.log_lines.emplace_back("WARNING: The vboxdrv kernel module is not loaded.");
        r.log_lines.emplace_back("WARNING: Please update/recompile VirtualBox kernel drivers.");
        r.message = "Please update/recompile VirtualBox kernel drivers.";
        r.usable = false;
    }
    return r;
}

// Takes the first occurrence of the label, wherever it stands in a line. A missing label and a
// blank value both give an empty string; a caller that must tell them apart searches for the label
// first, as find_guest_additions does.
std::string line_value(std::string_view output, std::string_view label) {
    size_t pos = output.find(label);
    if (pos == std::string_view::npos) return {};
    pos += label.size();
    size_t end = output.find('\n', pos);
    // A last line without a newline is read to the end of the text, and trimming also drops a
    // carriage return.
    return std::string(trim(output.substr(pos, end == std::string_view::npos ? end : end - pos)));
}

double sum_counters(std::string_view output) {
    static constexpr std::string_view key = "c=\"";
    double total = 0;
    for (size_t pos = output.find(key); pos != std::string_view::npos;
         pos = output.find(key, pos)) {
        pos += key.size();
        size_t end = output.find('"', pos);
        // A value cut off before its closing quote is still read: c="77 at the end of the text
        // counts as 77.
        if (end == std::string_view::npos) end = output.size();
        // strtod needs a terminated string, which a view into the output does not provide.
        std::string value(output.substr(pos, end - pos));
        const char* begin = value.c_str();
        char* stop = nullptr;
        // strtod sets errno on a range error but does not clear it, so an old ERANGE would
        // otherwise discard a good counter.
        errno = 0;
        double v = std::strtod(begin, &stop);
        // Only plain decimal counters count; hex floats, inf and nan are no counters.
        bool decimal =
            !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) ||
                               ((value[0] == '-' || value[0] == '+') && value.size() > 1 &&
                                std::isdigit(static_cast<unsigned char>(value[1]))));
        // "0x10" starts with a digit and passes the decimal test, so the x has to be looked for
        // separately.
        bool hex = value.find_first_of("xX") != std::string::npos;
        if (stop != begin && decimal && !hex && errno != ERANGE) total += v;
        // Continues from the closing quote, or from the end of the text, where the next search
        // finds nothing and the loop stops.
        pos = end;
    }
    return total;
}

bool parse_banner_version(std::string_view banner, int& major, int& minor, int& release) {
    static constexpr std::string_view prefix = "VirtualBox VboxManage Interface (Version: ";
    if (banner.substr(0, prefix.size()) != prefix) return false;
    std::string_view v = banner.substr(prefix.size());
    size_t pos = 0;
    int a = 0, b = 0, c = 0;
    // The bounds test comes before v[pos++], which reads the dot and steps over it in one go. For
    // "7.0.14r161095)" the three reads give 7, 0 and 14, and what follows the release is ignored.
    if (!read_small_number(v, pos, a) || pos >= v.size() || v[pos++] != '.') return false;
    if (!read_small_number(v, pos, b) || pos >= v.size() || v[pos++] != '.') return false;
    if (!read_small_number(v, pos, c)) return false;
    // Written only after all three parts were read, so a caller's defaults survive a banner such
    // as "7.0)".
    major = a;
    minor = b;
    release = c;
    return true;
}

bool version_line(std::string_view output, std::string& line) {
    return any_line(output, [&line](std::string_view l) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
        size_t pos = 0;
        int number = 0;
        // A number, a dot and another number at the very start are enough. The line is then stored
        // whole, with its revision suffix, and stays unchanged when no line qualifies.
        if (!read_small_number(l, pos, number) || pos >= l.size() || l[pos] != '.') return false;
        ++pos;
        if (!read_small_number(l, pos, number)) return false;
        line.assign(l);
        return true;
    });
}

namespace {

// A line whose last word is word (a value after its translated label).
bool ends_in_word(std::string_view line, std::string_view word) {
    line = trim(line);
    if (!line.ends_with(word)) return false;
    if (line.size() == word.size()) return true;
    // The character in front must separate the word: "VRDE Module:    VBoxVRDP" matches, but
    // "Built-in-VBoxVRDP" does not, because a hyphen precedes it.
    char before = line[line.size() - word.size() - 1];
    return std::isspace(static_cast<unsigned char>(before)) || before == ':';
}

// Calls f with each pack's block of a `list extpacks` output: packs are
// separated by an empty line, and each starts on a "Pack no." line.
template <class F>
bool any_pack_block(std::string_view listing, F f) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = start;
        while (end < listing.size()) {
            size_t nl = listing.find('\n', end);
            size_t next = nl == std::string_view::npos ? listing.size() : nl + 1;
            std::string_view line = trim(listing.substr(end, next - end));
            // The end > start test lets a block begin with an empty or "Pack no." line. Without it
            // such a line would give an empty block, start would not advance and the outer loop
            // would not end.
            if (end > start && (line.empty() || line.starts_with("Pack no."))) break;
            end = next;
        }
        if (f(listing.substr(start, end - start))) return true;
        start = end;
    }
    return false;
}

}  // namespace

bool remote_desktop_available(int major, int minor, int release, bool command_ok,
                              std::string_view extpacks, std::string_view systemproperties) {
    bool built_in_era = std::tie(major, minor, release) >= std::make_tuple(7, 2, 6);
    // Untranslated tokens only: the labels are translated.
    if (built_in_era && systemproperties.find("Built-in-VBoxVRDP") != std::string_view::npos) {
        return true;
    }
    // Only the pack listing depends on command_ok. The built-in server was tested above, so it is
    // found even when listing the packs failed.
    if (!command_ok) return false;
    return any_pack_block(extpacks, [built_in_era](std::string_view block) {
        bool module =
            any_line(block, [](std::string_view l) { return ends_in_word(l, "VBoxVRDP"); });
        // Module and pack name must stand in the same block; otherwise another vendor's module
        // would be credited to a named pack that has none.
        if (!module) return false;
        // The pack was renamed within 7.1.x; either name may be met below 7.2.6.
        return built_in_era ||
               block.find("Oracle VM VirtualBox Extension Pack") != std::string_view::npos ||
               block.find("Oracle VirtualBox Extension Pack") != std::string_view::npos;
    });
}

bool has_current_snapshot(std::string_view showvminfo) {
    // The key must open its line, so the same text inside a quoted description is not taken for a
    // snapshot.
    return any_line(showvminfo,
                    [](std::string_view l) { return l.starts_with("CurrentSnapshotUUID="); });
}

std::string bridged_interface(std::string_view listing) {
    std::string name;
    any_line(listing, [&name](std::string_view l) {
        if (!l.starts_with("Name:")) return false;
        name.assign(trim(l.substr(5)));
        // A blank "Name:" line is refused, so the search moves on to later lines and, if none has
        // a value, to the network name below.
        return !name.empty();
    });
    if (!name.empty()) return name;
    // The network's name is never translated: "HostInterfaceNetworking-<name>".
    static constexpr std::string_view prefix = "HostInterfaceNetworking-";
    any_line(listing, [&name](std::string_view l) {
        size_t at = l.find(prefix);
        if (at == std::string_view::npos) return false;
        // Whatever follows the prefix is the name, however the label before it reads: "Nom du
        // réseau VBox : HostInterfaceNetworking-enp3s0" gives "enp3s0".
        name.assign(trim(l.substr(at + prefix.size())));
        return !name.empty();
    });
    return name;
}

}  // namespace vbox_output
