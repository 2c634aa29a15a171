// Finding the job's machine in VirtualBox, bringing every leftover of an
// earlier run to a registered, running machine, and removing it at the end.
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace {

constexpr const char* DISK_CONTROLLER = "Hard Disk Controller";
constexpr const char* FLOPPY_CONTROLLER = "Floppy Controller";
constexpr const char* SHARED_FOLDER_NAME = "shared";

std::string slot_path(VBOX_BASE& vm, const std::string& name) {
    std::string dir;
    vm.get_slot_dir(dir);
    return dir + "/" + name;
}

bool disk_known(VBOX_BASE& vm, const std::string& path) {
    VBOX_COMMAND c("showhdinfo ");
    c.quoted(path);
    std::string output;
    int rc = vm.vbm_popen(c, output, "hdd registration", VBM_QUIET);
    return rc == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

// One quoted value of machine-readable output, which may span lines; the
// reader stands after its opening quote.
std::string quoted_value(std::string_view text, size_t& at) {
    std::string value;
    while (at < text.size() && text[at] != '"') {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at++];
    }
    if (at < text.size()) ++at;  // the closing quote
    return value;
}

// The key=value pairs of `showvminfo --machinereadable` output. A quoted
// value that runs over several lines (a description) stays one value, so no
// text inside it can pass for a key of its own.
std::vector<std::pair<std::string, std::string>> machine_values(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        std::string key;
        if (text[at] == '"') {
            ++at;
            key = quoted_value(text, at);
        } else {
            size_t eq = text.find('=', at);
            if (eq == std::string_view::npos || eq > eol) {
                at = eol + 1;  // a line without a value
                continue;
            }
            key = text.substr(at, eq - at);
            at = eq;
        }
        if (at >= text.size() || text[at] != '=') {
            at = text.find('\n', at);
            at = at == std::string_view::npos ? text.size() : at + 1;
            continue;
        }
        ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            value = quoted_value(text, at);
        } else {
            size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            value = text.substr(at, end - at);
            at = end;
        }
        out.emplace_back(std::move(key), std::move(value));
        at = text.find('\n', at);
        at = at == std::string_view::npos ? text.size() : at + 1;
    }
    return out;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a machine made by create_vm holds that a creation cut short may lack;
// empty when nothing is missing.
std::string missing_parts(VBOX_BASE& vm, std::string_view showvminfo_output) {
    bool has_snapshot = false, has_shared = false;
    std::string disk = "none", floppy = "none";
    for (const auto& [key, value] : machine_values(showvminfo_output)) {
        if (key == std::string(DISK_CONTROLLER) + "-0-0") disk = value;
        if (key == std::string(FLOPPY_CONTROLLER) + "-0-0") floppy = value;
        if (key == "CurrentSnapshotUUID") has_snapshot = true;
        if (key.rfind("SharedFolderNameMachineMapping", 0) == 0 && value == SHARED_FOLDER_NAME) {
            has_shared = true;
        }
    }
    const std::string& own_disk =
        vm.enable_isocontextualization ? vm.iso_image_file : vm.disk_image_file;
    // After a snapshot the current state holds a differencing image of the
    // disk; snapshots are only ever taken of a whole machine.
    bool disk_ok = disk != "none" && disk != "emptydrive" && !disk.empty() &&
                   (has_snapshot || base_name(disk) == own_disk);
    std::string missing;
    auto add = [&missing](const char* part) {
        missing += missing.empty() ? "" : ", ";
        missing += part;
    };
    if (!disk_ok) add("disk");
    if (vm.enable_floppyio && base_name(floppy) != vm.floppy_image_file) add("floppy");
    if (vm.enable_shared_directory && !has_shared) add("shared folder");
    return missing;
}

// Takes the machine out of VirtualBox and drops its settings file, so that
// neither a start nor a registration finds it again; the job's disk and its
// other media stay.
void remove_keeping_media(VBOX_BASE& vm) {
    vm.vm_ref = vm.machine_name;
    vm.deregister_vm(false);
    std::string settings = slot_path(vm, vm.machine_name + "/" + vm.machine_name + ".vbox");
    unlink(settings.c_str());
    unlink((settings + "-prev").c_str());
}

bool read_whole(const std::string& path, std::string& text) {
    OWNED_FILE f{fopen(path.c_str(), "re")};
    if (!f) return false;
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() < (64u << 20))
        text.append(buf, n);
    return true;
}

// A settings file as VirtualBox writes it ends with its root's end tag; one cut by a
// crash does not, and VirtualBox then shows the machine inaccessible.
bool settings_whole(const std::string& path) {
    std::string text;
    return read_whole(path, text) && (text.find("</VirtualBox>") != std::string::npos ||
                                      text.find("<VirtualBox/>") != std::string::npos);
}

// VirtualBox replaces a settings file by writing <f>-tmp, renaming <f> to <f>-prev and
// <f>-tmp to <f>, and never reads either copy by itself. After a crash between the
// steps the machine is inaccessible and the next start would make a new one beside
// it; the whole copy is put back in its place instead (the newer one first), and
// VirtualBox reads it at the next look. With no whole copy at all, the inaccessible
// registration is dropped without touching a medium, so that the machine is made
// anew from the job's own disk.

void put_back_settings_file(VBOX_BASE& vm) {
    std::string f = slot_path(vm, vm.machine_name + "/" + vm.machine_name + ".vbox");
    bool present = path_exists(f.c_str());
    if (present && settings_whole(f)) return;
    for (const char* suffix : {"-tmp", "-prev"}) {
        std::string copy = f + suffix;
        std::string text;
        if (!settings_whole(copy) || !read_whole(copy, text)) continue;
        if (present) rename(f.c_str(), (f + "-damaged").c_str());
        OWNED_FILE out{fopen(f.c_str(), "we")};
        if (!out) return;
        bool ok = fwrite(text.data(), 1, text.size(), out.get()) == text.size();
        ok = close_file(out) && ok;
        wrapper_log("The settings file of VM %s was %s after a crash; put back from %s%s.",
                    vm.machine_name.c_str(), present ? "cut short" : "missing",
                    base_name(f).c_str(), suffix);
        if (!ok) wrapper_log("Could not write %s.", f.c_str());
        return;
    }
    if (!present) return;
    std::string text, uuid;
    read_whole(f, text);
    size_t at = text.find("<Machine uuid=\"{");
    if (at != std::string::npos) {
        size_t end = text.find('}', at);
        if (end != std::string::npos) uuid = text.substr(at + 16, end - at - 16);
    }
    wrapper_log(
        "The settings file of VM %s was cut short by a crash and has no whole copy; "
        "the machine is made anew from the job's disk.",
        vm.machine_name.c_str());
    if (!uuid.empty()) {
        VBOX_COMMAND c("unregistervm ");
        c.quoted(uuid);
        std::string output;
        vm.vbm_popen(c, output, "unregister inaccessible VM", {.retry_failures = false});
    }
    rename(f.c_str(), (f + "-damaged").c_str());
}

// The last start failed on a saved state that a crash left missing or cut short. From
// 7.1 only the VM log of that start names it (startvm says the session closed); before,
// startvm's own output does.
bool saved_state_unusable(VBOX_BASE& vm) {
    vm.refresh_vm_log();
    if (vm.vm_log_run.has(VM_LOG_MARKER::saved_state_invalid)) return true;
    std::string trace;
    vm.read_trace_log(trace, true, 8192);
    size_t at = trace.rfind("VM failed to start because the saved state file");
    return at != std::string::npos && trace.find("Command:", at) == std::string::npos;
}

bool has_checkpoint_snapshot(VBOX_BASE& vm) {
    if (vm.disable_automatic_checkpoints) return false;
    VBOX_COMMAND c("showvminfo ");
    c.quoted(vm.vm_ref).add("--machinereadable");
    std::string output;
    return vm.vbm_popen(c, output, "current snapshot", VBM_QUIET) == 0 &&
           vbox_output::has_current_snapshot(output);
}

// A saved state that VirtualBox cannot load costs the guest its memory state, never the
// job: the state is discarded and the machine goes back to its checkpoint snapshot, or,
// when that snapshot's own state is the one cut (or there is none), the guest boots
// afresh from its disk. `snapshot_state`: the state just refused came from the snapshot.
int start_without_unusable_state(VBOX_BASE& vm, bool snapshot_state) {
    for (;;) {
        bool back_to_snapshot = !snapshot_state && has_checkpoint_snapshot(vm);
        if (back_to_snapshot) {
            wrapper_log(
                "The saved state of VM %s is unusable after a crash; discarding it. The guest "
                "goes back to its checkpoint snapshot: what it did after that is lost.",
                vm.machine_name.c_str());
        } else {
            wrapper_log(
                "The %s of VM %s is unusable after a crash; discarding it. The guest starts "
                "afresh from its disk: its memory state%s is lost.",
                snapshot_state ? "checkpoint snapshot's saved state" : "saved state",
                vm.machine_name.c_str(), snapshot_state ? " at the checkpoint" : "");
        }
        VBOX_COMMAND discard("discardstate ");
        discard.quoted(vm.vm_ref);
        std::string output;
        int rc = vm.vbm_popen(discard, output, "discard saved state", {.retry_failures = false});
        if (rc) return rc;
        if (back_to_snapshot && (rc = vm.restore_current_snapshot())) return rc;
        rc = vm.start_vm();
        if (rc == 0 || !back_to_snapshot || !saved_state_unusable(vm)) return rc;
        snapshot_state = true;
    }
}

}  // namespace

bool vbm_uuid_in(std::string_view output, std::string& uuid) {
    static constexpr std::string_view marker = "(UUID: ";
    size_t at = output.find(marker);
    if (at == std::string_view::npos) return false;
    at += marker.size();
    size_t end = output.find(')', at);
    uuid = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    return true;
}

namespace vboxmanage {

int VBOX_VM::check_registration() {
    VBOX_COMMAND c("showvminfo ");
    c.quoted(machine_name).add("--machinereadable ");
    std::string output;
    int rc = vbm_popen(c, output, "registration detection", VBM_QUIET);
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    if (rc == 0 && output.find("name=\"" + machine_name + "\"") != std::string::npos) {
        std::string missing = missing_parts(*this, output);
        if (missing.empty()) return 0;
        // A creation that was cut short or failed: starting it as it is would
        // run a machine without its disk or folder on every restart.
        wrapper_log("Registered VM %s is incomplete (no %s); removing it and creating it anew.",
                    machine_name.c_str(), missing.c_str());
        std::string state;
        vm_ref = machine_name;
        if (vbox_output::parse_vm_state(output, state) &&
            vbox_output::vm_state_flags(state).vm_process_runs) {
            poweroff_vm();
        }
        remove_keeping_media(*this);
        return ERR_NOT_FOUND;
    }
    wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
                c.text().c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::check_disk_registration() {
    if (disk_known(*this, slot_path(*this, disk_image_file))) return true;
    if (enable_isocontextualization && enable_cache_disk &&
        disk_known(*this, slot_path(*this, cache_disk_file))) {
        return true;
    }
    return false;
}

namespace {

// The machine found by the slot's own disk is this slot's, whatever its name (an earlier
// run under other options); one still running would keep the disk locked.
int deregister_holder(VBOX_BASE& vm, const std::string& uuid) {
    vm.vm_ref = uuid;
    vm.poll_vm_state(false);
    if (vbox_output::vm_state_flags(vm.vm_state).vm_process_runs) {
        wrapper_log("found the machine of an earlier run still running: powering it off");
        vm.poweroff_vm();
    }
    return vm.deregister_vm(false);
}

}  // namespace

int VBOX_VM::clear_stale_registration() {
    std::string output;
    std::string uuid;
    {
        VBOX_COMMAND c("showhdinfo ");
        c.quoted(slot_path(*this, disk_image_file));
        int rc = vbm_popen(c, output, "get HDD info");
        if (rc) return rc;
        if (vbm_uuid_in(output, uuid)) return deregister_holder(*this, uuid);
    }
    if (enable_isocontextualization && enable_cache_disk) {
        VBOX_COMMAND c("showhdinfo ");
        c.quoted(slot_path(*this, cache_disk_file));
        int rc = vbm_popen(c, output, "get HDD info");
        if (rc) return rc;
        if (vbm_uuid_in(output, uuid)) return deregister_holder(*this, uuid);
        return 0;
    }

    // Known to VirtualBox but used by no machine: just forget the media.
    VBOX_COMMAND disk("closemedium disk ");
    disk.quoted(slot_path(*this, disk_image_file));
    vbm_popen(disk, output, "remove virtual disk", VBM_QUIET);
    if (enable_floppyio) {
        VBOX_COMMAND floppy("closemedium floppy ");
        floppy.quoted(slot_path(*this, floppy_image_file));
        vbm_popen(floppy, output, "remove virtual floppy disk", VBM_QUIET);
    }
    if (enable_isocontextualization) {
        VBOX_COMMAND iso("closemedium dvd ");
        iso.quoted(slot_path(*this, iso_image_file));
        vbm_popen(iso, output, "remove virtual ISO 9660 disk", {.log_error = false});
    }
    return 0;
}

int VBOX_VM::register_vm() {
    wrapper_log("Register VM. (%s, slot#%d)", machine_name.c_str(), runtime().slot());
    vm_ref = machine_name;

    VBOX_COMMAND c("registervm ");
    c.quoted(slot_path(*this, vm_ref + "/" + vm_ref + ".vbox"));
    std::string output;
    return vbm_popen(c, output, "register");
}

int VBOX_VM::deregister_vm(bool delete_media) {
    wrapper_log("Deregistering VM. (%s, slot#%d)", vm_ref.c_str(), runtime().slot());
    const std::string& R = vm_ref;
    std::string output;
    auto run = [&](VBOX_COMMAND& c, const char* description) {
        vbm_popen(c, output, description, VBM_QUIET);
    };

    // A saved machine is not mutable: its controllers could not be removed.
    poll_vm_state(false);
    if (vm_state == "saved" || vm_state == "aborted-saved") {
        VBOX_COMMAND c("discardstate ");
        c.quoted(R);
        run(c, "discard saved state");
    }

    delete_stale_snapshots(true);

    if (version_newer_than(4, 2, 0)) {
        wrapper_log("Removing network bandwidth throttle group from VM.");
        // A group still bound to an adapter cannot be removed.
        VBOX_COMMAND unbind("modifyvm ");
        unbind.quoted(R).add("--nicbandwidthgroup1 none ");
        run(unbind, "network throttle group (unbind)");
        VBOX_COMMAND c("bandwidthctl ");
        c.quoted(R).add("remove ").quoted(R + "_net");
        run(c, "network throttle group (remove)");
    }

    wrapper_log("Removing storage controller(s) from VM.");
    {
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(DISK_CONTROLLER).add("--remove ");
        run(c, "deregister storage controller (fixed disk)");
    }
    if (enable_floppyio) {
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(FLOPPY_CONTROLLER).add("--remove ");
        run(c, "deregister storage controller (floppy disk)");
    }

    // "--delete" also deletes every hard disk still attached to the machine.
    // A stale machine found by our disk may hold it on a controller of another
    // name, so it is unregistered without deleting anything: the job's media
    // must survive.
    wrapper_log("Removing VM from VirtualBox.");
    {
        VBOX_COMMAND c("unregistervm ");
        c.quoted(R);
        if (delete_media) c.add("--delete ");
        run(c, "delete VM");
    }

    auto close_medium = [&](const char* kind, const std::string& file, const char* description) {
        VBOX_COMMAND c("closemedium ");
        c.add(kind).add(" ").quoted(slot_path(*this, file));
        if (delete_media) c.add("--delete ");
        run(c, description);
    };
    if (enable_isocontextualization) {
        wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
        close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            wrapper_log("Removing virtual cache disk from VirtualBox.");
            close_medium("disk", cache_disk_file, "remove virtual cache disk");
        }
    } else {
        wrapper_log("Removing virtual disk drive from VirtualBox.");
        close_medium("disk", disk_image_file, "remove virtual disk");
    }
    if (enable_floppyio) {
        wrapper_log("Removing virtual floppy disk from VirtualBox.");
        close_medium("floppy", floppy_image_file, "remove virtual floppy disk");
    }
    return 0;
}

}  // namespace vboxmanage

bool VBOX_BASE::has_settings_file() {
    return path_exists(slot_path(*this, machine_name + "/" + machine_name + ".vbox").c_str());
}

int VBOX_BASE::prepare_and_start(bool restore_snapshot) {
    int rc;
    put_back_settings_file(*this);
    int registration = check_registration();
    if (registration == ERR_TIMEOUT) return VBOX_TEMPORARY_PROBLEM;
    if (registration == ERR_NOT_FOUND && has_settings_file()) {
        if ((rc = register_vm())) return rc;
        // The settings may be those of a machine that was never finished.
        registration = check_registration();
        if (registration == ERR_TIMEOUT) return VBOX_TEMPORARY_PROBLEM;
    }
    if (registration == ERR_NOT_FOUND) {
        if (check_disk_registration()) {
            if ((rc = clear_stale_registration())) return rc;
        }
        if ((rc = create_vm())) {
            // Nothing half-built stays for the next start to find, unless the creation
            // stopped for a shutdown and there is no time to take it down again.
            bool stopped = rc == VBOX_TEMPORARY_PROBLEM && stop_requested && stop_requested();
            if (!stopped && has_settings_file()) remove_keeping_media(*this);
            return rc;
        }
    }
    if (stop_after_registration) return ERR_FOPEN;

    vm_ref = machine_name;

    // A machine left running by an earlier run (or in a guru meditation, whose VM process
    // lives on) cannot be restored or started.
    poll_vm_state(false);
    if (vbox_output::vm_state_flags(vm_state).vm_process_runs && poweroff_vm())
        return ERR_PROCESS_NO_EXIT;

    if (restore_snapshot) {
        if ((rc = restore_current_snapshot())) return rc;
    }

    if (runtime().client_stopping() || (stop_requested && stop_requested())) {
        return VBOX_TEMPORARY_PROBLEM;
    }

    rc = start_vm();
    if (rc == 0 || !saved_state_unusable(*this)) return rc;
    // A save cut short by a crash; after a restore the state refused was the snapshot's.
    return start_without_unusable_state(*this, restore_snapshot && has_checkpoint_snapshot(*this));
}

void VBOX_BASE::shutdown_and_remove() {
    poweroff_vm();
    deregister_vm(true);
    // Let VirtualBox settle before the process ends.
    clock().sleep(5);
}
