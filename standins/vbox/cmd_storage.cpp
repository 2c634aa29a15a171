// storagectl, storageattach, showmediuminfo/showhdinfo, closemedium.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "cmd.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

namespace {

// Carries out the storage subcommands against the shared state held in c.st: adding and changing
// controllers, filling and clearing device slots, and reporting on, creating and closing media.
// Each command parses its arguments first, then looks up the machine or medium, checks the
// request, and changes state near the end. Attachments refer to a medium by its UUID, so the
// in-use checks and the usage report work by comparing UUIDs or asking the state for a UUID's
// users. The error paths rely on the fail_ helpers not returning, since the code after them uses
// the pointer or value just checked. Commands that alter a machine set its dirty flag after the
// change.
const char* kCtlFile = "VBoxManageStorageController.cpp";

// Maps the stored state name to the spelling used in error messages; a state with no entry here is
// passed through unchanged.
std::string state_word(const std::string& s) {
    if (s == "running") return "Running";
    if (s == "paused") return "Paused";
    if (s == "saved") return "Saved";
    return s;
}

// Stops a command that would change hardware while the machine is active or saved. The caller
// passes the API call text and source file so that the error names the operation that was refused.
// Call it before touching controllers or attachments.
void require_mutable(Machine& m, const std::string& call, const char* file) {
    if (m.active() || m.state == "saved")
        fail_api("The machine is not mutable (state is " + state_word(m.state) + ")",
                 "VBOX_E_INVALID_VM_STATE", "MachineWrap", "IMachine", call, file);
}

// Translates the --type vocabulary (hdd, dvddrive, fdd) into the medium kinds used by the registry
// (hdd, dvd, floppy). Anything that is not hdd or dvddrive comes out as floppy, so the type has to
// be validated beforehand.
std::string kind_of_type(const std::string& type) {
    return type == "hdd" ? "hdd" : type == "dvddrive" ? "dvd" : "floppy";
}

}  // namespace

// Adds, changes or removes one controller. Adding and changing share the same tail: ctl points
// either at a new local object or at the machine's own entry, and the options are applied to a
// copy that is stored at the end. With --remove, the other settings are parsed but have no effect.
void cmd_storagectl(Cmd& c) {
    if (c.args.empty()) fail_syntax("Not enough parameters");
    std::string name, add, model, rename;
    // -1 marks an option that was not given, so an existing controller keeps its setting unless
    // the command line names it. The two switches become 0 or 1 once parsed.
    long long ports = -1;
    int hostio = -1, bootable = -1;
    bool remove = false;
    // Option parsing starts at index 1 because args[0] is the machine.
    Opts o(c.args, 1);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--name")
            name = o.value();
        else if (opt == "--add")
            add = o.value();
        else if (opt == "--controller")
            model = o.value();
        else if (opt == "--portcount") {
            std::string v = o.value();
            if (!parse_int(v, ports)) fail_syntax("Invalid --portcount argument '" + v + "'");
        } else if (opt == "--hostiocache" || opt == "--bootable") {
            std::string v = o.value();
            bool b = false;
            // The conditional below picks which of the two variables to assign, so both switches
            // share one parser.
            if (!parse_onoff(v, b)) fail_syntax("Invalid " + opt + " argument '" + v + "'");
            (opt == "--hostiocache" ? hostio : bootable) = b ? 1 : 0;
        } else if (opt == "--rename")
            rename = o.value();
        else if (opt == "--remove")
            remove = true;
        else
            unknown_option(opt);
    }
    if (name.empty()) fail_syntax("Storage controller name not specified");
    Machine& m = c.st.need(c.args[0], kCtlFile);
    require_unlocked(c, m, kCtlFile);
    Controller* ctl = m.controller(name);
    // Removal is handled before --add and returns, so the rest of the function deals with a
    // controller that will exist afterwards.
    if (remove) {
        if (!ctl)
            fail_api("Could not find a storage controller named '" + name + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                     "RemoveStorageController(Bstr(pszCtl).raw())", kCtlFile);
        require_mutable(m, "RemoveStorageController(Bstr(pszCtl).raw())", kCtlFile);
        // ctl points into the controllers vector, so subtracting data() gives its index: a pointer
        // to the third element yields 2. The controller's attachments are stored inside it and go
        // with it.
        m.hw.controllers.erase(m.hw.controllers.begin() + (ctl - m.hw.controllers.data()));
        m.dirty = true;
        return;
    }
    Controller fresh;
    if (!add.empty()) {
        // A duplicate name is refused before the bus is looked at, since later lookups find a
        // controller by name.
        if (ctl)
            fail_api("Storage controller named '" + name + "' already exists",
                     "VBOX_E_OBJECT_IN_USE", "MachineWrap", "IMachine",
                     "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + add +
                         ", ctl.asOutParam())",
                     kCtlFile);
        // Fills in the bus, model and port count that go with the --add word, and reports false
        // for a word it does not know. Later options can override the model and the port count.
        if (!controller_defaults(add, fresh.bus, fresh.model, fresh.ports))
            fail_plain("Invalid --add argument '" + add + "'");
        require_mutable(m,
                        "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + fresh.bus +
                            ", ctl.asOutParam())",
                        kCtlFile);
        fresh.name = name;
        // Host I/O caching starts on for every bus except SATA, SAS and SCSI; an explicit
        // --hostiocache below overrides this.
        fresh.host_io_cache = fresh.bus != "SATA" && fresh.bus != "SAS" && fresh.bus != "SCSI";
        // Points ctl at the local object so the option handling below treats new and existing
        // controllers alike. The address also serves later as the sign that this is an addition.
        ctl = &fresh;
    } else if (!ctl) {
        fail_api("Could not find a storage controller named '" + name + "'",
                 "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                 "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", kCtlFile);
    } else {
        require_mutable(m, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())",
                        kCtlFile);
    }
    // Work on a copy: if a later check fails, the machine's controller is left as it was.
    Controller updated = *ctl;
    // The model is checked against the bus, so with --add this has to come after the defaults have
    // set the bus.
    if (!model.empty() && !model_for(model, updated.bus, updated.model))
        fail_plain("Invalid --type argument '" + model + "'");
    if (ports >= 0) {
        // Zero is a given value, not the -1 marker, so --portcount 0 reaches this check and is
        // rejected. The upper limit depends on the bus.
        if (ports < 1 || ports > max_ports(updated.bus))
            fail_api("Invalid port count: " + std::to_string(ports) + " (must be in range [1, " +
                         std::to_string(max_ports(updated.bus)) + "])",
                     "NS_ERROR_INVALID_ARG", "StorageControllerWrap", "IStorageController",
                     "COMSETTER(PortCount)(portcount)", kCtlFile);
        updated.ports = static_cast<int>(ports);
    }
    if (hostio >= 0) updated.host_io_cache = hostio == 1;
    if (bootable >= 0) updated.bootable = bootable == 1;
    if (!rename.empty()) updated.name = rename;
    // A new controller is appended here, after every check has passed; an existing one is
    // overwritten in place.
    if (ctl == &fresh)
        m.hw.controllers.push_back(updated);
    else
        *ctl = updated;
    m.dirty = true;
}

// Attaches a medium or empty drive to a port and device slot, replaces what is there, or detaches
// it. The new attachment is built completely, with its conflict checks, before the slot list is
// changed. The medium value selects the path: none detaches, emptydrive keeps a drive without a
// medium, additions is resolved to an ISO path, and anything else is a medium reference.
void cmd_storageattach(Cmd& c) {
    if (c.args.empty()) fail_syntax("Not enough parameters");
    std::string ctl_name, type, medium, mtype, setuuid;
    // Kept apart from the string because --setuuid with an empty value is a valid request, for a
    // generated UUID, and differs from leaving the option out.
    bool has_setuuid = false;
    long long port = -1, device = -1;
    Opts o(c.args, 1);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--storagectl")
            ctl_name = o.value();
        else if (opt == "--port" || opt == "--device") {
            std::string v = o.value();
            long long n = 0;
            // Negative numbers are refused here, which keeps -1 free to mean that the option was
            // not given.
            if (!parse_int(v, n) || n < 0) fail_syntax("Invalid " + opt + " argument '" + v + "'");
            (opt == "--port" ? port : device) = n;
        } else if (opt == "--type")
            type = o.value();
        else if (opt == "--medium")
            medium = o.value();
        else if (opt == "--mtype")
            mtype = o.value();
        else if (opt == "--setuuid") {
            setuuid = o.value();
            has_setuuid = true;
        } else if (opt == "--passthrough" || opt == "--tempeject" || opt == "--nonrotational" ||
                   opt == "--discard" || opt == "--hotpluggable") {
            // These switches are checked for a valid on or off value and then dropped; they are
            // not stored in the attachment.
            std::string v = o.value();
            bool b = false;
            if (!parse_onoff(v, b)) fail_syntax("Invalid " + opt + " argument '" + v + "'");
        } else if (opt == "--comment" || opt == "--setparentuuid")
            o.value();
        else if (opt == "--forceunmount") {
        } else
            unknown_option(opt);
    }
    if (ctl_name.empty()) fail_syntax("Storage controller name not specified");
    if (port < 0) fail_syntax("Port not specified");
    if (device < 0) fail_syntax("Device not specified");
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd")
        fail_syntax("Invalid --type argument '" + type + "'");
    if (has_setuuid && !setuuid.empty() && !looks_like_uuid(setuuid))
        fail_syntax("Invalid UUID '" + setuuid + "'");
    Machine& m = c.st.need(c.args[0], kCtlFile);
    require_mutable(
        m, "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)",
        kCtlFile);
    Controller* ctl = m.controller(ctl_name);
    if (!ctl)
        fail_api("Could not find a storage controller named '" + ctl_name + "'",
                 "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                 "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                 kCtlFile);
    // A SATA controller grows to reach the requested port, as long as the port lies below the bus
    // limit. With 1 port configured, attaching to port 3 raises the count to 4, and the range
    // check below then passes. Other buses keep their configured count.
    if (ctl->bus == "SATA" && port >= ctl->ports && port < max_ports("SATA"))
        ctl->ports = static_cast<int>(port) + 1;
    int devs = devices_per_port(ctl->bus);
    // Ports and devices count from zero, so a value equal to the count is already out of range.
    if (port >= ctl->ports || device >= devs)
        fail_api(
            "The port and/or device parameter are out of range [slot=" + std::to_string(port) +
                ", device=" + std::to_string(device) + "]",
            "NS_ERROR_INVALID_ARG", "MachineWrap", "IMachine",
            "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)",
            kCtlFile);
    // Finds the current occupant of the slot, if there is one. The iterator is used again at the
    // end to replace it, so nothing in between may add or remove attachments on this controller.
    auto slot =
        std::find_if(ctl->attachments.begin(), ctl->attachments.end(),
                     [&](const Attachment& a) { return a.port == port && a.device == device; });
    if (medium.empty()) fail_syntax("Medium not specified");
    // Detaching removes the whole slot entry, drive included, and needs no --type, so it is
    // settled before the type is worked out.
    if (medium == "none") {
        if (slot == ctl->attachments.end())
            fail_api("No storage device attached to device slot " + std::to_string(device) +
                         " on port " + std::to_string(port) + " of controller '" + ctl_name + "'",
                     "VBOX_E_OBJECT_NOT_FOUND", "MachineWrap", "IMachine",
                     "DetachDevice(Bstr(pszCtl).raw(), port, device)", kCtlFile);
        ctl->attachments.erase(slot);
        m.dirty = true;
        return;
    }
    // Without --type, an occupied slot keeps its device type, so swapping a disc needs no type. An
    // empty slot on a floppy bus can hold nothing but a floppy drive; on other buses the choice is
    // ambiguous and the type is required.
    if (type.empty()) {
        if (slot != ctl->attachments.end())
            type = slot->type;
        else if (ctl->bus == "Floppy")
            type = "fdd";
        else
            fail_syntax("Argument --type must be specified");
    }
    // Floppy drives and floppy buses must go together. The comparison fails both ways: fdd on SATA
    // gives true against false, and hdd on a floppy bus gives false against true.
    if ((type == "fdd") != (ctl->bus == "Floppy"))
        fail_api("Controller '" + ctl_name + "' does not support devices of type " +
                     std::string(type == "hdd"   ? "HardDisk"
                                 : type == "fdd" ? "Floppy"
                                                 : "DVD"),
                 "NS_ERROR_INVALID_ARG", "MachineWrap", "IMachine", "AttachDevice(...)", kCtlFile);
    Attachment a;
    a.port = static_cast<int>(port);
    a.device = static_cast<int>(device);
    a.type = type;
    if (medium == "emptydrive") {
        // A removable drive may be empty, leaving the attachment without a medium; a hard disk has
        // no such state.
        if (type == "hdd") fail_syntax("Invalid medium 'emptydrive' for a hard disk");
    } else {
        std::string ref = medium;
        if (medium == "additions") {
            ref = additions_iso(c);
            if (ref.empty())
                fail_api("Cannot find the Guest Additions ISO image", "VBOX_E_FILE_ERROR",
                         "SystemPropertiesWrap", "ISystemProperties",
                         "COMGETTER(DefaultAdditionsISO)(bstrIso.asOutParam())", kCtlFile);
        }
        std::string kind = kind_of_type(type);
        // Looked up before open_medium, so it records whether the medium was registered before
        // this command.
        bool known = c.st.medium(ref, kind) != nullptr;
        Medium& md = c.st.open_medium(ref, kind, kCtlFile);
        std::string uuid = md.uuid;
        // The slot being filled is left out of the comparison, so attaching the same medium again
        // where it already sits is accepted, while a second slot on this controller is refused.
        for (const auto& other : ctl->attachments)
            if (other.medium == uuid && !(other.port == port && other.device == device))
                fail_api("Medium '" + md.location + "' is already attached to this virtual machine",
                         "VBOX_E_OBJECT_IN_USE", "MachineWrap", "IMachine", "AttachDevice(...)",
                         kCtlFile);
        // The same rule across the machine's other controllers: a medium may occupy one slot per
        // machine, whatever its kind.
        for (auto& mc : m.hw.controllers)
            if (&mc != ctl)
                for (const auto& other : mc.attachments)
                    if (other.medium == uuid)
                        fail_api("Medium '" + md.location +
                                     "' is already attached to this virtual machine",
                                 "VBOX_E_OBJECT_IN_USE", "MachineWrap", "IMachine",
                                 "AttachDevice(...)", kCtlFile);
        // Hard disks are also exclusive between machines. DVD and floppy images skip this check
        // and can be attached to several machines at once. This machine's own UUID is ignored
        // because its slots were checked above.
        if (kind == "hdd") {
            for (const auto& u : c.st.users_of(uuid))
                if (u != m.uuid)
                    fail_api("Medium '" + md.location +
                                 "' is already attached to a different virtual machine",
                             "VBOX_E_OBJECT_IN_USE", "MachineWrap", "IMachine", "AttachDevice(...)",
                             kCtlFile);
        }
        if (has_setuuid) {
            // A forced new identity for the image, as "--setuuid" writes it into the header.
            if (known && !c.st.users_of(uuid).empty())
                fail_api("Cannot change the UUID of the medium '" + md.location +
                             "' while it is attached",
                         "VBOX_E_OBJECT_IN_USE", "MediumWrap", "IMedium",
                         "SetIds(true, Bstr(pszSetUuid).raw(), false, NULL)", kCtlFile);
            // An empty value asks for a generated UUID; a given one passes through bare_uuid
            // before it is compared and stored.
            std::string fresh = setuuid.empty() ? new_uuid() : bare_uuid(setuuid);
            // No two media may share a UUID, but giving a medium the one it already has is
            // allowed. This check precedes the three updates below, so a clash leaves the old
            // identity in place.
            if (Medium* clash = c.st.medium_by_uuid(fresh); clash && clash != &md)
                fail_api("Cannot register the hard disk '" + md.location + "' {" + fresh +
                             "} because a hard disk '" + clash->location + "' with UUID {" + fresh +
                             "} already exists",
                         "NS_ERROR_INVALID_ARG", "VirtualBoxWrap", "IVirtualBox", "SetIds(...)",
                         kCtlFile);
            md.uuid = fresh;
            c.st.set_file_uuid(md.location, fresh);
            c.st.registry_changed();
            // The attachment must carry the new UUID; the old one no longer names this medium.
            uuid = fresh;
        }
        a.medium = uuid;
    }
    if (slot != ctl->attachments.end())
        *slot = a;
    else
        ctl->attachments.push_back(a);
    m.dirty = true;
}

// Prints a report on one medium. The kind comes from a leading disk, dvd or floppy argument, then
// from kind_word if that is not empty, and otherwise is hdd. After the optional kind word, exactly
// one medium argument must remain.
void cmd_showmediuminfo(Cmd& c, const std::string& kind_word) {
    // A copy, because the kind word is erased from the front and c.args stays as given.
    std::vector<std::string> args = c.args;
    std::string kind = "hdd";
    if (!args.empty() && (args[0] == "disk" || args[0] == "dvd" || args[0] == "floppy")) {
        kind = args[0] == "disk" ? "hdd" : args[0];
        args.erase(args.begin());
    } else if (!kind_word.empty()) {
        kind = kind_word;
    }
    if (args.size() != 1) fail_syntax("Incorrect number of parameters");
    Medium& md = c.st.open_medium(args[0], kind, "VBoxManageDisk.cpp");
    std::string o;
    o += "UUID:           " + md.uuid + "\n";
    o += "Parent UUID:    base\n";
    // A missing backing file is reported as inaccessible rather than failing the command, and the
    // sizes below then start from 0 bytes.
    bool exists = path_exists(md.location);
    o += std::string("State:          ") + (exists ? "created" : "inaccessible") + "\n";
    if (!exists)
        o += "Access Error:   Could not open the medium '" + md.location +
             "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + md.location +
             "' (VERR_FILE_NOT_FOUND)\n";
    o += std::string("Type:           ") + (kind == "hdd" ? "normal (base)" : "readonly") + "\n";
    o += "Location:       " + md.location + "\n";
    o += "Storage format: " + md.format + "\n";
    o += "Format variant: dynamic default\n";
    long long sz = exists ? file_size(md.location) : 0;
    // Capacity is derived from the file's length, rounded up to whole megabytes and never shown
    // below 1, while the size on disk is rounded down. A file of 1572864 bytes shows 2 and 1; a
    // missing file shows 1 and 0.
    o += "Capacity:       " + std::to_string(std::max(1LL, (sz + 1048575) / 1048576)) + " MBytes\n";
    o += "Size on disk:   " + std::to_string(sz / 1048576) + " MBytes\n";
    o += "Encryption:     disabled\n";
    if (md.format == "VDI") o += "Property:       AllocationBlockSize=1048576\n";
    std::vector<std::string> users = c.st.users_of(md.uuid);
    for (size_t i = 0; i < users.size(); ++i) {
        // users_of gives machine UUIDs; one that does not resolve to a machine is skipped.
        Machine* u = c.st.by_uuid(users[i]);
        if (!u) continue;
        std::string snaps;
        // Visits a snapshot and then its children, collecting those whose saved hardware refers to
        // this medium. It is a std::function because a lambda held in an auto variable cannot name
        // itself to recurse.
        std::function<void(const Snapshot&)> walk = [&](const Snapshot& s) {
            for (const auto& ct : s.hw.controllers)
                for (const auto& a : ct.attachments)
                    if (a.medium == md.uuid) {
                        snaps += std::string(snaps.empty() ? "" : ", ") + s.name +
                                 " (UUID: " + s.uuid + ")";
                        // Leaves both loops at the first match, so a snapshot is listed once even
                        // if the medium appears in it twice. The jump still lands on the walk
                        // through the children, which have to be searched whether or not the
                        // parent matched.
                        goto next;
                    }
        next:
            for (const auto& k : s.children) walk(k);
        };
        for (const auto& s : u->snapshots) walk(s);
        o += std::string(i == 0 ? "In use by VMs:  " : "                ") + u->name +
             " (UUID: " + u->uuid + ")" + (snaps.empty() ? "" : " [" + snaps + "]") + "\n";
    }
    out(o);
}

// `createmedium disk --filename F --size MB [--format VDI]`: an image file of the
// stand-in's own (no header), registered as real VirtualBox registers a new one.
void cmd_createmedium(Cmd& c) {
    // The empty test comes first, so args[0] is not read when there are no arguments.
    if (c.args.empty() || (c.args[0] != "disk" && c.args[0] != "hdd"))
        fail_syntax("Invalid parameter '" + (c.args.empty() ? std::string() : c.args[0]) + "'");
    std::string file, format = "VDI";
    Opts o(c.args, 1);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--filename")
            file = o.value();
        else if (opt == "--size")
            o.value();
        else if (opt == "--format")
            format = o.value();
        else
            unknown_option(opt);
    }
    if (file.empty()) fail_syntax("Parameters --filename is required");
    // A relative file name is resolved against the working directory held in the state, so the
    // file check, the creation and the registration all use the same path.
    std::string loc = absolute(file, c.st.cwd);
    // An existing file is refused before anything is written, so creating a medium cannot replace
    // its contents.
    if (path_exists(loc))
        fail_api("Could not create the medium storage unit '" + loc +
                     "'.\nVBoxManage: error: VD: error VERR_ALREADY_EXISTS creating image file '" +
                     loc + "' (VERR_ALREADY_EXISTS)",
                 "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium", "CreateBaseStorage(...)",
                 "VBoxManageDisk.cpp");
    if (!write_file_atomic(loc, ""))
        fail_api("Could not create the medium storage unit '" + loc + "' (VERR_ACCESS_DENIED)",
                 "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium", "CreateBaseStorage(...)",
                 "VBoxManageDisk.cpp");
    // The file must exist before this step, which opens it as a hard disk and supplies the UUID
    // printed below. The requested format is then set on the entry as given, without a check
    // against known formats.
    Medium& md = c.st.open_medium(loc, "hdd", "VBoxManageDisk.cpp");
    md.format = format;
    progress();
    out("Medium created. UUID: " + md.uuid + "\n");
}

// Drops a medium from the registry and, with --delete, removes its file too. The order matters:
// the in-use check comes before the deletion, and the registry entry goes last, so a failed
// deletion leaves the medium registered.
void cmd_closemedium(Cmd& c) {
    std::vector<std::string> args;
    bool del = false;
    for (const auto& a : c.args) {
        // Both spellings are accepted, and the flag may stand before or after the medium. Any
        // other argument starting with a dash is rejected, so a file name of that form needs a
        // path in front, such as ./-disk.vdi.
        if (a == "--delete" || a == "-delete")
            del = true;
        else if (starts_with(a, "-"))
            unknown_option(a);
        else
            args.push_back(a);
    }
    std::string kind = "hdd";
    if (!args.empty() && (args[0] == "disk" || args[0] == "dvd" || args[0] == "floppy")) {
        // The command line says disk where the registry says hdd; dvd and floppy are the same in
        // both.
        kind = args[0] == "disk" ? "hdd" : args[0];
        args.erase(args.begin());
    }
    if (args.size() != 1) fail_syntax("Incorrect number of parameters");
    Medium* known = c.st.medium(args[0], kind);
    // Held by value, so the UUID and location used below do not depend on the registry entry that
    // forget_medium removes. An unregistered medium is opened first to obtain them.
    Medium md = known ? *known : c.st.open_medium(args[0], kind, "VBoxManageDisk.cpp");
    std::vector<std::string> users = c.st.users_of(md.uuid);
    if (!users.empty())
        fail_api("Medium '" + md.location + "' cannot be closed because it is still attached to " +
                     std::to_string(users.size()) + " virtual machines",
                 "VBOX_E_OBJECT_IN_USE", "MediumWrap", "IMedium", "Close()", "VBoxManageDisk.cpp");
    if (del) {
        // A failed unlink counts as an error if the file is still there. If it was already gone,
        // the goal is met and the medium can still be forgotten.
        if (unlink(md.location.c_str()) != 0 && path_exists(md.location))
            fail_api("Could not delete the medium storage unit '" + md.location +
                         "' (VERR_ACCESS_DENIED)",
                     "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium",
                     "DeleteStorage(pProgress.asOutParam())", "VBoxManageDisk.cpp");
        progress();
    }
    c.st.forget_medium(md.uuid);
}

}  // namespace vbsi
