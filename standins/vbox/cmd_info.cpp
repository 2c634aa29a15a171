// showvminfo, list, and the snapshot tree shared with "snapshot list".
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "cmd.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

namespace {

std::string onoff(bool b) { return b ? "on" : "off"; }

// Any word not listed here, "none" among them, reads as not assigned.
std::string boot_human(const std::string& b) {
    if (b == "floppy") return "Floppy";
    if (b == "dvd") return "DVD";
    if (b == "disk") return "HardDisk";
    if (b == "net") return "Network";
    return "Not Assigned";
}

// An attachment without a medium is a drive with nothing in it and gives "emptydrive". A medium id
// that the store does not know gives an empty path.
std::string medium_path(Store& st, const Attachment& a) {
    if (a.medium.empty()) return "emptydrive";
    Medium* md = st.medium_by_uuid(a.medium);
    return md ? md->location : "";
}

// Walks the tree depth first and numbers the children from 1 at each level. The first root has no
// suffix, its first child gets "-1", and that child's second child "-1-2", so the last one's name
// is written under SnapshotName-1-2.
void machine_readable_snapshots(Machine& m, std::string& o) {
    std::string current_node;
    std::function<void(const Snapshot&, const std::string&)> walk = [&](const Snapshot& s,
                                                                        const std::string& suffix) {
        o += "SnapshotName" + suffix + "=" + mr_quote(s.name) + "\n";
        o += "SnapshotUUID" + suffix + "=" + mr_quote(s.uuid) + "\n";
        if (!s.description.empty())
            o += "SnapshotDescription" + suffix + "=" + mr_quote(s.description) + "\n";
        // The key of the current snapshot is known only during the walk, so it is remembered here
        // for CurrentSnapshotNode; the walk must therefore run before the lines that follow it.
        if (s.uuid == m.current_snapshot) current_node = "SnapshotName" + suffix;
        for (size_t i = 0; i < s.children.size(); ++i)
            walk(s.children[i], suffix + "-" + std::to_string(i + 1));
    };
    for (size_t i = 0; i < m.snapshots.size(); ++i)
        walk(m.snapshots[i], i == 0 ? "" : "-" + std::to_string(i + 1));
    if (Snapshot* cur = m.current()) {
        o += "CurrentSnapshotName=" + mr_quote(cur->name) + "\n";
        o += "CurrentSnapshotUUID=" + mr_quote(cur->uuid) + "\n";
        o += "CurrentSnapshotNode=" + mr_quote(current_node) + "\n";
    }
}

// Fills with spaces up to the column: "Name:" at width 29 gets 24 of them. A label that is already
// as wide or wider is returned as it is, with no space before the value.
std::string pad(const std::string& label, size_t width) {
    std::string o = label;
    if (o.size() < width) o.append(width - o.size(), ' ');
    return o;
}

std::string nic_attachment(const Hardware& h) {
    if (h.nic == "nat") return "NAT";
    if (h.nic == "bridged") return "Bridged Interface '" + h.bridge_adapter + "'";
    if (h.nic == "null") return "none";
    if (h.nic == "intnet") return "Internal Network 'intnet'";
    if (h.nic == "hostonly") return "Host-only Interface ''";
    if (h.nic == "generic") return "Generic ''";
    return "NAT Network ''";
}

// Collects the whole listing in one string and writes it once at the end. Many values are fixed
// text; the rest comes from the machine's settings and its present state. Which keys appear, and
// at what place, depends on the profile, so a key that is added or moved must be checked for each
// group of versions below.
void machine_readable(Cmd& c, Machine& m) {
    Hardware& h = m.hw;
    std::string canon, desc;
    // The description is what "ostype" shows. The canonical id is used further down, for the long
    // mode key and for GuestOSType.
    find_os_type(h.os_type, canon, desc);
    std::string o;
    o += "name=" + mr_quote(m.name) + "\n";
    if (c.profile.info_head == InfoHead::encryption_line) o += "Encryption:     disabled\n";
    if (c.profile.info_head == InfoHead::encryption_key) o += "encryption=\"disabled\"\n";
    o += "groups=" + mr_quote(m.groups) + "\n";
    if (c.profile.info_head == InfoHead::encryption_key) o += "platformArchitecture=\"x86\"\n";
    o += "ostype=" + mr_quote(desc) + "\n";
    o += "UUID=" + mr_quote(m.uuid) + "\n";
    o += "CfgFile=" + mr_quote(m.settings_file) + "\n";
    o += "SnapFldr=" + mr_quote(m.snapshot_folder()) + "\n";
    o += "LogFldr=" + mr_quote(m.log_folder()) + "\n";
    o += "hardwareuuid=" + mr_quote(m.uuid) + "\n";
    o += "memory=" + std::to_string(h.memory_mb) + "\n";
    // 7.1 moved the CPU keys about, changed three defaults and renamed the NVRAM key; the
    // firmware logo and 2D video keys are not printed before 7.2.
    bool v71 = c.profile.x86_options;
    // Looks only at the third character of the API version, the minor number in a form such as
    // "7_2".
    bool v72 = c.profile.api_version[2] == '2';
    o += std::string("pagefusion=\"off\"\nvram=") + (v71 ? "8" : "16") + "\n";
    o += "cpuexecutioncap=" + std::to_string(h.cpu_cap) + "\n";
    if (!v71) o += "hpet=\"off\"\n";
    o += "cpu-profile=\"host\"\nchipset=\"piix3\"\nfirmware=\"BIOS\"\n";
    o += "cpus=" + std::to_string(h.cpus) + "\n";
    if (v71) o += "hpet=\"off\"\n";
    // Long mode follows from the guest type: an id containing "_64", such as Linux26_64, turns it
    // on.
    o += std::string("pae=\"") + (v71 ? "off" : "on") + "\"\nlongmode=\"" +
         std::string(canon.find("_64") != std::string::npos ? "on" : "off") + "\"\n";
    o += "triplefaultreset=\"off\"\napic=\"on\"\nx2apic=\"on\"\nnested-hw-virt=\"off\"\n";
    // Built once because the same block goes to one of two places: straight after the nested
    // virtualisation key when v71 holds, otherwise after rtcuseutc. Exactly one of the two
    // conditions below is true, so it is printed once.
    std::string hwvirt = "hwvirtex=" + mr_quote(onoff(h.hwvirtex)) + "\nnestedpaging=\"on\"\n" +
                         "largepages=\"" + (v71 ? "off" : "on") +
                         "\"\nvtxvpid=\"on\"\nvtxux=\"on\"\nvirtvmsavevmload=\"on\"\n";
    if (v71) o += hwvirt;
    o += "cpuid-portability-level=0\nbootmenu=\"messageandmenu\"\n";
    for (int i = 0; i < 4; ++i)
        o += "boot" + std::to_string(i + 1) + "=" + mr_quote(h.boot[i]) + "\n";
    o += "acpi=" + mr_quote(onoff(h.acpi)) + "\n";
    o += "ioapic=" + mr_quote(onoff(h.ioapic)) + "\n";
    o += "biosapic=\"apic\"\nbiossystemtimeoffset=0\n";
    // True for profiles without the x86 options and again for 7.2, so the keys are missing only in
    // between, as with 7.1. The video capture keys near the end follow the same condition.
    if (v72 || !v71)
        o += "firmwarelogofadein=\"on\"\nfirmwarelogofadeout=\"on\"\nfirmwarelogodisplaytime=0\n"
             "firmwarelogoimagepath=\"\"\nfirmwarebootmenu=\"messageandmenu\"\n";
    if (v71) o += "NvramFile=" + mr_quote(m.folder() + "/" + m.name + ".nvram") + "\n";
    o += std::string("rtcuseutc=\"") + (v71 ? "on" : "off") + "\"\n";
    if (!v71) o += hwvirt;
    o += "iommu=\"none\"\nparavirtprovider=\"default\"\neffparavirtprovider=\"kvm\"\n";
    o += "VMState=" + mr_quote(m.state) + "\n";
    o += "VMStateChangeTime=" + mr_quote(iso_time(m.state_change_ms, false)) + "\n";
    // Both tests are needed: the key appears only in a state that has saved data, and only when a
    // file is recorded for it.
    if ((m.state == "saved" || m.state == "aborted-saved") && !m.state_file.empty())
        o += "VMStateFile=" + mr_quote(m.state_file) + "\n";
    o += "graphicscontroller=\"vboxvga\"\nmonitorcount=1\naccelerate3d=\"off\"\n";
    if (!v71 || v72) o += "accelerate2dvideo=\"off\"\n";
    o += "teleporterenabled=\"off\"\nteleporterport=0\nteleporteraddress=\"\"\nteleporterpassword="
         "\"\"\n"
         "tracing-enabled=\"off\"\ntracing-allow-vm-access=\"off\"\ntracing-config=\"\"\nautostart-"
         "enabled=\"off\"\n"
         "autostart-delay=0\ndefaultfrontend=\"\"\nvmprocpriority=\"default\"\n";
    // The properties of all controllers come first, numbered from 0; what is attached to them
    // follows in a second loop, where the keys carry the controller's name instead of its number.
    for (size_t ci = 0; ci < h.controllers.size(); ++ci) {
        const Controller& ct = h.controllers[ci];
        std::string n = std::to_string(ci);
        o += "storagecontrollername" + n + "=" + mr_quote(ct.name) + "\n";
        o += "storagecontrollertype" + n + "=" + mr_quote(ct.model) + "\n";
        o += "storagecontrollerinstance" + n + "=\"0\"\n";
        o += "storagecontrollermaxportcount" + n + "=\"" + std::to_string(max_ports(ct.bus)) +
             "\"\n";
        o += "storagecontrollerportcount" + n + "=\"" + std::to_string(ct.ports) + "\"\n";
        o += "storagecontrollerbootable" + n + "=" + mr_quote(onoff(ct.bootable)) + "\n";
    }
    for (const Controller& ct : h.controllers) {
        int devs = devices_per_port(ct.bus);
        // Each possible place gets a line, used or not. Two ports with two devices each give 0-0,
        // 0-1, 1-0 and 1-1.
        for (int p = 0; p < ct.ports; ++p)
            for (int d = 0; d < devs; ++d) {
                std::string slot = std::to_string(p) + "-" + std::to_string(d);
                auto it = std::find_if(
                    ct.attachments.begin(), ct.attachments.end(),
                    [p, d](const Attachment& a) { return a.port == p && a.device == d; });
                // "none" means that no drive is attached at this place; a drive that is attached
                // but empty prints "emptydrive" through medium_path.
                if (it == ct.attachments.end()) {
                    o += mr_quote(ct.name + "-" + slot) + "=\"none\"\n";
                    continue;
                }
                o += mr_quote(ct.name + "-" + slot) + "=" + mr_quote(medium_path(c.st, *it)) + "\n";
                if (!it->medium.empty())
                    o += mr_quote(ct.name + "-ImageUUID-" + slot) + "=" + mr_quote(it->medium) +
                         "\n";
                if (it->type == "dvddrive") o += mr_quote(ct.name + "-IsEjected") + "=\"off\"\n";
                if (it->type == "hdd" && !it->medium.empty()) {
                    // 6.1 names the keys after the controller only.
                    std::string at = is_61(c.profile) ? "" : "-" + slot;
                    o += mr_quote(ct.name + "-nonrotational" + at) + "=\"off\"\n";
                    o += mr_quote(ct.name + "-discard" + at) + "=\"off\"\n";
                }
            }
    }
    // Without an adapter the single nic1 line is all there is; the address, cable, type and speed
    // keys are left out.
    if (h.nic == "none") {
        o += "nic1=\"none\"\n";
    } else {
        if (h.nic == "nat") o += "natnet1=\"nat\"\n";
        if (h.nic == "bridged") o += "bridgeadapter1=" + mr_quote(h.bridge_adapter) + "\n";
        o += "macaddress1=" + mr_quote(h.mac) + "\n";
        o += "cableconnected1=" + mr_quote(onoff(h.cable)) + "\n";
        o += "nic1=" + mr_quote(h.nic == "generic" ? "Generic" : h.nic) + "\n";
        o += "nictype1=" + mr_quote(h.nic_type) + "\n";
        o += "nicspeed1=\"" + std::to_string(h.nic_speed) + "\"\n";
        if (h.nic == "nat") {
            o += "mtu=\"0\"\nsockSnd=\"64\"\nsockRcv=\"64\"\ntcpWndSnd=\"64\"\ntcpWndRcv=\"64\"\n";
            // An address that is not set still keeps its commas. A tcp rule named ssh from host
            // port 2222 to guest port 22, with no addresses, reads "ssh,tcp,,2222,,22" under
            // Forwarding(0).
            for (size_t i = 0; i < h.nat_rules.size(); ++i) {
                const NatRule& r = h.nat_rules[i];
                o += "Forwarding(" + std::to_string(i) + ")=" +
                     mr_quote(r.name + "," + r.proto + "," + r.host_ip + "," +
                              std::to_string(r.host_port) + "," + r.guest_ip + "," +
                              std::to_string(r.guest_port)) +
                     "\n";
            }
        }
    }
    // Only the first adapter is kept in the hardware settings, so the other seven are fixed text.
    for (int i = 2; i <= 8; ++i) o += "nic" + std::to_string(i) + "=\"none\"\n";
    o += "hidpointing=\"ps2mouse\"\nhidkeyboard=\"ps2kbd\"\n";
    // Only the first two ports are looked up in the settings. The test i < 2 must stand before the
    // array access, since it is what keeps ports 3 and 4 from reading h.uart; they print "off".
    for (int i = 0; i < 4; ++i)
        o += "uart" + std::to_string(i + 1) + "=\"" + (i < 2 && h.uart[i] ? "0x03f8,4" : "off") +
             "\"\n";
    for (int i = 0; i < 2; ++i)
        o += "lpt" + std::to_string(i + 1) + "=\"" + (h.lpt[i] ? "0x0378,7" : "off") + "\"\n";
    // "default" is shown as the driver it stands for here, pulse; human() prints the setting as it
    // is stored.
    o += "audio=" + mr_quote(h.audio == "default" ? "pulse" : h.audio) + "\n";
    o += "audio_out=\"" + std::string(h.audio == "none" ? "off" : "on") + "\"\naudio_in=\"off\"\n";
    o += "clipboard=" + mr_quote(h.clipboard) + "\n";
    if (v71) o += "clipboard_file_transfers=\"off\"\n";
    o += "draganddrop=" + mr_quote(h.draganddrop) + "\n";
    // A running machine's session and screen (the BIOS's text mode until the guest sets one).
    if (v71 && m.active()) o += "SessionName=\"headless\"\nVideoMode=\"720,400,0\"@0,0 1\n";
    o += "vrde=" + mr_quote(onoff(h.vrde)) + "\n";
    if (h.vrde) {
        // A machine that is not active reports -1. An active one reports its live port if that is
        // known, and otherwise the first number of the configured ports: atoll stops at the first
        // character that is no digit, so "5000-5010" gives 5000.
        o += "vrdeport=" +
             std::to_string(m.active() ? (m.vrde_port_live > 0 ? m.vrde_port_live
                                                               : atoll(h.vrde_ports.c_str()))
                                       : -1) +
             "\n";
        o += "vrdeports=" + mr_quote(h.vrde_ports) + "\n";
        o += "vrdeaddress=\"0.0.0.0\"\n";
        o += "vrdeauthtype=" + mr_quote(h.vrde_auth) + "\n";
        o += "vrdemulticon=\"off\"\nvrdereusecon=\"off\"\nvrdevideochannel=\"off\"\n";
        if (!h.vrde_extpack.empty()) o += "vrdeextpack=" + mr_quote(h.vrde_extpack) + "\n";
        if (!h.vrde_authlib.empty()) o += "vrdeauthlibrary=" + mr_quote(h.vrde_authlib) + "\n";
    }
    o += "usb=" + mr_quote(onoff(h.usb)) + "\nehci=\"off\"\nxhci=\"off\"\n";
    // Shared folders are numbered from 1, the bandwidth groups after them from 0.
    for (size_t i = 0; i < h.shared.size(); ++i) {
        std::string n = std::to_string(i + 1);
        o += "SharedFolderNameMachineMapping" + n + "=" + mr_quote(h.shared[i].name) + "\n";
        o += "SharedFolderPathMachineMapping" + n + "=" + mr_quote(h.shared[i].host_path) + "\n";
    }
    for (size_t i = 0; i < h.bwgroups.size(); ++i)
        o += "BandwidthGroup" + std::to_string(i) + "=" + bwgroup_mr(c.profile, h.bwgroups[i]) +
             "\n";
    // 7.1 writes the client count with a doubled "=".
    if (m.active())
        o += std::string("VRDEActiveConnection=\"off\"\nVRDEClients=") + (v71 ? "=0\n" : "0\n");
    if (!v71 || v72)
        o += "videocap=\"off\"\nvideocapaudio=\"off\"\ncapturescreens=\"0\"\ncapturefilename=" +
             mr_quote(m.folder() + "/" + m.name + ".webm") + "\n";
    if (!m.description.empty()) o += "description=" + mr_quote(m.description) + "\n";
    o += "GuestMemoryBalloon=0\n";
    if (v71 && m.active()) o += "GuestOSType=" + mr_quote(canon) + "\n";
    if (m.active()) o += "GuestAdditionsRunLevel=0\n";
    machine_readable_snapshots(m, o);
    out(o);
}

// The listing for people, from the same machine data. It has its own fixed texts and does not
// follow the version differences of machine_readable, apart from the encryption line. Labels
// written through line() can be translated; those appended directly to the string stay English.
void human(Cmd& c, Machine& m) {
    Hardware& h = m.hw;
    std::string canon, desc;
    find_os_type(h.os_type, canon, desc);
    // The label is translated before it is padded, so the values keep their column with translated
    // labels too, as long as the label is shorter than 29 characters.
    auto line = [&c](const std::string& label, const std::string& value) {
        return pad(label_text(c, label), 29) + value + "\n";
    };
    std::string o;
    o += line("Name:", m.name);
    if (c.profile.info_head != InfoHead::plain) o += line("Encryption:", "disabled");
    o += line("Groups:", m.groups);
    o += line("Guest OS:", desc);
    o += line("UUID:", m.uuid);
    o += line("Config file:", m.settings_file);
    o += line("Snapshot folder:", m.snapshot_folder());
    o += line("Log folder:", m.log_folder());
    o += line("Hardware UUID:", m.uuid);
    o += line("Memory size:", std::to_string(h.memory_mb) + "MB");
    o += line("Page Fusion:", "disabled");
    o += line("VRAM size:", "16MB");
    o += line("CPU exec cap:", std::to_string(h.cpu_cap) + "%");
    o += line("Chipset:", "piix3");
    o += line("Firmware:", "BIOS");
    o += line("Number of CPUs:", std::to_string(h.cpus));
    for (int i = 0; i < 4; ++i)
        o += line("Boot Device " + std::to_string(i + 1) + ":", boot_human(h.boot[i]));
    o += line("ACPI:", h.acpi ? "enabled" : "disabled");
    o += line("IOAPIC:", h.ioapic ? "enabled" : "disabled");
    o += line("Hardware Virtualization:", h.hwvirtex ? "enabled" : "disabled");
    o += line("State:",
              state_label(m.state) + " (since " + iso_time(m.state_change_ms, false) + ")");
    o += line("Graphics Controller:", "VBoxVGA");
    o += "Storage Controllers:\n";
    for (size_t ci = 0; ci < h.controllers.size(); ++ci) {
        const Controller& ct = h.controllers[ci];
        o += "#" + std::to_string(ci) + ": '" + ct.name + "', Type: " + ct.model +
             ", Instance: 0, Ports: " + std::to_string(ct.ports) + " (max " +
             std::to_string(max_ports(ct.bus)) + "), " +
             (ct.bootable ? "Bootable" : "Not bootable") + "\n";
        // Only places in use are listed here, unlike the machine-readable form, which also prints
        // the unused ones.
        for (const auto& a : ct.attachments) {
            std::string where =
                "  Port " + std::to_string(a.port) + ", Unit " + std::to_string(a.device) + ": ";
            if (a.medium.empty())
                o += where + "Empty\n";
            else
                o += where + "UUID: " + a.medium + ", Location: \"" + medium_path(c.st, a) + "\"\n";
        }
    }
    if (h.nic == "none") {
        o += line("NIC 1:", "disabled");
    } else {
        // The speed is stored in kbit/s: 1000000 is printed as 1000 Mbps, while machine_readable
        // prints the stored number unchanged.
        o += line("NIC 1:", "MAC: " + h.mac + ", Attachment: " + nic_attachment(h) +
                                ", Cable connected: " + onoff(h.cable) +
                                ", Trace: off (file: none), Type: " + h.nic_type +
                                ", Reported speed: " + std::to_string(h.nic_speed / 1000) +
                                " Mbps, Boot priority: 0, Promisc Policy: deny, "
                                "Bandwidth group: " +
                                (h.nic_bwgroup.empty() ? "none" : h.nic_bwgroup));
        if (h.nic == "nat") {
            o += "NIC 1 Settings:  MTU: 0, Socket (send: 64, receive: 64), TCP Window (send:64, "
                 "receive: 64)\n";
            for (size_t i = 0; i < h.nat_rules.size(); ++i) {
                const NatRule& r = h.nat_rules[i];
                o += "NIC 1 Rule(" + std::to_string(i) + "):   name = " + r.name +
                     ", protocol = " + r.proto + ", host ip = " + r.host_ip +
                     ", host port = " + std::to_string(r.host_port) + ", guest ip = " + r.guest_ip +
                     ", guest port = " + std::to_string(r.guest_port) + "\n";
            }
        }
    }
    for (int i = 2; i <= 8; ++i) o += line("NIC " + std::to_string(i) + ":", "disabled");
    o += line("USB:", h.usb ? "enabled" : "disabled");
    o += line("Audio:", h.audio == "none" ? "disabled" : "enabled (Driver: " + h.audio + ")");
    o += line("Clipboard Mode:", h.clipboard);
    o += line("Drag and drop Mode:", h.draganddrop);
    if (h.vrde)
        o += line("VRDE:", "enabled (Address 0.0.0.0, Ports " + h.vrde_ports +
                               ", MultiConn: off, ReuseSingleConn: off, "
                               "Authentication type: " +
                               h.vrde_auth + ")");
    else
        o += line("VRDE:", "disabled");
    o += "\nShared folders:";
    if (h.shared.empty())
        o += "<none>\n";
    else {
        o += "\n\n";
        for (const auto& s : h.shared)
            o += "Name: '" + s.name + "', Host path: '" + s.host_path + "' (machine mapping), " +
                 (s.writable ? "writable" : "readonly") + (s.automount ? ", auto-mount" : "") +
                 "\n";
    }
    o += "\n";
    if (!h.bwgroups.empty()) {
        o += "Bandwidth groups:  ";
        for (const auto& g : h.bwgroups)
            o += "Name: '" + g.name + "', Type: " + g.type +
                 ", Limit: " + std::to_string(g.max_bytes) + " bytes/sec\n";
    }
    if (!m.description.empty()) o += "Description:\n" + m.description + "\n";
    // The heading is printed only when there are snapshots, so snapshot_listing is not asked for
    // an empty tree here.
    if (!m.snapshots.empty()) o += "\nSnapshots:\n\n" + snapshot_listing(m, false);
    out(o);
}

}  // namespace

// Prints each snapshot before its children and indents by three spaces plus three per level, so a
// root has 3 and its grandchild 9. A star marks the current snapshot. Returns an empty string for
// a machine without snapshots, which the caller has to handle.
std::string snapshot_listing(Machine& m, bool /*machine_readable*/) {
    std::string o;
    std::function<void(const Snapshot&, size_t)> walk = [&](const Snapshot& s, size_t depth) {
        std::string indent(3 + depth * 3, ' ');
        o += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
             (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) {
            // A description of one line stays beside its label. One with line breaks starts on a
            // line of its own and is copied without indentation.
            if (s.description.find('\n') == std::string::npos)
                o += indent + "Description: " + s.description + "\n";
            else
                o += indent + "Description:\n" + s.description + "\n";
        }
        for (const auto& k : s.children) walk(k, depth + 1);
    };
    for (const auto& s : m.snapshots) walk(s, 0);
    return o;
}

// Checks come in a fixed order: the options, then an inaccessible machine, then a missing one, and
// only then the log or one of the two listings. A bad option is therefore reported even if the
// machine does not exist.
void cmd_showvminfo(Cmd& c) {
    if (c.args.empty()) fail_syntax("Incorrect number of parameters");
    bool mr = false;
    // Negative means that --log was not given, which is why a negative argument is refused below;
    // 0 is a valid index.
    long long log_index = -1;
    // Scanning starts at 1 because the first word is the machine's name or UUID.
    Opts o(c.args, 1);
    while (!o.done()) {
        std::string opt = o.next();
        // The details option is accepted and has no effect on the output.
        if (opt == "--machinereadable" || opt == "-machinereadable")
            mr = true;
        else if (opt == "--details" || opt == "-details") {
        } else if (opt == "--log") {
            std::string v = o.value();
            if (!parse_int(v, log_index) || log_index < 0)
                fail_syntax("Invalid --log argument '" + v + "'");
        } else
            unknown_option(opt);
    }
    // find may return null, so an unknown name goes on to need() below. An inaccessible machine is
    // caught before that and gets only its UUID and a placeholder name, even when a log was asked
    // for.
    Machine* found = c.st.find(c.args[0]);
    if (found && !found->accessible) {
        out(mr ? "name=\"<inaccessible>\"\nUUID=\"" + found->uuid + "\"\n"
               : "Name:                        <inaccessible!>\nUUID:                        " +
                     found->uuid + "\n");
        return;
    }
    Machine& m = c.st.need(c.args[0], "VBoxManageInfo.cpp");
    if (log_index >= 0) {
        // Index 0 is the current log, VBox.log; a higher one is appended as a suffix, so 2 reads
        // VBox.log.2.
        std::string text,
            p = m.log_folder() + "/VBox.log" + (log_index ? "." + std::to_string(log_index) : "");
        if (!read_file(p, text))
            fail_api("Could not open log file '" + p + "' (VERR_FILE_NOT_FOUND)",
                     "VBOX_E_IPRT_ERROR", "MachineWrap", "IMachine",
                     "ReadLog(uLogIdx, uOffset, _1M, aLogData)", "VBoxManageInfo.cpp");
        out(text);
        return;
    }
    if (mr)
        machine_readable(c, m);
    else
        human(c, m);
}

// ---------------------------------------------------------------- list

namespace {

// Describes the real host from /proc, sysconf and uname. A file in /proc that cannot be read
// leaves its values at their fallbacks, so the listing still has all its lines.
void list_hostinfo(Cmd& c) {
    // With this fault rule in force the command prints nothing and returns normally.
    if (c.faults.first("empty-hostinfo", true)) return;
    std::string cpuinfo, meminfo;
    read_file("/proc/cpuinfo", cpuinfo);
    read_file("/proc/meminfo", meminfo);
    std::vector<std::string> models, speeds;
    std::string flags;
    // Holds one entry per physical core, keyed by package and core id. Four logical processors in
    // package 0 with core ids 0, 0, 1, 1 give the keys 0:0 and 0:1, hence 2 cores. It relies on
    // "physical id" coming before "core id" in each processor's block.
    std::map<std::string, bool> cores;
    std::string phys;
    for (const auto& l : split(cpuinfo, '\n')) {
        size_t colon = l.find(':');
        // Blank lines between processors have no colon and are skipped. For the rest only the
        // first colon separates, so a value may contain more of them.
        if (colon == std::string::npos) continue;
        std::string k = trim(l.substr(0, colon)), v = trim(l.substr(colon + 1));
        if (k == "model name")
            models.push_back(v);
        else if (k == "cpu MHz")
            speeds.push_back(std::to_string(atoi(v.c_str())));
        else if (k == "flags" && flags.empty())
            flags = " " + v + " ";
        else if (k == "physical id")
            phys = v;
        else if (k == "core id")
            cores[phys + ":" + v] = true;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN), count = sysconf(_SC_NPROCESSORS_CONF);
    // Some hosts give no core ids, virtual machines among them; each online processor then counts
    // as a core.
    size_t ncores = cores.empty() ? static_cast<size_t>(online) : cores.size();
    // The flags were stored with a space at both ends so that whole words can be matched, the
    // first and last included. A plain search for "lm" would also hit "lahf_lm".
    auto has = [&flags](const char* f) {
        return flags.find(std::string(" ") + f + " ") != std::string::npos;
    };
    long long mem_total = 0, mem_avail = 0;
    for (const auto& l : split(meminfo, '\n')) {
        // The offsets 9 and 13 are the lengths of the two labels; atoll skips the blanks after
        // them. The values are in kB, so 16384000 becomes 16000 MByte.
        if (starts_with(l, "MemTotal:")) mem_total = atoll(l.c_str() + 9) / 1024;
        if (starts_with(l, "MemAvailable:")) mem_avail = atoll(l.c_str() + 13) / 1024;
    }
    struct utsname un {};
    uname(&un);
    auto l = [&c](const char* label, const std::string& value) {
        return label_text(c, label) + " " + value + "\n";
    };
    std::string o = label_text(c, "Host Information:") + "\n\n";
    o += l("Host time:", iso_time(now_ms(), true));
    o += l("Processor online count:", std::to_string(online));
    o += l("Processor count:", std::to_string(count));
    o += l("Processor online core count:", std::to_string(ncores));
    o += l("Processor core count:", std::to_string(ncores));
    bool hw = has("vmx") || has("svm");
    o += std::string("Processor supports HW virtualization: ") + (hw ? "yes" : "no") + "\n";
    o += std::string("Processor supports PAE: ") + (has("pae") ? "yes" : "no") + "\n";
    o += std::string("Processor supports long mode: ") + (has("lm") ? "yes" : "no") + "\n";
    o += std::string("Processor supports nested paging: ") +
         (has("ept") || has("npt") ? "yes" : "no") + "\n";
    o +=
        std::string("Processor supports unrestricted guest: ") + (has("vmx") ? "yes" : "no") + "\n";
    o += std::string("Processor supports nested HW virtualization: ") + (hw ? "yes" : "no") + "\n";
    if (c.profile.vmsave_line) {
        o += std::string("Processor supports virt. vmsave/vmload: ") + (has("svm") ? "yes" : "no") +
             "\n";
    }
    // The loop follows the online count from sysconf, which can be larger than the number of
    // entries read from cpuinfo; the size tests keep the index inside both vectors and supply a
    // substitute text.
    for (long i = 0; i < online; ++i) {
        std::string speed = static_cast<size_t>(i) < speeds.size()
                                ? speeds[static_cast<size_t>(i)] + " MHz"
                                : "unknown";
        o += "Processor#" + std::to_string(i) + " speed: " + speed + "\n";
        std::string model =
            static_cast<size_t>(i) < models.size() ? models[static_cast<size_t>(i)] : "Unknown CPU";
        o += "Processor#" + std::to_string(i) + " description: " + model + "\n";
    }
    o += l("Memory size:", std::to_string(mem_total) + " MByte");
    o += l("Memory available:", std::to_string(mem_avail) + " MByte");
    o += l("Operating system:", "Linux");
    o += l("Operating system version:", un.release);
    out(o);
}

void list_extpacks(Cmd& c) {
    if (!has_extpack(c)) {
        out(label_text(c, "Extension Packs:") + " 0\n");
        return;
    }
    const Profile& p = c.profile;
    std::string version = p.version;
    // The profile's version is cut at its first 'r': 1.2.3r456 gives version 1.2.3 and revision
    // 456. The split needs that letter to be there.
    std::string number = version.substr(0, version.find('r'));
    std::string revision = version.substr(version.find('r') + 1);
    // The column width comes from the profile here, not from a constant as in the other listings.
    auto l = [&](const char* label, const std::string& value) {
        return pad(label_text(c, label), static_cast<size_t>(p.pack_label_width)) + value + "\n";
    };
    std::string o = label_text(c, "Extension Packs:") + " 1\n";
    o += label_text(c, "Pack no.") + " 0:   " + p.pack_name + "\n";
    o += l("Version:", number);
    o += l("Revision:", revision);
    o += l("Edition:", "");
    o += l("Description:", p.pack_description);
    o += l("VRDE Module:", p.vrde_module);
    // Optional: a profile that names no crypto module leaves out the whole line.
    if (p.crypto_module) o += l("Crypto Module:", p.crypto_module);
    o += l("Usable:", "true");
    o += l("Why unusable:", "");
    out(o);
}

// Mixes values taken from the profile, the store and the fault rules with fixed ones. Lines made
// by l() have translatable labels and a column of 33; the block of limits is literal text and
// stays untranslated.
void list_systemproperties(Cmd& c) {
    auto l = [&c](const std::string& k, const std::string& v) {
        return pad(label_text(c, k), 33) + v + "\n";
    };
    std::string o;
    o += l("API version:", c.profile.api_version);
    o += l("Minimum guest RAM size:", "4 Megabytes");
    o += l("Maximum guest RAM size:", "2097152 Megabytes");
    o += l("Minimum video RAM size:", "0 Megabytes");
    o += l("Maximum video RAM size:", "256 Megabytes");
    o += l("Maximum guest monitor count:", "64");
    o += l("Minimum guest CPU count:", "1");
    o += l("Maximum guest CPU count:", is_61(c.profile) ? "32" : "64");
    // Fixed limits, padded as VirtualBox pads them (some labels run past the column).
    o += "Virtual disk limit (info):       2199022206976 Bytes\n"
         "Maximum Serial Port count:       4\n"
         "Maximum Parallel Port count:     2\n"
         "Maximum Boot Position:           4\n"
         "Maximum PIIX3 Network Adapter count:   8\n"
         "Maximum ICH9 Network Adapter count:   36\n"
         "Maximum PIIX3 IDE Controllers:   1\n"
         "Maximum ICH9 IDE Controllers:    1\n"
         "Maximum IDE Port count:          2\n"
         "Maximum Devices per IDE Port:    2\n"
         "Maximum PIIX3 SATA Controllers:  1\n"
         "Maximum ICH9 SATA Controllers:   8\n"
         "Maximum SATA Port count:         30\n"
         "Maximum Devices per SATA Port:   1\n"
         "Maximum PIIX3 SCSI Controllers:  1\n"
         "Maximum ICH9 SCSI Controllers:   8\n"
         "Maximum SCSI Port count:         16\n"
         "Maximum Devices per SCSI Port:   1\n"
         "Maximum SAS PIIX3 Controllers:   1\n"
         "Maximum SAS ICH9 Controllers:    8\n"
         "Maximum SAS Port count:          255\n"
         "Maximum Devices per SAS Port:    1\n"
         "Maximum NVMe PIIX3 Controllers:  1\n"
         "Maximum NVMe ICH9 Controllers:   8\n"
         "Maximum NVMe Port count:         255\n"
         "Maximum Devices per NVMe Port:   1\n"
         "Maximum virtio-scsi PIIX3 Controllers:  1\n"
         "Maximum virtio-scsi ICH9 Controllers:   8\n"
         "Maximum virtio-scsi Port count:         256\n"
         "Maximum Devices per virtio-scsi Port:   1\n"
         "Maximum PIIX3 Floppy Controllers:1\n"
         "Maximum ICH9 Floppy Controllers: 1\n"
         "Maximum Floppy Port count:       1\n"
         "Maximum Devices per Floppy Port: 2\n";
    o += l("Default machine folder:", c.st.default_machine_folder());
    o += l("Raw-mode Supported:", "no");
    o += l("Exclusive HW virtualization use:", "on");
    o += l("Default hard disk format:", "VDI");
    o += l("VRDE auth library:", "VBoxAuth");
    o += l("Webservice auth. library:", "VBoxAuth");
    o += l("Remote desktop ExtPack:", remote_desktop_pack(c));
    // The line itself depends on the profile; its value is empty when the line is printed but no
    // extension pack is present.
    if (c.profile.encryption_pack_line) {
        o += l("VM encryption ExtPack:", has_extpack(c) ? c.profile.pack_name : "");
    }
    o += l("Log history count:", "3");
    o += l("Default frontend:", "");
    o += l("Default audio driver:", "PulseAudio");
    o += l("Autostart database path:", "");
    o += l("Default Guest Additions ISO:", additions_iso(c));
    o += l("Logging Level:", "all");
    o += l("Proxy Mode:", "System");
    o += l("Proxy URL:", "");
    if (c.profile.user_language) o += l("User language:", translated(c) ? "de_DE" : "C");
    out(o);
}

// The zero addresses are what gets printed for an interface without an IPv4 address.
struct HostIf {
    std::string name, ip = "0.0.0.0", mask = "0.0.0.0", mac;
    bool up = false;
};

// Interfaces named by "bridgedif" rules replace the real ones completely; they count as up and
// have no hardware address. A single rule with "none" gives an empty list, as on a host without
// interfaces. Without such rules the names come from /sys/class/net and the IPv4 addresses are
// filled in afterwards.
std::vector<HostIf> host_interfaces(Cmd& c) {
    std::vector<HostIf> list;
    std::vector<FaultRule> given = c.faults.all("bridgedif");
    if (!given.empty()) {
        for (const auto& r : given)
            if (r.arg != "none") {
                HostIf h;
                h.name = r.arg;
                h.up = true;
                list.push_back(h);
            }
        return list;
    }
    DIR* d = opendir("/sys/class/net");
    if (!d) return list;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Skips the directory's own entries and the loopback interface, which is no candidate for
        // bridging.
        if (n == "." || n == ".." || n == "lo") continue;
        HostIf h;
        h.name = n;
        std::string v;
        if (read_file("/sys/class/net/" + n + "/address", v)) h.mac = trim(v);
        // Some drivers, mostly of virtual devices, never report their link state and stay at
        // "unknown"; they count as up.
        if (read_file("/sys/class/net/" + n + "/operstate", v))
            h.up = trim(v) == "up" || trim(v) == "unknown";
        list.push_back(h);
    }
    closedir(d);
    // readdir promises no order, so the names are sorted to keep the output the same from call to
    // call.
    std::sort(list.begin(), list.end(),
              [](const HostIf& a, const HostIf& b) { return a.name < b.name; });
    ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) == 0) {
        for (ifaddrs* p = ifa; p; p = p->ifa_next) {
            // getifaddrs has one entry per address, and an entry may have no address at all, so
            // the null test must come before the family is read. With several IPv4 addresses on
            // one interface the last entry wins.
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
            for (auto& h : list)
                if (h.name == p->ifa_name) {
                    char buf[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf,
                              sizeof buf);
                    h.ip = buf;
                    if (p->ifa_netmask) {
                        inet_ntop(AF_INET,
                                  &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr, buf,
                                  sizeof buf);
                        h.mask = buf;
                    }
                }
        }
        freeifaddrs(ifa);
    }
    return list;
}

void list_bridgedifs(Cmd& c) {
    std::string o;
    for (const auto& h : host_interfaces(c)) {
        // The GUID starts with the name's first four bytes in hexadecimal, so it is the same on
        // each call: eth0 gives 65746830. A shorter name is filled up with zeros, so br0 gives
        // 62723000.
        std::string hex;
        for (char ch : h.name) {
            char b[4];
            // The cast matters for bytes above 0x7f: a negative char would be widened to ffffff..
            // and the small buffer would keep only its leading f digits.
            snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(ch));
            hex += b;
        }
        hex.resize(8, '0');
        // Translated, the labels move; the network's own name stays.
        o += (translated(c) ? "Schnittstellenname: " : "Name:            ") + h.name + "\n";
        o += "GUID:            " + hex + "-0000-4000-8000-" + std::string("0800272f2a0b") + "\n";
        o += "DHCP:            Disabled\n";
        o += "IPAddress:       " + h.ip + "\n";
        o += "NetworkMask:     " + h.mask + "\n";
        o += "IPV6Address:     \nIPV6NetworkMaskPrefixLength: 0\n";
        o +=
            "HardwareAddress: " + (h.mac.empty() ? std::string("00:00:00:00:00:00") : h.mac) + "\n";
        o += "MediumType:      Ethernet\nWireless:        No\n";
        o += std::string("Status:          ") + (h.up ? "Up" : "Down") + "\n";
        o += std::string(translated(c) ? "VBox-Netzwerkname: " : "VBoxNetworkName: ") +
             "HostInterfaceNetworking-" + h.name + "\n\n";
    }
    out(o);
}

// Lists the registered media of one kind. The state is not stored but found by looking for the
// file now, so a medium whose file was deleted turns "inaccessible" while it stays registered.
void list_media(Cmd& c, const std::string& kind) {
    std::string o;
    for (const auto& md : c.st.reg.media) {
        if (md.kind != kind) continue;
        o += "UUID:           " + md.uuid + "\n";
        o += "Parent UUID:    base\n";
        o += std::string("State:          ") +
             (path_exists(md.location) ? "created" : "inaccessible") + "\n";
        if (kind == "hdd") o += "Type:           normal (base)\n";
        o += "Location:       " + md.location + "\n";
        if (kind == "hdd") {
            o += "Storage format: " + md.format + "\n";
            // The capacity shown is the file's size in whole MBytes, rounded down; a negative
            // result from file_size is printed as 0.
            long long sz = file_size(md.location);
            o += "Capacity:       " + std::to_string(sz < 0 ? 0 : sz / (1024 * 1024)) + " MBytes\n";
        }
        o += "Encryption:     disabled\n\n";
    }
    out(o);
}

}  // namespace

// The long and sorted options are dropped wherever they stand and change nothing; exactly one word
// must remain. The host-only, NAT network, internal network and USB lists are accepted and always
// empty, whereas an unknown word is a syntax error.
void cmd_list(Cmd& c) {
    std::vector<std::string> words;
    for (const auto& a : c.args)
        if (a != "--long" && a != "-l" && a != "--sorted" && a != "-s") words.push_back(a);
    if (words.size() != 1)
        fail_syntax(words.empty() ? "Missing subcommand for \"list\" command"
                                  : "Too many parameters");
    const std::string& w = words[0];
    if (w == "vms" || w == "runningvms") {
        std::string o;
        for (auto& m : c.st.machines) {
            // "runningvms" is the same listing reduced to active machines. In both, an
            // inaccessible machine keeps its line and UUID but shows a placeholder for its name.
            if (w == "runningvms" && !m.active()) continue;
            o += "\"" + (m.accessible ? m.name : std::string("<inaccessible>")) + "\" {" + m.uuid +
                 "}\n";
        }
        out(o);
    } else if (w == "hostinfo")
        list_hostinfo(c);
    else if (w == "extpacks")
        list_extpacks(c);
    else if (w == "systemproperties")
        list_systemproperties(c);
    else if (w == "bridgedifs")
        list_bridgedifs(c);
    else if (w == "hostonlyifs" || w == "natnets" || w == "intnets" || w == "usbhost")
        out("");
    else if (w == "hdds")
        list_media(c, "hdd");
    else if (w == "dvds")
        list_media(c, "dvd");
    else if (w == "floppies")
        list_media(c, "floppy");
    else if (w == "ostypes") {
        std::string o;
        // A short fixed choice of guest types; the canonical id and description of each come from
        // find_os_type, so they agree with what showvminfo prints.
        for (const char* id : {"Other", "Other_64", "Linux26", "Linux26_64", "Ubuntu_64",
                               "Debian_64", "Windows10_64"}) {
            std::string canon, desc;
            find_os_type(id, canon, desc);
            o += "ID:          " + canon + "\nDescription: " + desc + "\n\n";
        }
        out(o);
    } else
        fail_syntax("Invalid parameter '" + w + "'");
}

}  // namespace vbsi
