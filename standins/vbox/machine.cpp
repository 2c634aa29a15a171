// The machine record's own helpers: its folders, state, snapshots and media.
#include <algorithm>

#include "state.h"
#include "util.h"

namespace vbsi {

std::string Machine::folder() const { return dir_name(settings_file); }

// The file name takes the first ten characters of the state change time, so a change at
// 2024-03-01T10:11:12 gives "2024-03-01-<uuid>.sav". The path depends on state_change_ms, so a
// later change on another day yields another path.
std::string Machine::own_state_file() const {
    return snapshot_folder() + "/" + iso_time(state_change_ms, true).substr(0, 10) + "-" + uuid +
           ".sav";
}

bool Machine::active() const {
    // A guru meditation's VM process lives on, holding the machine, until it is powered off.
    return state == "running" || state == "paused" || state == "starting" || state == "stopping" ||
           state == "saving" || state == "restoring" || state == "livesnapshotting" ||
           state == "gurumeditation";
}

namespace {

// Searches depth first: a snapshot's whole subtree is tried before its next sibling, and the first
// match wins when names repeat. The pointer leads into the vectors themselves, so adding or
// removing snapshots can leave it dangling.
Snapshot* find_in(std::vector<Snapshot>& list, const std::string& ref) {
    for (auto& s : list) {
        if (s.name == ref || s.uuid == bare_uuid(ref)) return &s;
        if (Snapshot* c = find_in(s.children, ref)) return c;
    }
    return nullptr;
}

}  // namespace

Snapshot* Machine::find_snapshot(const std::string& ref) { return find_in(snapshots, ref); }

// Lists the current hardware's media first, then those of the snapshots at every depth. A medium
// attached in several places appears several times.
std::vector<std::string> Machine::attached_media() const {
    std::vector<std::string> out;
    auto collect = [&out](const Hardware& h) {
        for (const auto& c : h.controllers)
            for (const auto& a : c.attachments)
                if (!a.medium.empty()) out.push_back(a.medium);
    };
    collect(hw);
    std::vector<const Snapshot*> stack;
    for (const auto& s : snapshots) stack.push_back(&s);
    while (!stack.empty()) {
        const Snapshot* s = stack.back();
        stack.pop_back();
        collect(s->hw);
        for (const auto& c : s->children) stack.push_back(&c);
    }
    return out;
}

// Without the empty check, an empty reference would match a snapshot whose name is empty.
Snapshot* Machine::current() {
    return current_snapshot.empty() ? nullptr : find_in(snapshots, current_snapshot);
}

Controller* Machine::controller(const std::string& n) {
    for (auto& c : hw.controllers)
        if (c.name == n) return &c;
    return nullptr;
}

}  // namespace vbsi
