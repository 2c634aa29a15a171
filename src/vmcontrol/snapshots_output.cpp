// Reading `snapshot list` output.
#include "vmcontrol/vbox_output.h"

namespace vbox_output {

std::vector<std::string> stale_snapshot_uuids(std::string_view listing, bool delete_all) {
    // Walked from the last line up: children are listed below their parents, so the
    // newest snapshots go first and a parent is never deleted before its children.
    std::string text = " \n";
    text.append(listing);
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.emplace_back(std::string_view(text).substr(start));
            break;
        }
        lines.emplace_back(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
    }
    std::vector<std::string> uuids;
    static constexpr std::string_view uuid_marker = "(UUID: ";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (line.find("does not have any snapshots") != std::string_view::npos) break;
        if (!delete_all && line.find('*') != std::string_view::npos) continue;
        size_t pos = line.find(uuid_marker);
        if (pos == std::string_view::npos) continue;
        pos += uuid_marker.size();
        size_t end = line.find(')', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end == pos) continue;
        uuids.emplace_back(line.substr(pos, end - pos));
    }
    return uuids;
}

}  // namespace vbox_output
