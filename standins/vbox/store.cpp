// The store: every machine and medium of a VirtualBox home, loaded and saved under one
// lock per command, and the live state of machines whose VM process runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "settings_xml.h"
#include "state.h"
#include "util.h"
#include "vboxerr.h"
#include "xmlnode.h"

namespace vbsi {

namespace {

// The service could not start: why (when known), then the usual three lines.
[[noreturn]] void service_failed(const std::string& why) {
    // The message goes out as a thrown VBoxError, so callers need no return path. An empty why
    // leaves out the middle line and keeps the rest.
    VBoxError e;
    e.stderr_text =
        error_lines("Failed to create the VirtualBox object!") +
        (why.empty() ? "" : error_lines(why)) +
        error_lines(
            "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not available)") +
        error_lines("Most likely, the VirtualBox COM server is not running or failed to start.");
    throw e;
}

// The service started but could not read its registry: the full error, as
// VirtualBox gives it when the service answered, and no "Most likely" line.
[[noreturn]] void registry_broken(const std::string& path, const std::string& why) {
    VBoxError e;
    e.stderr_text = error_lines("Failed to create the VirtualBox object!") + error_lines(why) +
                    error_lines("Location: '" + path + "', line 1 (1), column 1.") +
                    error_lines(
                        "/build/src/VBox/Main/src-server/VirtualBoxImpl.cpp[716] (nsresult "
                        "VirtualBox::init()).") +
                    error_lines(
                        "Details: code NS_ERROR_FAILURE (0x80004005), component VirtualBox, "
                        "interface IVirtualBox");
    throw e;
}

}  // namespace

// Remembers the working directory at construction, because medium() and open_medium() resolve
// relative paths against it later. When getcwd fails, paths resolve against the root.
Store::Store(std::string home) : home_(std::move(home)) {
    char buf[4096];
    cwd = getcwd(buf, sizeof buf) ? buf : "/";
}

// Releases the lock on the way out, also when a VBoxError unwinds past the store.
Store::~Store() { unlock(); }

void Store::lock() {
    if (lock_fd_ >= 0) return;
    if (read_only_) {
        // Nothing there yet: nothing to keep consistent either.
        lock_fd_ = open((home_ + "/standin-lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_fd_ >= 0) flock(lock_fd_, LOCK_SH);
        return;
    }
    make_dirs(home_);
    std::string path = home_ + "/standin-lock";
    lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) service_failed("");
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void Store::unlock() {
    if (lock_fd_ < 0) return;
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
    // Marks the lock as free, so a repeated unlock() returns early and a later lock() opens the
    // file anew.
    lock_fd_ = -1;
}

// Returns false for a file that cannot be read, has another root element, lacks a Machine element
// or gives no UUID. In the first three cases m is untouched; in the last it is already filled, so
// a caller must reset it before reuse.
bool Store::load_machine_file(const std::string& path, Machine& m) {
    std::string text;
    if (!read_file(path, text)) return false;
    auto root = xml_parse(text);
    if (!root || root->name != "VirtualBox") return false;
    const XmlNode* mn = root->child("Machine");
    if (!mn) return false;
    m = Machine{};
    m.settings_file = path;
    // UUIDs are held without braces in memory and written with them, so that comparisons elsewhere
    // can be plain string equality.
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
        // The snapshot is filled in place inside the vector, which saves copying its tree.
        m.snapshots.emplace_back();
        snapshot_from_xml(*s, m.snapshots.back());
    }
    return !m.uuid.empty();
}

// Rebuilds the whole settings file from m, so anything in the old file that the structures do not
// hold is lost. A failed write raises a VBoxError and leaves the dirty flag as it was.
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
    // attached_media() repeats a medium used in several places, so duplicates are dropped: A, B, A
    // gives A, B. The global registry is asked first; the machine's own list serves for media
    // unknown there, as after re-registering. A UUID found in neither is left out.
    for (const auto& u : m.attached_media()) {
        if (std::any_of(used.begin(), used.end(), [&u](const Medium& x) { return x.uuid == u; }))
            continue;
        if (Medium* md = medium_by_uuid(u))
            used.push_back(*md);
        else
            for (const auto& own : m.media)
                if (own.uuid == u) used.push_back(own);
    }
    // Memory follows what is written, so media no longer attached also leave the machine's own
    // list.
    m.media = used;
    media_to_xml(used, mn.add("MediaRegistry"));
    hw_to_xml(m.hw, mn.add("Hardware"));
    for (const auto& s : m.snapshots) snapshot_to_xml(s, mn.add("Snapshot"));
    make_dirs(m.folder());
    std::string old;
    // The previous content is kept beside the file as "-prev". A first save finds no old file and
    // skips this.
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
        // The machine may have been clean before, so it is marked here for save() to take up.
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
    // A crash leaves "aborted", or, where the version knows it and a saved state is to be
    // kept, "aborted-saved".
    m.state = final_state ? r.state : crash_state;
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
    if (m.state == "saved" || m.state == "aborted-saved") {
        m.restored = "saved";
        m.state_file = m.own_state_file();
        if (!read_only_) {
            make_dirs(m.snapshot_folder());
            write_file_atomic(m.state_file, saved_state_text(m.name, r.clock_us));
        }
    }
    settle(m);
    unlink(path.c_str());
    std::string net = run_dir() + "/" + m.uuid + ".net";
    unlink(net.c_str());
    svc_log_line("Machine '" + m.name + "' {" + m.uuid + "}: VM process ended, state " + m.state);
}

void Store::load(const std::string& only) {
    std::string text;
    reg = Registry{};
    machines.clear();
    if (read_file(home_ + "/VirtualBox.xml", text)) {
        auto root = xml_parse(text);
        if (!root || root->name != "VirtualBox") {
            // As the service that cannot start on a broken registry; and nothing is written
            // over it, so no machine is lost.
            registry_broken(home_ + "/VirtualBox.xml", "Premature end of data in tag VirtualBox.");
        }
        if (const XmlNode* g = root->child("Global")) {
            reg.svc_start_ms = g->attr_int("serviceStarted", 0);
            if (const XmlNode* mr = g->child("MachineRegistry"))
                for (const XmlNode* e : mr->all("MachineEntry"))
                    reg.machines.push_back(
                        {bare_uuid(e->attr("uuid")), e->attr("src"), e->attr("name")});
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
        svc_log_line("VirtualBox XPCOM Server " + release +
                     " linux.amd64 (Jan 15 2024 15:29:29) release log");
        svc_log_line("Log opened " + iso_time(reg.svc_start_ms, true));
        svc_log_line("Build Type: release");
        svc_log_line("OS Product: Linux");
        svc_log_line("Home directory: '" + home_ + "'");
        svc_log_line("Process ID: " + std::to_string(getpid()));
    }
    bool only_uuid = looks_like_uuid(only);
    for (const RegEntry& e : reg.machines) {
        if (!only.empty() && !e.name.empty() &&
            (only_uuid ? e.uuid != bare_uuid(only) : e.name != only))
            continue;
        const std::string& uuid = e.uuid;
        const std::string& src = e.src;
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
    if (read_only_) return;
    for (auto& m : machines)
        if (m.dirty && m.accessible) write_machine(m);
    // The index follows renames.
    for (RegEntry& e : reg.machines) {
        Machine* m = by_uuid(e.uuid);
        if (m && m->accessible && m->name != e.name) {
            e.name = m->name;
            registry_dirty_ = true;
        }
    }
    if (!registry_dirty_) return;
    XmlNode root;
    root.name = "VirtualBox";
    root.set("xmlns", "http://www.virtualbox.org/").set("version", "1.12-linux");
    XmlNode& g = root.add("Global");
    g.set("serviceStarted", reg.svc_start_ms);
    XmlNode& mr = g.add("MachineRegistry");
    for (const RegEntry& e : reg.machines) {
        XmlNode& entry = mr.add("MachineEntry").set("uuid", "{" + e.uuid + "}").set("src", e.src);
        if (!e.name.empty()) entry.set("name", e.name);
    }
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
    if (read_only_) return;
    int64_t start = reg.svc_start_ms ? reg.svc_start_ms : now_ms();
    append_file(svc_log(), elapsed_stamp((now_ms() - start) * 1000 + getpid() % 1000) +
                               " main     " + text + "\n");
}

// A reference shaped like a UUID is looked up as one alone, so a machine named that way is not
// found by name. The UUID path can return an inaccessible machine, the name path cannot. The
// pointer lasts until the machines vector changes.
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

// Like find(), but never returns without a usable machine: an inaccessible one is reported as not
// found. The file argument goes into the error text.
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

// An empty kind matches any kind. Paths are made absolute and then compared as text, so another
// spelling of the same file, such as a symbolic link, may not match.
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

// Runs its checks from known medium to bad path to conflicting entry, and registers after they
// pass. The returned reference points into reg.media, so adding or forgetting a medium can
// invalidate it.
Medium& Store::open_medium(const std::string& ref, const std::string& kind, const char* file) {
    if (Medium* m = medium(ref, kind)) return *m;
    const char* what = kind == "hdd"   ? "hard disk"
                       : kind == "dvd" ? "CD/DVD image"
                                       : "floppy image";
    // A UUID gives no path to open, so one that is not registered ends here.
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
    // medium() has already ruled out a match of the same kind, so an entry at this path was
    // registered as another kind.
    for (const auto& m : reg.media)
        if (m.location == loc)
            fail_api(std::string("Cannot open the medium '") + loc + "' as a " + what +
                         ": it is already registered as " +
                         (m.kind == "hdd"   ? "a hard disk"
                          : m.kind == "dvd" ? "a CD/DVD image"
                                            : "a floppy image"),
                     "VBOX_E_OBJECT_IN_USE", "VirtualBoxWrap", "IVirtualBox", "OpenMedium(...)",
                     file);
    // A file that was opened earlier and then forgotten gets its old UUID back; a new one is made
    // and remembered otherwise.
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

// Location, device and inode must all match. Replacing the file at the same path with one of
// another inode, or moving it elsewhere, therefore gives "".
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
    // Earlier entries for this location go first, so a path has one identity and file_uuid()
    // cannot meet a stale one.
    reg.file_ids.erase(
        std::remove_if(reg.file_ids.begin(), reg.file_ids.end(),
                       [&location](const FileId& f) { return f.location == location; }),
        reg.file_ids.end());
    reg.file_ids.push_back({location, uuid, static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino)});
    registry_dirty_ = true;
}

// Leaves file_ids alone, so the file keeps its UUID for a later open_medium(). Attachments are not
// checked here; users_of() answers that.
void Store::forget_medium(const std::string& uuid) {
    reg.media.erase(std::remove_if(reg.media.begin(), reg.media.end(),
                                   [&uuid](const Medium& m) { return m.uuid == uuid; }),
                    reg.media.end());
    registry_dirty_ = true;
}

// Counts attachments in snapshots as well as current ones, and lists a machine once however often
// it uses the medium. Inaccessible machines are skipped, as their attachments are unknown.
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
    reg.machines.push_back({m.uuid, m.settings_file, m.name});
    registry_dirty_ = true;
    m.dirty = true;
    machines.push_back(std::move(m));
}

void Store::remove_machine(const std::string& uuid) {
    reg.machines.erase(std::remove_if(reg.machines.begin(), reg.machines.end(),
                                      [&uuid](const RegEntry& e) { return e.uuid == uuid; }),
                       reg.machines.end());
    machines.erase(std::remove_if(machines.begin(), machines.end(),
                                  [&uuid](const Machine& m) { return m.uuid == uuid; }),
                   machines.end());
    registry_dirty_ = true;
}

}  // namespace vbsi
