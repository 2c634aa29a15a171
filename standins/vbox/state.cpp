#include "state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "util.h"
#include "vboxerr.h"
#include "xmlnode.h"

namespace vbsi {

// ---------------------------------------------------------------- machine helpers

std::string Machine::folder() const { return dir_name(settings_file); }

std::string Machine::own_state_file() const {
    return snapshot_folder() + "/" + iso_time(state_change_ms, true).substr(0, 10) + "-" + uuid +
           ".sav";
}

bool Machine::active() const {
    return state == "running" || state == "paused" || state == "starting" || state == "stopping" ||
           state == "saving" || state == "restoring" || state == "livesnapshotting";
}

namespace {

Snapshot* find_in(std::vector<Snapshot>& list, const std::string& ref) {
    for (auto& s : list) {
        if (s.name == ref || s.uuid == bare_uuid(ref)) return &s;
        if (Snapshot* c = find_in(s.children, ref)) return c;
    }
    return nullptr;
}

}  // namespace

Snapshot* Machine::find_snapshot(const std::string& ref) { return find_in(snapshots, ref); }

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

Snapshot* Machine::current() {
    return current_snapshot.empty() ? nullptr : find_in(snapshots, current_snapshot);
}

Controller* Machine::controller(const std::string& n) {
    for (auto& c : hw.controllers)
        if (c.name == n) return &c;
    return nullptr;
}

// ---------------------------------------------------------------- small tables

std::string new_mac() {
    std::string u = new_uuid();
    std::string hex;
    for (char c : u)
        if (c != '-') hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "080027" + hex.substr(0, 6);
}

std::string format_of(const std::string& path) {
    std::string ext = lower(path.substr(
        path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.') + 1));
    if (ext == "vdi") return "VDI";
    if (ext == "vmdk") return "VMDK";
    if (ext == "vhd") return "VHD";
    if (ext == "vhdx") return "VHDX";
    if (ext == "qcow" || ext == "qcow2") return "QCOW";
    return "RAW";
}

namespace {

struct BusInfo {
    const char* add;
    const char* name;
    const char* model;
    int ports, max, devices;
};
const BusInfo kBuses[] = {
    {"ide", "IDE", "PIIX4", 2, 2, 2},         {"sata", "SATA", "IntelAhci", 30, 30, 1},
    {"scsi", "SCSI", "LsiLogic", 16, 16, 1},  {"floppy", "Floppy", "I82078", 1, 1, 2},
    {"sas", "SAS", "LsiLogicSas", 8, 255, 1}, {"usb", "USB", "USB", 8, 8, 1},
    {"pcie", "PCIe", "NVMe", 1, 255, 1},      {"virtio", "VirtioSCSI", "VirtioSCSI", 1, 256, 1},
};
const BusInfo* bus_by_name(const std::string& n) {
    for (const auto& b : kBuses)
        if (n == b.name) return &b;
    return nullptr;
}

struct ModelInfo {
    const char* given;
    const char* model;
    const char* bus;
};
const ModelInfo kModels[] = {
    {"piix3", "PIIX3", "IDE"},
    {"piix4", "PIIX4", "IDE"},
    {"ich6", "ICH6", "IDE"},
    {"intelahci", "IntelAhci", "SATA"},
    {"lsilogic", "LsiLogic", "SCSI"},
    {"buslogic", "BusLogic", "SCSI"},
    {"lsilogicsas", "LsiLogicSas", "SAS"},
    {"i82078", "I82078", "Floppy"},
    {"usb", "USB", "USB"},
    {"nvme", "NVMe", "PCIe"},
    {"virtio", "VirtioSCSI", "VirtioSCSI"},
};

const std::pair<const char*, const char*> kOsTypes[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"DOS", "DOS"},
    {"Windows31", "Windows 3.1"},
    {"Windows95", "Windows 95"},
    {"Windows98", "Windows 98"},
    {"WindowsMe", "Windows ME"},
    {"WindowsNT3x", "Windows NT 3.x"},
    {"WindowsNT4", "Windows NT 4"},
    {"Windows2000", "Windows 2000"},
    {"WindowsXP", "Windows XP (32-bit)"},
    {"WindowsXP_64", "Windows XP (64-bit)"},
    {"Windows2003", "Windows 2003 (32-bit)"},
    {"Windows2003_64", "Windows 2003 (64-bit)"},
    {"WindowsVista", "Windows Vista (32-bit)"},
    {"WindowsVista_64", "Windows Vista (64-bit)"},
    {"Windows2008", "Windows 2008 (32-bit)"},
    {"Windows2008_64", "Windows 2008 (64-bit)"},
    {"Windows7", "Windows 7 (32-bit)"},
    {"Windows7_64", "Windows 7 (64-bit)"},
    {"Windows8", "Windows 8 (32-bit)"},
    {"Windows8_64", "Windows 8 (64-bit)"},
    {"Windows81", "Windows 8.1 (32-bit)"},
    {"Windows81_64", "Windows 8.1 (64-bit)"},
    {"Windows2012_64", "Windows 2012 (64-bit)"},
    {"Windows10", "Windows 10 (32-bit)"},
    {"Windows10_64", "Windows 10 (64-bit)"},
    {"Windows2016_64", "Windows 2016 (64-bit)"},
    {"Windows2019_64", "Windows 2019 (64-bit)"},
    {"Windows2022_64", "Windows 2022 (64-bit)"},
    {"Windows11_64", "Windows 11 (64-bit)"},
    {"WindowsNT", "Other Windows (32-bit)"},
    {"WindowsNT_64", "Other Windows (64-bit)"},
    {"Linux22", "Linux 2.2"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
    {"ArchLinux", "Arch Linux (32-bit)"},
    {"ArchLinux_64", "Arch Linux (64-bit)"},
    {"Debian", "Debian (32-bit)"},
    {"Debian_64", "Debian (64-bit)"},
    {"Debian10", "Debian 10 Buster (32-bit)"},
    {"Debian10_64", "Debian 10 Buster (64-bit)"},
    {"Debian11", "Debian 11 Bullseye (32-bit)"},
    {"Debian11_64", "Debian 11 Bullseye (64-bit)"},
    {"Debian12", "Debian 12 Bookworm (32-bit)"},
    {"Debian12_64", "Debian 12 Bookworm (64-bit)"},
    {"Fedora", "Fedora (32-bit)"},
    {"Fedora_64", "Fedora (64-bit)"},
    {"Gentoo", "Gentoo (32-bit)"},
    {"Gentoo_64", "Gentoo (64-bit)"},
    {"Mandriva", "Mandriva (32-bit)"},
    {"Mandriva_64", "Mandriva (64-bit)"},
    {"Oracle", "Oracle (32-bit)"},
    {"Oracle_64", "Oracle (64-bit)"},
    {"RedHat", "Red Hat (32-bit)"},
    {"RedHat_64", "Red Hat (64-bit)"},
    {"OpenSUSE", "openSUSE (32-bit)"},
    {"OpenSUSE_64", "openSUSE (64-bit)"},
    {"Turbolinux", "Turbolinux (32-bit)"},
    {"Turbolinux_64", "Turbolinux (64-bit)"},
    {"Ubuntu", "Ubuntu (32-bit)"},
    {"Ubuntu_64", "Ubuntu (64-bit)"},
    {"Xandros", "Xandros (32-bit)"},
    {"Xandros_64", "Xandros (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Solaris", "Oracle Solaris 10 5/09 and earlier (32-bit)"},
    {"Solaris_64", "Oracle Solaris 10 5/09 and earlier (64-bit)"},
    {"OpenSolaris", "Oracle Solaris 10 10/09 and later (32-bit)"},
    {"OpenSolaris_64", "Oracle Solaris 10 10/09 and later (64-bit)"},
    {"Solaris11_64", "Oracle Solaris 11 (64-bit)"},
    {"FreeBSD", "FreeBSD (32-bit)"},
    {"FreeBSD_64", "FreeBSD (64-bit)"},
    {"OpenBSD", "OpenBSD (32-bit)"},
    {"OpenBSD_64", "OpenBSD (64-bit)"},
    {"NetBSD", "NetBSD (32-bit)"},
    {"NetBSD_64", "NetBSD (64-bit)"},
    {"OS2Warp3", "OS/2 Warp 3"},
    {"OS2Warp4", "OS/2 Warp 4"},
    {"OS2Warp45", "OS/2 Warp 4.5"},
    {"OS2eCS", "eComStation"},
    {"OS2", "Other OS/2"},
    {"MacOS", "Mac OS X (32-bit)"},
    {"MacOS_64", "Mac OS X (64-bit)"},
    {"L4", "L4"},
    {"QNX", "QNX"},
    {"JRockitVE", "JRockitVE"},
};

}  // namespace

bool find_os_type(const std::string& id, std::string& canonical, std::string& description) {
    for (const auto& t : kOsTypes)
        if (iequals(id, t.first)) {
            canonical = t.first;
            description = t.second;
            return true;
        }
    return false;
}

bool controller_defaults(const std::string& add, std::string& bus_name, std::string& model,
                         int& ports) {
    for (const auto& b : kBuses)
        if (iequals(add, b.add)) {
            bus_name = b.name;
            model = b.model;
            ports = b.ports;
            return true;
        }
    return false;
}

int max_ports(const std::string& bus_name) {
    const BusInfo* b = bus_by_name(bus_name);
    return b ? b->max : 1;
}

int devices_per_port(const std::string& bus_name) {
    const BusInfo* b = bus_by_name(bus_name);
    return b ? b->devices : 1;
}

bool model_for(const std::string& given, const std::string& bus_name, std::string& model) {
    for (const auto& m : kModels)
        if (iequals(given, m.given)) {
            if (bus_name != m.bus) return false;
            model = m.model;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- run records

bool load_runinfo(const std::string& path, RunInfo& r) {
    std::string text;
    if (!read_file(path, text)) return false;
    for (const auto& line : split(text, '\n')) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = unescape_value(line.substr(eq + 1));
        long long n = 0;
        bool num = parse_int(v, n);
        if (k == "state")
            r.state = v;
        else if (k == "vm_pid" && num)
            r.vm_pid = static_cast<int>(n);
        else if (k == "vm_start")
            r.vm_start = std::strtoull(v.c_str(), nullptr, 10);
        else if (k == "guest_pgid" && num)
            r.guest_pgid = static_cast<int>(n);
        else if (k == "socket")
            r.socket = v;
        else if (k == "error")
            r.error = v;
        else if (k == "restored")
            r.restored = v;
        else if (k == "state_change" && num)
            r.state_change_ms = n;
        else if (k == "cpu_cap" && num)
            r.cpu_cap = static_cast<int>(n);
        else if (k == "cable")
            r.cable = v == "1";
        else if (k == "rx" && num)
            r.rx = n;
        else if (k == "tx" && num)
            r.tx = n;
        else if (k == "name")
            r.name = v;
        else if (k == "frontend")
            r.frontend = v;
        else if (k == "guest")
            r.guest = v;
        else if (k == "guest_cwd")
            r.guest_cwd = v;
        else if (k == "shared")
            r.shared = v;
        else if (k == "floppy")
            r.floppy = v;
        else if (k == "log_dir")
            r.log_dir = v;
        else if (k == "svc_log")
            r.svc_log = v;
        else if (k == "os_type")
            r.os_type = v;
        else if (k == "memory_mb" && num)
            r.memory_mb = n;
        else if (k == "vrde_port" && num)
            r.vrde_port = n;
        else if (k == "cpus" && num)
            r.cpus = static_cast<int>(n);
        else if (k == "svc_start" && num)
            r.svc_start_ms = n;
        else if (k == "vmlog")
            r.vmlog.push_back(v);
        else if (k == "powerup_fail")
            r.powerup_fail = v;
        else if (k == "no_process_id")
            r.no_process_id = v == "1";
        else if (k == "powered_up")
            r.powered_up = v == "1";
        else if (k == "clock_base" && num)
            r.clock_base_us = n;
        else if (k == "clock" && num)
            r.clock_us = n;
    }
    return !r.state.empty();
}

bool save_runinfo(const std::string& path, const RunInfo& r) {
    std::string t;
    auto kv = [&t](const char* k, const std::string& v) {
        t += std::string(k) + "=" + escape_value(v) + "\n";
    };
    kv("state", r.state);
    kv("vm_pid", std::to_string(r.vm_pid));
    kv("vm_start", std::to_string(r.vm_start));
    kv("guest_pgid", std::to_string(r.guest_pgid));
    kv("socket", r.socket);
    kv("error", r.error);
    kv("restored", r.restored);
    kv("state_change", std::to_string(r.state_change_ms));
    kv("cpu_cap", std::to_string(r.cpu_cap));
    kv("cable", r.cable ? "1" : "0");
    kv("rx", std::to_string(r.rx));
    kv("tx", std::to_string(r.tx));
    kv("name", r.name);
    kv("frontend", r.frontend);
    kv("guest", r.guest);
    kv("guest_cwd", r.guest_cwd);
    kv("shared", r.shared);
    kv("floppy", r.floppy);
    kv("log_dir", r.log_dir);
    kv("svc_log", r.svc_log);
    kv("os_type", r.os_type);
    kv("memory_mb", std::to_string(r.memory_mb));
    kv("vrde_port", std::to_string(r.vrde_port));
    kv("cpus", std::to_string(r.cpus));
    kv("svc_start", std::to_string(r.svc_start_ms));
    for (const auto& l : r.vmlog) kv("vmlog", l);
    kv("powerup_fail", r.powerup_fail);
    kv("no_process_id", r.no_process_id ? "1" : "0");
    kv("powered_up", r.powered_up ? "1" : "0");
    kv("clock_base", std::to_string(r.clock_base_us));
    kv("clock", std::to_string(r.clock_us));
    return write_file_atomic(path, t);
}

bool vm_process_alive(const RunInfo& r) {
    if (r.vm_pid <= 0) return false;
    unsigned long long st = process_start_time(r.vm_pid);
    return st != 0 && (r.vm_start == 0 || st == r.vm_start);
}

std::string saved_state_text(const std::string& machine, int64_t clock_us) {
    return "saved state of " + machine + "\nguest clock: " + std::to_string(clock_us) + "\n";
}

int64_t saved_state_clock(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return 0;
    size_t p = text.find("\nguest clock: ");
    long long v = 0;
    if (p == std::string::npos) return 0;
    p += 14;
    return parse_int(text.substr(p, text.find('\n', p) - p), v) && v > 0 ? v : 0;
}

// ---------------------------------------------------------------- settings XML

namespace {

const char* kBootNames[][2] = {{"none", "None"},
                               {"floppy", "Floppy"},
                               {"dvd", "DVD"},
                               {"disk", "HardDisk"},
                               {"net", "Network"}};

std::string boot_to_xml(const std::string& b) {
    for (auto& p : kBootNames)
        if (b == p[0]) return p[1];
    return "None";
}
std::string boot_from_xml(const std::string& b) {
    for (auto& p : kBootNames)
        if (b == p[1]) return p[0];
    return "none";
}

void hw_to_xml(const Hardware& h, XmlNode& hw) {
    hw.set("OSType", h.os_type);
    hw.add("CPU")
        .set("count", h.cpus)
        .set("executionCap", h.cpu_cap)
        .add("HardwareVirtEx")
        .set_bool("enabled", h.hwvirtex);
    hw.add("Memory").set("RAMSize", h.memory_mb);
    XmlNode& boot = hw.add("Boot");
    for (int i = 0; i < 4; ++i)
        boot.add("Order").set("position", i + 1).set("device", boot_to_xml(h.boot[i]));
    XmlNode& bios = hw.add("BIOS");
    bios.add("ACPI").set_bool("enabled", h.acpi);
    bios.add("IOAPIC").set_bool("enabled", h.ioapic);
    XmlNode& rd = hw.add("RemoteDisplay");
    rd.set_bool("enabled", h.vrde)
        .set("authType", h.vrde_auth)
        .set("authLibrary", h.vrde_authlib)
        .set("extPack", h.vrde_extpack);
    rd.add("VRDEProperties").add("Property").set("name", "TCP/Ports").set("value", h.vrde_ports);
    hw.add("USB").set_bool("enabled", h.usb);
    XmlNode& net = hw.add("Network");
    XmlNode& ad = net.add("Adapter");
    ad.set("slot", 0)
        .set_bool("enabled", h.nic != "none")
        .set("mode", h.nic)
        .set("MACAddress", h.mac)
        .set_bool("cable", h.cable)
        .set("type", h.nic_type)
        .set("speed", h.nic_speed)
        .set("bandwidthGroup", h.nic_bwgroup);
    XmlNode& nat = ad.add("NAT");
    nat.set_bool("dnsProxy", h.nat_dns_proxy);
    for (const auto& r : h.nat_rules)
        nat.add("Forwarding")
            .set("name", r.name)
            .set("proto", r.proto == "udp" ? "0" : "1")
            .set("hostip", r.host_ip)
            .set("hostport", r.host_port)
            .set("guestip", r.guest_ip)
            .set("guestport", r.guest_port);
    ad.add("BridgedInterface").set("name", h.bridge_adapter);
    XmlNode& uart = hw.add("UART");
    for (int i = 0; i < 2; ++i) uart.add("Port").set("slot", i).set_bool("enabled", h.uart[i]);
    XmlNode& lpt = hw.add("LPT");
    for (int i = 0; i < 2; ++i) lpt.add("Port").set("slot", i).set_bool("enabled", h.lpt[i]);
    hw.add("AudioAdapter").set_bool("enabled", h.audio != "none").set("driver", h.audio);
    hw.add("Clipboard").set("mode", h.clipboard);
    hw.add("DragAndDrop").set("mode", h.draganddrop);
    XmlNode& sf = hw.add("SharedFolders");
    for (const auto& s : h.shared)
        sf.add("SharedFolder")
            .set("name", s.name)
            .set("hostPath", s.host_path)
            .set_bool("writable", s.writable)
            .set_bool("autoMount", s.automount);
    XmlNode& bw = hw.add("IO").add("BandwidthGroups");
    for (const auto& g : h.bwgroups)
        bw.add("BandwidthGroup")
            .set("name", g.name)
            .set("type", g.type)
            .set("maxBytesPerSec", g.max_bytes);
    XmlNode& sc = hw.add("StorageControllers");
    for (const auto& c : h.controllers) {
        XmlNode& n = sc.add("StorageController");
        n.set("name", c.name)
            .set("bus", c.bus)
            .set("type", c.model)
            .set("PortCount", c.ports)
            .set_bool("useHostIOCache", c.host_io_cache)
            .set_bool("Bootable", c.bootable);
        for (const auto& a : c.attachments) {
            XmlNode& d = n.add("AttachedDevice");
            d.set("type", a.type == "hdd"   ? "HardDisk"
                          : a.type == "fdd" ? "Floppy"
                                            : "DVD")
                .set("port", a.port)
                .set("device", a.device);
            if (!a.medium.empty()) d.add("Image").set("uuid", "{" + a.medium + "}");
        }
    }
}

void hw_from_xml(const XmlNode& hw, Hardware& h) {
    h.os_type = hw.attr("OSType", h.os_type);
    if (const XmlNode* cpu = hw.child("CPU")) {
        h.cpus = static_cast<int>(cpu->attr_int("count", 1));
        h.cpu_cap = static_cast<int>(cpu->attr_int("executionCap", 100));
        if (const XmlNode* hv = cpu->child("HardwareVirtEx"))
            h.hwvirtex = hv->attr_bool("enabled", true);
    }
    if (const XmlNode* mem = hw.child("Memory")) h.memory_mb = mem->attr_int("RAMSize", 128);
    if (const XmlNode* boot = hw.child("Boot"))
        for (const XmlNode* o : boot->all("Order")) {
            long long p = o->attr_int("position", 0);
            if (p >= 1 && p <= 4) h.boot[p - 1] = boot_from_xml(o->attr("device"));
        }
    if (const XmlNode* bios = hw.child("BIOS")) {
        if (const XmlNode* a = bios->child("ACPI")) h.acpi = a->attr_bool("enabled", true);
        if (const XmlNode* a = bios->child("IOAPIC")) h.ioapic = a->attr_bool("enabled", true);
    }
    if (const XmlNode* rd = hw.child("RemoteDisplay")) {
        h.vrde = rd->attr_bool("enabled", false);
        h.vrde_auth = rd->attr("authType", "null");
        h.vrde_authlib = rd->attr("authLibrary");
        h.vrde_extpack = rd->attr("extPack");
        if (const XmlNode* props = rd->child("VRDEProperties"))
            for (const XmlNode* p : props->all("Property"))
                if (p->attr("name") == "TCP/Ports") h.vrde_ports = p->attr("value");
    }
    if (const XmlNode* usb = hw.child("USB")) h.usb = usb->attr_bool("enabled", false);
    if (const XmlNode* net = hw.child("Network"))
        if (const XmlNode* ad = net->child("Adapter")) {
            h.nic = ad->attr("mode", "nat");
            h.mac = ad->attr("MACAddress");
            h.cable = ad->attr_bool("cable", true);
            h.nic_type = ad->attr("type", "82540EM");
            h.nic_speed = ad->attr_int("speed", 0);
            h.nic_bwgroup = ad->attr("bandwidthGroup");
            if (const XmlNode* nat = ad->child("NAT")) {
                h.nat_dns_proxy = nat->attr_bool("dnsProxy", false);
                for (const XmlNode* f : nat->all("Forwarding")) {
                    NatRule r;
                    r.name = f->attr("name");
                    r.proto = f->attr("proto") == "0" ? "udp" : "tcp";
                    r.host_ip = f->attr("hostip");
                    r.host_port = static_cast<int>(f->attr_int("hostport", 0));
                    r.guest_ip = f->attr("guestip");
                    r.guest_port = static_cast<int>(f->attr_int("guestport", 0));
                    h.nat_rules.push_back(r);
                }
            }
            if (const XmlNode* br = ad->child("BridgedInterface"))
                h.bridge_adapter = br->attr("name");
        }
    if (const XmlNode* uart = hw.child("UART"))
        for (const XmlNode* p : uart->all("Port")) {
            long long s = p->attr_int("slot", -1);
            if (s == 0 || s == 1) h.uart[s] = p->attr_bool("enabled", false);
        }
    if (const XmlNode* lpt = hw.child("LPT"))
        for (const XmlNode* p : lpt->all("Port")) {
            long long s = p->attr_int("slot", -1);
            if (s == 0 || s == 1) h.lpt[s] = p->attr_bool("enabled", false);
        }
    if (const XmlNode* a = hw.child("AudioAdapter")) h.audio = a->attr("driver", "default");
    if (const XmlNode* c = hw.child("Clipboard")) h.clipboard = c->attr("mode", "disabled");
    if (const XmlNode* d = hw.child("DragAndDrop")) h.draganddrop = d->attr("mode", "disabled");
    if (const XmlNode* sf = hw.child("SharedFolders"))
        for (const XmlNode* s : sf->all("SharedFolder"))
            h.shared.push_back({s->attr("name"), s->attr("hostPath"),
                                s->attr_bool("writable", true), s->attr_bool("autoMount", false)});
    if (const XmlNode* io = hw.child("IO"))
        if (const XmlNode* bw = io->child("BandwidthGroups"))
            for (const XmlNode* g : bw->all("BandwidthGroup"))
                h.bwgroups.push_back(
                    {g->attr("name"), g->attr("type"), g->attr_int("maxBytesPerSec", 0)});
    if (const XmlNode* sc = hw.child("StorageControllers"))
        for (const XmlNode* n : sc->all("StorageController")) {
            Controller c;
            c.name = n->attr("name");
            c.bus = n->attr("bus");
            c.model = n->attr("type");
            c.ports = static_cast<int>(n->attr_int("PortCount", 1));
            c.host_io_cache = n->attr_bool("useHostIOCache", true);
            c.bootable = n->attr_bool("Bootable", true);
            for (const XmlNode* d : n->all("AttachedDevice")) {
                Attachment a;
                std::string t = d->attr("type");
                a.type = t == "HardDisk" ? "hdd" : t == "Floppy" ? "fdd" : "dvddrive";
                a.port = static_cast<int>(d->attr_int("port", 0));
                a.device = static_cast<int>(d->attr_int("device", 0));
                if (const XmlNode* img = d->child("Image")) a.medium = bare_uuid(img->attr("uuid"));
                c.attachments.push_back(a);
            }
            h.controllers.push_back(c);
        }
}

void snapshot_to_xml(const Snapshot& s, XmlNode& n) {
    n.set("uuid", "{" + s.uuid + "}")
        .set("name", s.name)
        .set("timeStamp", iso_time(s.time_ms, true))
        .set_bool("online", s.online);
    if (!s.description.empty()) n.add("Description").text = s.description;
    hw_to_xml(s.hw, n.add("Hardware"));
    if (!s.children.empty()) {
        XmlNode& kids = n.add("Snapshots");
        for (const auto& c : s.children) snapshot_to_xml(c, kids.add("Snapshot"));
    }
}

int64_t parse_iso_ms(const std::string& s) {
    struct tm tm {};
    int ms = 0;
    if (sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) < 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

void snapshot_from_xml(const XmlNode& n, Snapshot& s) {
    s.uuid = bare_uuid(n.attr("uuid"));
    s.name = n.attr("name");
    s.time_ms = parse_iso_ms(n.attr("timeStamp"));
    s.online = n.attr_bool("online", false);
    if (const XmlNode* d = n.child("Description")) s.description = d->text;
    if (const XmlNode* hw = n.child("Hardware")) hw_from_xml(*hw, s.hw);
    if (const XmlNode* kids = n.child("Snapshots"))
        for (const XmlNode* c : kids->all("Snapshot")) {
            s.children.emplace_back();
            snapshot_from_xml(*c, s.children.back());
        }
}

void media_to_xml(const std::vector<Medium>& media, XmlNode& reg) {
    reg.add("HardDisks");
    reg.add("DVDImages");
    reg.add("FloppyImages");
    // Indexes, not references: adding children moves the siblings.
    for (const auto& m : media) {
        XmlNode& group = reg.children[reg.children.size() - (m.kind == "hdd"   ? 3
                                                             : m.kind == "dvd" ? 2
                                                                               : 1)];
        XmlNode& n = group.add(m.kind == "hdd" ? "HardDisk" : "Image");
        n.set("uuid", "{" + m.uuid + "}").set("location", m.location).set("format", m.format);
    }
}

void media_from_xml(const XmlNode& reg, std::vector<Medium>& media) {
    const char* groups[][2] = {
        {"HardDisks", "hdd"}, {"DVDImages", "dvd"}, {"FloppyImages", "floppy"}};
    for (auto& g : groups)
        if (const XmlNode* n = reg.child(g[0]))
            for (const auto& c : n->children)
                media.push_back(
                    {bare_uuid(c.attr("uuid")), c.attr("location"), g[1], c.attr("format", "RAW")});
}

const char* kBanner =
    "\n** DO NOT EDIT THIS FILE.\n** If you make changes to this file while any VirtualBox related "
    "application\n"
    "** is running, your changes will be overwritten later, without taking effect.\n"
    "** Use VBoxManage or the VirtualBox Manager GUI to make changes.\n";

std::string with_banner(const XmlNode& root) {
    std::string x = xml_write(root);
    size_t p = x.find('\n');
    return x.substr(0, p + 1) + "<!--" + kBanner + "-->\n" + x.substr(p + 1);
}

}  // namespace

// ---------------------------------------------------------------- store

Store::Store(std::string home) : home_(std::move(home)) {
    char buf[4096];
    cwd = getcwd(buf, sizeof buf) ? buf : "/";
}

Store::~Store() { unlock(); }

void Store::lock() {
    if (lock_fd_ >= 0) return;
    make_dirs(home_);
    std::string path = home_ + "/standin-lock";
    lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        VBoxError e;
        e.stderr_text =
            error_lines("Failed to create the VirtualBox object!") +
            error_lines(
                "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not "
                "available)") +
            error_lines(
                "Most likely, the VirtualBox COM server is not running or failed to start.");
        throw e;
    }
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void Store::unlock() {
    if (lock_fd_ < 0) return;
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
    lock_fd_ = -1;
}

bool Store::load_machine_file(const std::string& path, Machine& m) {
    std::string text;
    if (!read_file(path, text)) return false;
    auto root = xml_parse(text);
    if (!root || root->name != "VirtualBox") return false;
    const XmlNode* mn = root->child("Machine");
    if (!mn) return false;
    m = Machine{};
    m.settings_file = path;
    m.uuid = bare_uuid(mn->attr("uuid"));
    m.name = mn->attr("name");
    m.groups = mn->attr("groups", "/");
    m.state = mn->attr("state", "poweroff");
    m.state_change_ms = parse_iso_ms(mn->attr("lastStateChange"));
    m.restored = mn->attr("resumeFrom");
    m.state_file = mn->attr("stateFile");
    m.current_snapshot = bare_uuid(mn->attr("currentSnapshot"));
    if (const XmlNode* d = mn->child("Description")) m.description = d->text;
    if (const XmlNode* r = mn->child("MediaRegistry")) media_from_xml(*r, m.media);
    if (const XmlNode* hw = mn->child("Hardware")) hw_from_xml(*hw, m.hw);
    for (const XmlNode* s : mn->all("Snapshot")) {
        m.snapshots.emplace_back();
        snapshot_from_xml(*s, m.snapshots.back());
    }
    return !m.uuid.empty();
}

void Store::write_machine(Machine& m) {
    XmlNode root;
    root.name = "VirtualBox";
    root.set("xmlns", "http://www.virtualbox.org/").set("version", "1.19-linux");
    XmlNode& mn = root.add("Machine");
    mn.set("uuid", "{" + m.uuid + "}")
        .set("name", m.name)
        .set("OSType", m.hw.os_type)
        .set("groups", m.groups)
        .set("snapshotFolder", "Snapshots")
        .set("lastStateChange", iso_time(m.state_change_ms, true));
    // Only settled states are stored; a live VM's state lives in its run record.
    mn.set("state", m.active() ? std::string("running") : m.state);
    if (!m.restored.empty()) mn.set("resumeFrom", m.restored);
    if (!m.state_file.empty()) mn.set("stateFile", m.state_file);
    if (!m.current_snapshot.empty()) mn.set("currentSnapshot", "{" + m.current_snapshot + "}");
    if (!m.description.empty()) mn.add("Description").text = m.description;
    // The media the machine uses travel with it, so a re-registered settings file finds them.
    std::vector<Medium> used;
    for (const auto& u : m.attached_media()) {
        if (std::any_of(used.begin(), used.end(), [&u](const Medium& x) { return x.uuid == u; }))
            continue;
        if (Medium* md = medium_by_uuid(u))
            used.push_back(*md);
        else
            for (const auto& own : m.media)
                if (own.uuid == u) used.push_back(own);
    }
    m.media = used;
    media_to_xml(used, mn.add("MediaRegistry"));
    hw_to_xml(m.hw, mn.add("Hardware"));
    for (const auto& s : m.snapshots) snapshot_to_xml(s, mn.add("Snapshot"));
    make_dirs(m.folder());
    std::string old;
    if (read_file(m.settings_file, old)) write_file_atomic(m.settings_file + "-prev", old);
    if (!write_file_atomic(m.settings_file, with_banner(root)))
        fail_api("Could not save the settings file '" + m.settings_file + "'", "VBOX_E_FILE_ERROR",
                 "MachineWrap", "IMachine", "SaveSettings()", "VBoxManageMisc.cpp");
    m.dirty = false;
}

// Writes a state change found while loading at once, whatever the current command goes on to
// do; a settings file that cannot be written does not stop other commands.
void Store::settle(Machine& m) {
    try {
        write_machine(m);
    } catch (const VBoxError&) {
        m.dirty = true;
    }
}

void Store::refresh_live(Machine& m) {
    RunInfo r;
    std::string path = run_file(m);
    if (!load_runinfo(path, r)) {
        if (m.active()) {
            // The VM process vanished without a word.
            m.state = "aborted";
            m.state_change_ms = now_ms();
            settle(m);
        }
        return;
    }
    bool alive = vm_process_alive(r);
    bool final_state = r.state == "poweroff" || r.state == "saved" || r.state == "aborted";
    if (alive && final_state) {
        // It announced its end and is on its way out: settle only once it is gone, so that
        // nothing runs for a machine that already reads as stopped.
        int64_t deadline = mono_us() + 2000 * 1000;
        while (vm_process_alive(r) && mono_us() < deadline) {
            struct timespec ts {
                0, 5 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
        if (vm_process_alive(r)) kill(r.vm_pid, SIGKILL);
        alive = false;
    }
    if (alive) {
        m.state = r.state;
        m.state_change_ms = r.state_change_ms;
        m.vm_pid = r.vm_pid;
        m.vm_socket = r.socket;
        m.vrde_port_live = r.vrde_port;
        m.hw.cable = r.cable;
        return;
    }
    m.state = final_state ? r.state : "aborted";
    m.state_change_ms = final_state ? r.state_change_ms : now_ms();
    if (!final_state) {
        // A VM process that died unannounced leaves its guest behind: its process group, and
        // whatever left the group, found by the machine it was started for.
        if (r.guest_pgid > 0) kill(-r.guest_pgid, SIGKILL);
        for (int i = 0; i < 50; ++i) {
            std::vector<int> left = pids_with_env("VBOX_GUEST_UUID=" + m.uuid);
            if (left.empty()) break;
            for (int pid : left) kill(pid, SIGKILL);
            struct timespec ts {
                0, 2 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
    }
    if (m.state == "saved") {
        m.restored = "saved";
        m.state_file = m.own_state_file();
        make_dirs(m.snapshot_folder());
        write_file_atomic(m.state_file, saved_state_text(m.name, r.clock_us));
    }
    settle(m);
    unlink(path.c_str());
    std::string net = run_dir() + "/" + m.uuid + ".net";
    unlink(net.c_str());
    svc_log_line("Machine '" + m.name + "' {" + m.uuid + "}: VM process ended, state " + m.state);
}

void Store::load() {
    std::string text;
    reg = Registry{};
    machines.clear();
    if (read_file(home_ + "/VirtualBox.xml", text)) {
        auto root = xml_parse(text);
        if (!root || root->name != "VirtualBox") {
            // As the service that cannot start on a broken registry; and nothing is written
            // over it, so no machine is lost.
            VBoxError e;
            e.stderr_text =
                error_lines("Failed to create the VirtualBox object!") +
                error_lines(
                    "Error in '" + home_ +
                    "/VirtualBox.xml' -- the file is not a valid VirtualBox settings file") +
                error_lines(
                    "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not "
                    "available)") +
                error_lines(
                    "Most likely, the VirtualBox COM server is not running or failed to start.");
            throw e;
        }
        if (const XmlNode* g = root->child("Global")) {
            reg.svc_start_ms = g->attr_int("serviceStarted", 0);
            if (const XmlNode* mr = g->child("MachineRegistry"))
                for (const XmlNode* e : mr->all("MachineEntry"))
                    reg.machines.emplace_back(bare_uuid(e->attr("uuid")), e->attr("src"));
            if (const XmlNode* md = g->child("MediaRegistry")) media_from_xml(*md, reg.media);
            if (const XmlNode* ids = g->child("ImageIdentities"))
                for (const XmlNode* f : ids->all("Image"))
                    reg.file_ids.push_back(
                        {f->attr("location"), bare_uuid(f->attr("uuid")),
                         static_cast<unsigned long long>(f->attr_int("dev", 0)),
                         static_cast<unsigned long long>(f->attr_int("inode", 0))});
        }
    }
    if (reg.svc_start_ms == 0 || !path_exists(svc_log())) {
        reg.svc_start_ms = now_ms();
        registry_dirty_ = true;
        svc_log_line(
            "VirtualBox XPCOM Server 7.0.14 r161095 linux.amd64 (Jan 15 2024 15:29:29) release "
            "log");
        svc_log_line("Log opened " + iso_time(reg.svc_start_ms, true));
        svc_log_line("Build Type: release");
        svc_log_line("OS Product: Linux");
        svc_log_line("Home directory: '" + home_ + "'");
        svc_log_line("Process ID: " + std::to_string(getpid()));
    }
    for (const auto& [uuid, src] : reg.machines) {
        Machine m;
        if (!load_machine_file(src, m)) {
            m = Machine{};
            m.uuid = uuid;
            m.settings_file = src;
            m.accessible = false;
            m.name = "<inaccessible>";
        }
        m.uuid = uuid;
        machines.push_back(std::move(m));
    }
    for (auto& m : machines)
        if (m.accessible) refresh_live(m);
}

void Store::save() {
    for (auto& m : machines)
        if (m.dirty && m.accessible) write_machine(m);
    if (!registry_dirty_) return;
    XmlNode root;
    root.name = "VirtualBox";
    root.set("xmlns", "http://www.virtualbox.org/").set("version", "1.12-linux");
    XmlNode& g = root.add("Global");
    g.set("serviceStarted", reg.svc_start_ms);
    XmlNode& mr = g.add("MachineRegistry");
    for (const auto& [uuid, src] : reg.machines)
        mr.add("MachineEntry").set("uuid", "{" + uuid + "}").set("src", src);
    media_to_xml(reg.media, g.add("MediaRegistry"));
    XmlNode& ids = g.add("ImageIdentities");
    for (const auto& f : reg.file_ids)
        ids.add("Image")
            .set("location", f.location)
            .set("uuid", "{" + f.uuid + "}")
            .set("dev", static_cast<long long>(f.dev))
            .set("inode", static_cast<long long>(f.ino));
    g.add("SystemProperties")
        .set("defaultMachineFolder", default_machine_folder())
        .set("LogHistoryCount", 3);
    make_dirs(home_);
    std::string path = home_ + "/VirtualBox.xml";
    std::string old;
    if (read_file(path, old)) write_file_atomic(path + "-prev", old);
    write_file_atomic(path, with_banner(root));
    registry_dirty_ = false;
}

void Store::svc_log_line(const std::string& text) {
    int64_t start = reg.svc_start_ms ? reg.svc_start_ms : now_ms();
    append_file(svc_log(), elapsed_stamp((now_ms() - start) * 1000 + getpid() % 1000) +
                               " main     " + text + "\n");
}

Machine* Store::find(const std::string& ref) {
    if (looks_like_uuid(ref)) return by_uuid(bare_uuid(ref));
    for (auto& m : machines)
        if (m.accessible && m.name == ref) return &m;
    return nullptr;
}

Machine* Store::by_uuid(const std::string& uuid) {
    for (auto& m : machines)
        if (m.uuid == uuid) return &m;
    return nullptr;
}

Machine& Store::need(const std::string& ref, const char* file) {
    Machine* m = find(ref);
    if (m && m->accessible) return *m;
    if (looks_like_uuid(ref))
        fail_api("Could not find a registered machine with UUID {" + bare_uuid(ref) + "}",
                 "VBOX_E_OBJECT_NOT_FOUND", "VirtualBoxWrap", "IVirtualBox",
                 "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", file);
    fail_api("Could not find a registered machine named '" + ref + "'", "VBOX_E_OBJECT_NOT_FOUND",
             "VirtualBoxWrap", "IVirtualBox",
             "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", file);
}

Medium* Store::medium_by_uuid(const std::string& uuid) {
    for (auto& m : reg.media)
        if (m.uuid == uuid) return &m;
    return nullptr;
}

Medium* Store::medium(const std::string& ref, const std::string& kind) {
    if (looks_like_uuid(ref)) {
        Medium* m = medium_by_uuid(bare_uuid(ref));
        return (m && (kind.empty() || m->kind == kind)) ? m : nullptr;
    }
    std::string loc = absolute(ref, cwd);
    for (auto& m : reg.media)
        if (m.location == loc && (kind.empty() || m.kind == kind)) return &m;
    return nullptr;
}

Medium& Store::open_medium(const std::string& ref, const std::string& kind, const char* file) {
    if (Medium* m = medium(ref, kind)) return *m;
    const char* what = kind == "hdd"   ? "hard disk"
                       : kind == "dvd" ? "CD/DVD image"
                                       : "floppy image";
    if (looks_like_uuid(ref))
        fail_api(
            std::string("Could not find an open ") + what + " with UUID {" + bare_uuid(ref) + "}",
            "VBOX_E_OBJECT_NOT_FOUND", "VirtualBoxWrap", "IVirtualBox",
            "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
            "fForceNewUuidOnOpen, "
            "pMedium.asOutParam())",
            file);
    std::string loc = absolute(ref, cwd);
    if (!path_exists(loc) || is_dir(loc))
        fail_api("Could not find file for the medium '" + loc + "' (VERR_FILE_NOT_FOUND)",
                 "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium",
                 "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                 "fForceNewUuidOnOpen, "
                 "pMedium.asOutParam())",
                 file);
    for (const auto& m : reg.media)
        if (m.location == loc)
            fail_api(std::string("Cannot open the medium '") + loc + "' as a " + what +
                         ": it is already registered as " +
                         (m.kind == "hdd"   ? "a hard disk"
                          : m.kind == "dvd" ? "a CD/DVD image"
                                            : "a floppy image"),
                     "VBOX_E_OBJECT_IN_USE", "VirtualBoxWrap", "IVirtualBox", "OpenMedium(...)",
                     file);
    std::string uuid = file_uuid(loc);
    if (uuid.empty()) {
        uuid = new_uuid();
        set_file_uuid(loc, uuid);
    }
    if (Medium* other = medium_by_uuid(uuid))
        fail_api(std::string("Cannot register the ") + what + " '" + loc + "' {" + uuid +
                     "} because a " + what + " '" + other->location + "' with UUID {" + uuid +
                     "} already exists",
                 "NS_ERROR_INVALID_ARG", "VirtualBoxWrap", "IVirtualBox", "OpenMedium(...)", file);
    reg.media.push_back({uuid, loc, kind, format_of(loc)});
    registry_dirty_ = true;
    return reg.media.back();
}

std::string Store::file_uuid(const std::string& location) {
    struct stat st {};
    if (stat(location.c_str(), &st) != 0) return "";
    for (const auto& f : reg.file_ids)
        if (f.location == location && f.dev == st.st_dev && f.ino == st.st_ino) return f.uuid;
    return "";
}

void Store::set_file_uuid(const std::string& location, const std::string& uuid) {
    struct stat st {};
    if (stat(location.c_str(), &st) != 0) return;
    reg.file_ids.erase(
        std::remove_if(reg.file_ids.begin(), reg.file_ids.end(),
                       [&location](const FileId& f) { return f.location == location; }),
        reg.file_ids.end());
    reg.file_ids.push_back({location, uuid, static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino)});
    registry_dirty_ = true;
}

void Store::forget_medium(const std::string& uuid) {
    reg.media.erase(std::remove_if(reg.media.begin(), reg.media.end(),
                                   [&uuid](const Medium& m) { return m.uuid == uuid; }),
                    reg.media.end());
    registry_dirty_ = true;
}

std::vector<std::string> Store::users_of(const std::string& uuid) {
    std::vector<std::string> out;
    for (const auto& m : machines) {
        if (!m.accessible) continue;
        std::vector<std::string> media = m.attached_media();
        if (std::find(media.begin(), media.end(), uuid) != media.end()) out.push_back(m.uuid);
    }
    return out;
}

void Store::add_machine(Machine m) {
    reg.machines.emplace_back(m.uuid, m.settings_file);
    registry_dirty_ = true;
    m.dirty = true;
    machines.push_back(std::move(m));
}

void Store::remove_machine(const std::string& uuid) {
    reg.machines.erase(std::remove_if(reg.machines.begin(), reg.machines.end(),
                                      [&uuid](const auto& e) { return e.first == uuid; }),
                       reg.machines.end());
    machines.erase(std::remove_if(machines.begin(), machines.end(),
                                  [&uuid](const Machine& m) { return m.uuid == uuid; }),
                   machines.end());
    registry_dirty_ = true;
}

}  // namespace vbsi
