// createvm, registervm, unregistervm, modifyvm, discardstate.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cmd.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

namespace {

// Handles the commands that create, register and unregister a machine, and the one that drops its
// saved state. The handlers check their arguments first, then change the machine store in c.st and
// the files on disk. A new machine is built in a local Machine and handed to the store, while need
// gives a reference into the store for one that exists. Errors go through the fail_ functions, and
// the code relies on these not returning. purge_name makes a machine name usable as a folder and
// file name: a/b becomes a_b.
std::string purge_name(const std::string& n) {
    std::string o = n;
    for (char& ch : o)
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || ch == '"' ||
            ch == '<' || ch == '>' || ch == '|')
            ch = '_';
    return o;
}

// A link is removed, never followed: nothing outside the machine's folder goes.
void remove_tree_files(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened, for instance because it does not exist, is passed over
    // silently, so callers need not test for it.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // These two entries stand for the folder itself and its parent; following them would
        // recurse without end and climb out of the tree.
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st {};
        // lstat describes the link itself where stat would describe its target, so a link to a
        // folder takes the unlink branch below.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            remove_tree_files(p);
            // rmdir needs an empty folder, so the recursion comes first. The top folder itself is
            // left for the caller to remove.
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    closedir(d);
}

}  // namespace

// Stores the machine as the last step, so a refused option, OS type, UUID or path is reported
// before anything is written.
void cmd_createvm(Cmd& c) {
    std::string name, basefolder, ostype = "Other", uuid, groups;
    bool reg = false;
    Opts o(c.args, 0);
    while (!o.done()) {
        std::string opt = o.next();
        if (opt == "--name" || opt == "-name")
            name = o.value();
        else if (opt == "--basefolder" || opt == "-basefolder")
            basefolder = o.value();
        else if (opt == "--ostype" || opt == "-ostype")
            ostype = o.value();
        else if (opt == "--register" || opt == "-register")
            reg = true;
        else if (opt == "--uuid" || opt == "-uuid")
            uuid = o.value();
        else if (opt == "--groups")
            groups = o.value();
        else if (opt == "--default") {
        } else
            unknown_option(opt);
    }
    if (name.empty()) fail_syntax("Parameter --name is required");
    std::string canon, desc;
    // find_os_type fills canon, and that spelling, not the user's, ends up in m.hw.os_type.
    if (!find_os_type(ostype, canon, desc))
        fail_api(
            "Guest OS type '" + ostype + "' is invalid", "NS_ERROR_INVALID_ARG", "VirtualBoxWrap",
            "IVirtualBox",
            "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
            "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())");
    if (!uuid.empty() && !looks_like_uuid(uuid)) fail_syntax("Invalid UUID format " + uuid);
    std::string base =
        basefolder.empty() ? c.st.default_machine_folder() : absolute(basefolder, c.st.home());
    std::string group_dir;
    if (!groups.empty()) {
        // With several groups the first decides the folder, while m.groups keeps the whole list.
        // "/a,/b" gives base/a/name/name.vbox; the root group "/" adds no folder level.
        std::string g = split(groups, ',')[0];
        if (g != "/") group_dir = g;
    }
    std::string pn = purge_name(name);
    std::string file = absolute(base + group_dir + "/" + pn + "/" + pn + ".vbox", "/");
    // Different names can meet here, since purge_name maps both a:b and a?b to a_b. The second one
    // is refused instead of overwriting the first one's settings.
    if (path_exists(file))
        fail_api(
            "Machine settings file '" + file + "' already exists", "VBOX_E_FILE_ERROR",
            "VirtualBoxWrap", "IVirtualBox",
            "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
            "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())");
    Machine m;
    // Messages add their own braces around m.uuid, so a UUID given by the user goes through
    // bare_uuid first.
    m.uuid = uuid.empty() ? new_uuid() : bare_uuid(uuid);
    m.name = name;
    m.settings_file = file;
    m.groups = groups.empty() ? "/" : groups;
    m.hw.os_type = canon;
    m.hw.mac = new_mac();
    m.state_change_ms = now_ms();
    if (reg && c.st.by_uuid(m.uuid))
        fail_api("Registered machine with UUID {" + m.uuid + "} ('" +
                     c.st.by_uuid(m.uuid)->settings_file + "') already exists",
                 "NS_ERROR_INVALID_ARG", "VirtualBoxWrap", "IVirtualBox",
                 "RegisterMachine(machine)");
    if (reg) {
        c.st.add_machine(m);
        c.st.svc_log_line("Registered machine '" + name + "' {" + m.uuid + "}");
    } else {
        c.st.write_machine(m);
    }
    out("Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
        ".\nUUID: " + m.uuid + "\nSettings file: '" + file + "'\n");
}

// Checks the loaded machine and its media against the store, then adds the media, and the machine
// last.
void cmd_registervm(Cmd& c) {
    if (c.args.empty()) fail_syntax("Incorrect number of parameters");
    std::string path = absolute(c.args[0], c.st.home());
    for (size_t i = 1; i < c.args.size(); ++i)
        if (c.args[i] != "--password") unknown_option(c.args[i]);
    Machine m;
    // Tested apart from the load so that a missing file and a malformed one give different errors.
    if (!path_exists(path))
        fail_api("Runtime error opening '" + path + "' for reading: -102 (File not found.).",
                 "VBOX_E_FILE_ERROR", "MachineWrap", "IMachine",
                 "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    if (!c.st.load_machine_file(path, m))
        fail_api(
            "Error in " + path + " -- the settings file is not a valid VirtualBox machine file",
            "VBOX_E_XML_ERROR", "MachineWrap", "IMachine",
            "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    if (Machine* other = c.st.by_uuid(m.uuid))
        fail_api("Registered machine with UUID {" + m.uuid + "} ('" + other->settings_file +
                     "') already exists",
                 "NS_ERROR_INVALID_ARG", "VirtualBoxWrap", "IVirtualBox",
                 "RegisterMachine(machine)");
    // The machine's own media registry comes back with it.
    for (const auto& md : m.media) {
        // same is null for a UUID the registry does not know. A known UUID is fine at the same
        // location, so machines can share a medium, but not at another one.
        Medium* same = c.st.medium_by_uuid(md.uuid);
        if (same && same->location != md.location)
            fail_api("Cannot register the hard disk '" + md.location + "' {" + md.uuid +
                         "} because a hard disk '" + same->location + "' with UUID {" + md.uuid +
                         "} already exists",
                     "NS_ERROR_INVALID_ARG", "VirtualBoxWrap", "IVirtualBox",
                     "RegisterMachine(machine)");
        std::string fid = c.st.file_uuid(md.location);
        // An empty fid means that no UUID is known for the file. That is no conflict: the second
        // loop then records the one from the settings file.
        if (!same && !fid.empty() && fid != md.uuid)
            fail_api("UUID {" + fid + "} of the medium '" + md.location +
                         "' does not match the value {" + md.uuid +
                         "} stored in the media registry ('" + m.settings_file + "')",
                     "NS_ERROR_FAILURE", "MediumWrap", "IMedium", "RegisterMachine(machine)");
    }
    for (const auto& md : m.media) {
        if (c.st.medium_by_uuid(md.uuid)) continue;
        // The first loop looked for a known UUID at a new location; this looks for a known
        // location under a new UUID. If disk.vdi is registered as U1 and the settings file lists
        // it as U2, registration stops, so one location does not get two entries.
        for (const auto& r : c.st.reg.media)
            if (r.location == md.location)
                fail_api("UUID {" + md.uuid + "} of the medium '" + md.location +
                             "' does not match the value {" + r.uuid +
                             "} stored in the media registry ('" + c.st.home() +
                             "/VirtualBox.xml')",
                         "NS_ERROR_FAILURE", "MediumWrap", "IMedium", "RegisterMachine(machine)");
        c.st.reg.media.push_back(md);
        if (c.st.file_uuid(md.location).empty()) c.st.set_file_uuid(md.location, md.uuid);
    }
    c.st.registry_changed();
    // The settings file may still carry a running state. It is not taken over as running: the
    // state becomes aborted, and dirty marks the change.
    if (m.active()) {
        m.state = "aborted";
        m.dirty = true;
    }
    c.st.svc_log_line("Registered machine '" + m.name + "' {" + m.uuid + "}");
    // The flag is read before add_machine and set again on the stored entry, expected at the end
    // of the list, so the loaded value holds whatever add_machine does to it.
    bool dirty = m.dirty;
    c.st.add_machine(m);
    c.st.machines.back().dirty = dirty;
}

void cmd_unregistervm(Cmd& c) {
    if (c.args.empty()) fail_syntax("Incorrect number of parameters");
    bool del = false, del_all = false;
    for (size_t i = 1; i < c.args.size(); ++i) {
        if (c.args[i] == "--delete" || c.args[i] == "-delete")
            del = true;
        else if (c.args[i] == "--delete-all")
            del = del_all = true;
        else
            unknown_option(c.args[i]);
    }
    Machine& m = c.st.need(c.args[0], "VBoxManageMisc.cpp");
    if (m.active())
        fail_api(
            "Cannot unregister the machine '" + m.name + "' while it is locked",
            "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
            "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))");
    // m refers into the store and must not be used after remove_machine, so whatever the cleanup
    // needs is copied out first.
    std::string uuid = m.uuid;
    std::vector<std::string> used = m.attached_media();
    Machine gone = m;
    std::string additions = additions_iso(c);
    c.st.remove_machine(uuid);
    for (const auto& mu : used) {
        // This works because the machine has already left the store and no longer counts as a user
        // of its own media.
        if (!c.st.users_of(mu).empty()) continue;  // still attached elsewhere
        Medium* md = c.st.medium_by_uuid(mu);
        if (!md) continue;
        // With --delete hard disks go; other kinds need --delete-all, and the additions image is
        // spared there. Without either option the files stay, but the registry entries below are
        // still dropped.
        bool delete_file = del && (md->kind == "hdd" || (del_all && md->location != additions));
        // The location is read through md, so this has to come before forget_medium drops the
        // entry.
        if (delete_file) unlink(md->location.c_str());
        c.st.forget_medium(mu);
    }
    unlink(c.st.run_file(gone).c_str());
    if (del) {
        unlink(gone.settings_file.c_str());
        unlink((gone.settings_file + "-prev").c_str());
        remove_tree_files(gone.log_folder());
        rmdir(gone.log_folder().c_str());
        remove_tree_files(gone.snapshot_folder());
        rmdir(gone.snapshot_folder().c_str());
        remove_tree_files(gone.folder() + "/standin-qemu");  // the QEMU guest's own files
        rmdir((gone.folder() + "/standin-qemu").c_str());
        // rmdir fails on a folder with content, so the subfolders go first, and foreign files left
        // beside the settings file keep the machine folder in place.
        rmdir(gone.folder().c_str());
        progress();
    }
    c.st.svc_log_line("Unregistered machine '" + gone.name + "' {" + uuid + "}");
}

void cmd_discardstate(Cmd& c) {
    if (c.args.size() != 1) fail_syntax("Incorrect number of parameters");
    Machine& m = c.st.need(c.args[0], "VBoxManageMisc.cpp");
    if (m.active())
        fail_api("The machine '" + m.name + "' is already locked for a session (or being unlocked)",
                 "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
                 "LockMachine(a->session, LockType_Write)");
    // A running machine was turned away above, so this sorts out the stopped states that have
    // nothing to discard.
    if (m.state != "saved" && m.state != "aborted-saved")
        fail_api(
            "Cannot discard the saved state as the machine is not in the saved state (machine "
            "state: " +
                std::string(m.state == "poweroff"  ? "PoweredOff"
                            : m.state == "aborted" ? "Aborted"
                                                   : m.state) +
                ")",
            "VBOX_E_INVALID_VM_STATE", "MachineWrap", "IMachine",
            "DiscardSavedState(true /* fDeleteFile */)");
    // The file is deleted while its path is still known; the next line clears it.
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    m.state_file.clear();
    m.restored.clear();
    m.state = "poweroff";
    m.state_change_ms = now_ms();
    m.dirty = true;
}

}  // namespace vbsi
