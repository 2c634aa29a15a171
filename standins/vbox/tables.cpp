// Small tables of VirtualBox: storage buses and controller models, guest OS types,
// medium formats and MAC addresses.
#include <cctype>

#include "state.h"
#include "util.h"

namespace vbsi {

// Upper-cases the first six hex digits of a fresh new_uuid() and puts 080027, the prefix
// VirtualBox gives its network cards, in front. The result is 12 digits without separators: a UUID
// starting 1b9d6bcd gives 0800271B9D6B. Those six digits come from the first three bytes, so the
// fixed version and variant bits further on never reach the address.
std::string new_mac() {
    std::string u = new_uuid();
    std::string hex;
    for (char c : u)
        if (c != '-') hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "080027" + hex.substr(0, 6);
}

// Judges by the file name's extension alone, in any letter case, and never opens the file:
// "disk.VMDK" gives VMDK. An extension not listed, or none, counts as RAW.
std::string format_of(const std::string& path) {
    // Without a dot the substring starts at path.size(), which is still a legal start and yields
    // an empty string; one step further would throw.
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

// One storage bus. The add column is matched without regard to case by controller_defaults, while
// name is the exact key that bus_by_name and kModels use.
struct BusInfo {
    const char* add;
    const char* name;
    const char* model;
    // ports is the count a new controller starts with, max the upper limit, and devices how many
    // fit on one port. SAS starts with 8 ports and may have up to 255; IDE is fixed at 2 ports
    // with 2 devices each.
    int ports, max, devices;
};
// The model in each row also appears in kModels under the same bus. Keep both tables in step when
// adding a bus, or model_for will refuse the bus's own default model.
const BusInfo kBuses[] = {
    {"ide", "IDE", "PIIX4", 2, 2, 2},         {"sata", "SATA", "IntelAhci", 30, 30, 1},
    {"scsi", "SCSI", "LsiLogic", 16, 16, 1},  {"floppy", "Floppy", "I82078", 1, 1, 2},
    {"sas", "SAS", "LsiLogicSas", 8, 255, 1}, {"usb", "USB", "USB", 8, 8, 1},
    {"pcie", "PCIe", "NVMe", 1, 255, 1},      {"virtio", "VirtioSCSI", "VirtioSCSI", 1, 256, 1},
};
// Compares exactly, so "sata" finds nothing where "SATA" does. The pointer leads into the constant
// table: it stays valid for the whole run and must not be freed. An unknown name gives nullptr,
// which callers have to check.
const BusInfo* bus_by_name(const std::string& n) {
    for (const auto& b : kBuses)
        if (n == b.name) return &b;
    return nullptr;
}

// Maps a spelling given by the caller to the model's canonical name and to the one bus it works
// on. The bus text must equal a BusInfo name letter for letter.
struct ModelInfo {
    const char* given;
    const char* model;
    const char* bus;
};
// Apart from letter case, given and model differ only for virtio, which becomes VirtioSCSI;
// "virtioscsi" itself is not accepted.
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

// Pairs of id and description, searched from the top by id. Some ids exist only with the _64
// ending, so "Windows2012" is not found while "Windows2012_64" is.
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

// Looks up an id in any letter case and hands back the table's own spelling: "windows10_64" gives
// "Windows10_64" and "Windows 10 (64-bit)". Descriptions are not searched, and on false both
// outputs keep their old values.
bool find_os_type(const std::string& id, std::string& canonical, std::string& description) {
    for (const auto& t : kOsTypes)
        if (iequals(id, t.first)) {
            canonical = t.first;
            description = t.second;
            return true;
        }
    return false;
}

// Turns the bus keyword into the values for a new controller: "SATA" or "sata" gives SATA,
// IntelAhci and 30 ports. The bus_name set here is the exact spelling that max_ports,
// devices_per_port and model_for expect. An unknown keyword returns false and leaves the outputs
// alone.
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

// Needs the canonical bus name; an unknown one falls back to a limit of 1 instead of failing.
int max_ports(const std::string& bus_name) {
    const BusInfo* b = bus_by_name(bus_name);
    return b ? b->max : 1;
}

// Gives 2 for IDE and Floppy and 1 for the other buses, unknown names included.
int devices_per_port(const std::string& bus_name) {
    const BusInfo* b = bus_by_name(bus_name);
    return b ? b->devices : 1;
}

// Accepts a model only on its own bus: "LSILOGIC" with "SCSI" gives LsiLogic, but with "SAS" it
// returns false. model is written only on success.
bool model_for(const std::string& given, const std::string& bus_name, std::string& model) {
    for (const auto& m : kModels)
        if (iequals(given, m.given)) {
            // Stopping here is enough because each given name has one row; a model listed under
            // two buses would need the search to go on.
            if (bus_name != m.bus) return false;
            model = m.model;
            return true;
        }
    return false;
}

}  // namespace vbsi
