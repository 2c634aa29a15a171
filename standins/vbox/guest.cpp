// What the machine's disk holds, and the guest's launch data beside the run record.
#include "guest.h"

#include "util.h"

namespace vbsi {

// Swaps a trailing ".state" for ".guest", so "/r/a.state" gives "/r/a.guest". A path without that
// ending keeps its whole name and just gains the suffix, as does a bare ".state", because the test
// asks for more than six characters.
std::string guest_launch_file(const std::string& run_file) {
    std::string base = run_file;
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".state") == 0)
        base.resize(base.size() - 6);
    return base + ".guest";
}

// Names and addresses go in unescaped, so they must hold no ',' or ';': parse_nat_rules() splits
// at both.
std::string nat_rules_text(const std::vector<NatRule>& rules) {
    std::string t;
    for (const auto& r : rules) {
        if (!t.empty()) t += ";";
        t += r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) + "," +
             r.guest_ip + "," + std::to_string(r.guest_port);
    }
    return t;
}

std::vector<NatRule> parse_nat_rules(const std::string& text) {
    std::vector<NatRule> out;
    for (const auto& item : split(text, ';')) {
        std::vector<std::string> f = split(item, ',');
        long long hp = 0, gp = 0;
        // An item without exactly six fields, or with a port that is no number, is dropped and the
        // rest still load.
        if (f.size() != 6 || !parse_int(f[3], hp) || !parse_int(f[5], gp)) continue;
        NatRule r;
        r.name = f[0];
        r.proto = f[1];
        r.host_ip = f[2];
        r.host_port = static_cast<int>(hp);
        r.guest_ip = f[4];
        r.guest_port = static_cast<int>(gp);
        out.push_back(r);
    }
    return out;
}

// The keys and the escaping must stay in step with load_guest_launch().
bool save_guest_launch(const std::string& run_file, const GuestLaunch& g) {
    return write_file_atomic(guest_launch_file(run_file),
                             "disk=" + escape_value(g.disk) +
                                 "\nsnapshot=" + escape_value(g.snapshot) +
                                 "\nnat=" + escape_value(nat_rules_text(g.nat)) + "\n");
}

GuestLaunch load_guest_launch(const std::string& run_file) {
    GuestLaunch g;
    std::string text;
    // Without a readable file the caller gets empty launch data, not an error.
    if (!read_file(guest_launch_file(run_file), text)) return g;
    for (const auto& line : split(text, '\n')) {
        // Only the first '=' splits, so a value may hold more of them.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = unescape_value(line.substr(eq + 1));
        if (k == "disk")
            g.disk = v;
        else if (k == "snapshot")
            g.snapshot = v;
        else if (k == "nat")
            g.nat = parse_nat_rules(v);
    }
    return g;
}

}  // namespace vbsi
