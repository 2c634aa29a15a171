// bandwidthctl and sharedfolder.
#include <algorithm>
#include <limits>

#include "cmd.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

namespace {

// Manages two kinds of entry in a machine's hardware settings: bandwidth groups and shared
// folders. Both commands parse their options, look the entry up by name in a vector inside m.hw,
// change it in place and set m.dirty. parse_limit and limit_text convert bandwidth limits between
// command line text and bytes per second, the unit in which they are stored. A new limit can also
// be passed on to a running machine, whereas the shared folder command requires an unlocked one.
const char* kBwFile = "VBoxManageBandwidthControl.cpp";

// Turns text such as "10M" into bytes per second and writes bytes on success alone. A bad number
// returns false for the caller to report, but a bad suffix ends the command here.
bool parse_limit(const std::string& text, long long& bytes) {
    size_t i = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
    long long n = 0;
    // i is 0 when the text is empty or starts with a non-digit, so "", "M" and "-5" are refused
    // and n cannot be negative.
    if (i == 0 || !parse_int(text.substr(0, i), n)) return false;
    std::string unit = text.substr(i);
    long long mul = 1024 * 1024;  // no suffix: megabytes
    // Upper-case suffixes count bytes in steps of 1024, lower-case ones count bits in steps of
    // 1000, divided by 8 to give bytes. "10M" is 10485760 bytes, "10m" is 1250000.
    if (unit.empty())
        mul = 1024 * 1024;
    else if (unit == "K")
        mul = 1024;
    else if (unit == "M")
        mul = 1024 * 1024;
    else if (unit == "G")
        mul = 1024LL * 1024 * 1024;
    else if (unit == "k")
        mul = 125;
    else if (unit == "m")
        mul = 125000;
    else if (unit == "g")
        mul = 125000000;
    else
        fail_plain("Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G", 2);
    // Dividing the maximum instead of multiplying n finds the overflow before it happens. With G
    // the largest accepted number is 8589934591.
    if (n > std::numeric_limits<long long>::max() / mul) return false;
    bytes = n * mul;
    return true;
}

// 6.1: "1024 Gbytes/sec"; 7.x: "1024 GiB/s".
std::string limit_text(long long b, bool old) {
    struct UNIT {
        long long size;
        const char *old_name, *name;
    } static const units[] = {{1024LL * 1024 * 1024, " Gbytes/sec", " GiB/s"},
                              {1024 * 1024, " Mbytes/sec", " MiB/s"},
                              {1024, " Kbytes/sec", " KiB/s"},
                              {1, " bytes/sec", " B/s"}};
    for (const UNIT& u : units)
        if (b && b % u.size == 0) return std::to_string(b / u.size) + (old ? u.old_name : u.name);
    return std::to_string(b) + (old ? " bytes/sec" : " B/s");
}

}  // namespace

void cmd_bandwidthctl(Cmd& c) {
    if (c.args.size() < 2) fail_syntax("Too few parameters");
    std::string action = c.args[1];
    Machine& m = c.st.need(c.args[0], kBwFile);
    if (action == "list") {
        bool mr = c.args.size() > 2 && c.args[2] == "--machinereadable";
        if (c.args.size() > (mr ? 3u : 2u)) unknown_option(c.args[mr ? 3 : 2]);
        bool old = is_61(c.profile);
        std::string o = mr ? "" : old ? "\n\n" : "\n";
        for (size_t i = 0; i < m.hw.bwgroups.size(); ++i) {
            const BandwidthGroup& g = m.hw.bwgroups[i];
            if (mr) {
                o += "BandwidthGroup" + std::to_string(i) + "=" + bwgroup_mr(c.profile, g) + "\n";
                continue;
            }
            o += (old ? "" : "#" + std::to_string(i) + ": ") + "Name: '" + g.name +
                 "', Type: " + g.type + ", Limit: " + limit_text(g.max_bytes, old) + "\n";
        }
        if (!mr && old && !m.hw.bwgroups.empty()) o += "\n";
        out(o);
        return;
    }
    if (action != "add" && action != "set" && action != "remove")
        fail_syntax("Invalid parameter '" + action + "'");
    if (c.args.size() < 3) fail_syntax("Too few parameters");
    std::string name = c.args[2], type;
    long long limit = -1;
    Opts o(c.args, 3);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--type" && action == "add")
            type = o.value();
        else if (opt == "--limit" && action != "remove") {
            std::string v = o.value();
            if (!parse_limit(v, limit)) fail_syntax("Invalid --limit argument '" + v + "'");
        } else
            unknown_option(opt);
    }
    auto it = std::find_if(m.hw.bwgroups.begin(), m.hw.bwgroups.end(),
                           [&name](const BandwidthGroup& g) { return g.name == name; });
    if (action == "add") {
        if (type.empty()) fail_syntax("Type not specified");
        if (type != "disk" && type != "network") fail_syntax("Invalid type '" + type + "'");
        if (limit < 0) fail_syntax("Limit not specified");
        if (m.active())
            fail_api("Bandwidth groups cannot be created while the VM is running",
                     "VBOX_E_INVALID_OBJECT_STATE", "BandwidthControlWrap", "IBandwidthControl",
                     "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", kBwFile);
        if (it != m.hw.bwgroups.end())
            fail_api("Bandwidth group named '" + name + "' already exists", "VBOX_E_OBJECT_IN_USE",
                     "BandwidthControlWrap", "IBandwidthControl",
                     "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", kBwFile);
        m.hw.bwgroups.push_back({name, type == "disk" ? "Disk" : "Network", limit});
        m.dirty = true;
        return;
    }
    if (it == m.hw.bwgroups.end())
        fail_api("Could not find a bandwidth group named '" + name + "'", "VBOX_E_OBJECT_NOT_FOUND",
                 "BandwidthControlWrap", "IBandwidthControl",
                 "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", kBwFile);
    if (action == "remove") {
        if (m.active())
            fail_api("Bandwidth groups cannot be deleted while the VM is running",
                     "VBOX_E_INVALID_OBJECT_STATE", "BandwidthControlWrap", "IBandwidthControl",
                     "DeleteBandwidthGroup(name.raw())", kBwFile);
        if (m.hw.nic_bwgroup == name)
            fail_api("The bandwidth group '" + name + "' is currently in use",
                     "VBOX_E_OBJECT_IN_USE", "BandwidthControlWrap", "IBandwidthControl",
                     "DeleteBandwidthGroup(name.raw())", kBwFile);
        m.hw.bwgroups.erase(it);
        m.dirty = true;
        return;
    }
    if (limit < 0) fail_syntax("Limit not specified");
    it->max_bytes = limit;
    m.dirty = true;
    // The new limit reaches the running machine's adapter only when it is bound to the group.
    if (m.active() && m.hw.nic_bwgroup == name && m.hw.nic != "none") {
        std::string reply;
        vm_request(m.vm_socket,
                   "bwlimit " + name + ": " + nic_device(m.hw) + " limited to " +
                       std::to_string(limit) + " bytes/s",
                   reply, 5000);
    }
}

void cmd_sharedfolder(Cmd& c) {
    if (c.args.size() < 2) fail_syntax("Not enough parameters");
    std::string action = c.args[0];
    if (action != "add" && action != "remove") fail_syntax("Invalid parameter '" + action + "'");
    std::string name, host;
    bool readonly = false, transient = false, automount = false;
    Opts o(c.args, 2);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--name" || opt == "-name")
            name = o.value();
        else if ((opt == "--hostpath" || opt == "-hostpath") && action == "add")
            host = o.value();
        else if (opt == "--readonly" && action == "add")
            readonly = true;
        else if (opt == "--transient" || opt == "-transient")
            transient = true;
        else if (opt == "--automount" && action == "add")
            automount = true;
        else if ((opt == "--auto-mount-point" || opt == "--description") && action == "add")
            o.value();
        else
            unknown_option(opt);
    }
    if (name.empty()) fail_syntax("No shared folder name given");
    if (action == "add" && host.empty()) fail_syntax("No host path given");
    Machine& m = c.st.need(c.args[1], "VBoxManageMisc.cpp");
    if (transient) {
        if (!m.active()) fail_not_running(c, c.args[1]);
        fail_api(
            "Transient shared folders are not supported by this host", "VBOX_E_NOT_SUPPORTED",
            "ConsoleWrap", "IConsole",
            "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), !fWritable, fAutoMount)");
    }
    require_unlocked(c, m, "VBoxManageMisc.cpp");
    auto it = std::find_if(m.hw.shared.begin(), m.hw.shared.end(),
                           [&name](const SharedFolder& s) { return s.name == name; });
    if (action == "remove") {
        if (it == m.hw.shared.end())
            fail_api("Could not find a shared folder named '" + name + "'.",
                     "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                     "RemoveSharedFolder(Bstr(name).raw())");
        m.hw.shared.erase(it);
    } else {
        if (it != m.hw.shared.end())
            fail_api("Shared folder named '" + name + "' already exists", "VBOX_E_OBJECT_IN_USE",
                     "MachineWrap", "IMachine",
                     "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), !fWritable, "
                     "fAutoMount, "
                     "Bstr(pszAutoMountPoint).raw())");
        m.hw.shared.push_back({name, absolute(host, c.st.cwd), !readonly, automount});
    }
    m.dirty = true;
}

}  // namespace vbsi
