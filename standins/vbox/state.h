// What VirtualBox keeps for a user: the global registry (VirtualBox.xml), one settings
// file per machine (D/N/N.vbox) and, while a VM process lives, its run record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsi {

struct NatRule {
    std::string name, proto = "tcp", host_ip;
    int host_port = 0;
    std::string guest_ip;
    int guest_port = 0;
};

struct Attachment {
    int port = 0, device = 0;
    std::string type;    // "hdd", "dvddrive", "fdd"
    std::string medium;  // medium UUID; empty for an empty drive
};

struct Controller {
    std::string name, bus, model;
    int ports = 0;
    bool host_io_cache = true, bootable = true;
    std::vector<Attachment> attachments;
};

struct SharedFolder {
    std::string name, host_path;
    bool writable = true, automount = false;
};

struct BandwidthGroup {
    std::string name, type;  // "Network" or "Disk"
    long long max_bytes = 0;
};

struct Hardware {
    std::string os_type = "Other";
    long long memory_mb = 128;
    int cpus = 1, cpu_cap = 100;
    bool hwvirtex = true, acpi = true, ioapic = true;
    std::string boot[4] = {"floppy", "dvd", "disk", "none"};
    // First network adapter.
    std::string nic = "nat";  // none null nat bridged intnet hostonly generic natnetwork
    std::string mac, nic_type = "82540EM", bridge_adapter, nic_bwgroup;
    bool cable = true, nat_dns_proxy = false;
    long long nic_speed = 0;
    std::vector<NatRule> nat_rules;
    // Remote desktop.
    bool vrde = false;
    std::string vrde_ports = "3389", vrde_auth = "null", vrde_authlib, vrde_extpack;
    // Devices.
    bool usb = false, uart[2] = {false, false}, lpt[2] = {false, false};
    std::string audio = "default", clipboard = "disabled", draganddrop = "disabled";
    std::vector<SharedFolder> shared;
    std::vector<BandwidthGroup> bwgroups;
    std::vector<Controller> controllers;
};

struct Snapshot {
    std::string uuid, name, description;
    int64_t time_ms = 0;
    bool online = false;  // taken from a running or paused machine: restores into "saved"
    Hardware hw;
    std::vector<Snapshot> children;
};

struct Medium {
    std::string uuid, location, kind, format;  // kind: "hdd", "dvd", "floppy"
};

struct RunInfo;

struct Machine {
    std::string uuid, name, settings_file, description, groups = "/";
    std::string state = "poweroff";
    int64_t state_change_ms = 0;
    std::string restored;    // "", "saved" or "snapshot": what the next start resumes from
    std::string state_file;  // saved-state file while "saved"
    std::string current_snapshot;
    std::vector<Snapshot> snapshots;
    Hardware hw;
    std::vector<Medium> media;  // the machine's own media registry
    bool accessible = true, dirty = false;
    // Live facts while a VM process exists (not stored in the settings file).
    int vm_pid = 0;
    std::string vm_socket;
    long long vrde_port_live = -1;

    std::string folder() const;
    std::string log_folder() const { return folder() + "/Logs"; }
    std::string snapshot_folder() const { return folder() + "/Snapshots"; }
    // The machine's own saved-state file, named by the day of its state change.
    std::string own_state_file() const;
    bool active() const;  // a VM process runs for it (running, paused and the transitions)
    Snapshot* find_snapshot(const std::string& name_or_uuid);
    // UUIDs of the media attached now or in any snapshot (repeats kept).
    std::vector<std::string> attached_media() const;
    Snapshot* current();
    Controller* controller(const std::string& name);
};

// The identity an image file carries in its header, kept per file (device and inode).
struct FileId {
    std::string location, uuid;
    unsigned long long dev = 0, ino = 0;
};

// A registered machine: its UUID, settings file and the name it had when last
// written, the index a look-up by name uses to read only that machine.
struct RegEntry {
    std::string uuid, src, name;
};

struct Registry {
    std::vector<RegEntry> machines;
    std::vector<Medium> media;
    std::vector<FileId> file_ids;
    int64_t svc_start_ms = 0;
};

// Live record of a VM process, "standin-run/<uuid>.state", one key=value per line.
struct RunInfo {
    std::string state;  // starting running paused saving stopping poweroff saved aborted
    int vm_pid = 0;
    unsigned long long vm_start = 0;  // /proc start time, guards against pid reuse
    int guest_pgid = 0;
    std::string socket, error, restored;
    int64_t state_change_ms = 0;
    int cpu_cap = 100;
    bool cable = true;
    long long rx = 0, tx = 0;
    // Launch data for the VM process.
    std::string name, frontend, guest, guest_cwd, shared, floppy, log_dir, svc_log, os_type;
    long long memory_mb = 0, vrde_port = -1;
    int cpus = 1;
    int64_t svc_start_ms = 0;
    std::vector<std::string> vmlog;
    std::string powerup_fail;
    // VM log lines of a saved state the VM process cannot load (7.1 on): it writes them
    // and exits before the power-up.
    std::vector<std::string> ssm_fail;
    // Milliseconds after the machine runs when its service goes away (0: never).
    long long service_gone_ms = 0;
    // Milliseconds after the machine runs when the guest's CPU stops in a guru meditation.
    long long guru_ms = 0;
    bool no_process_id = false;
    bool powered_up = false;  // reached "running" once; a guest may end before startvm looks
    // The guest's clock (its "Guest Log:" time stamps): where a restored state left it, and
    // where it stands now (kept current at every state change).
    int64_t clock_base_us = 0, clock_us = 0;
};

bool load_runinfo(const std::string& path, RunInfo& out);
bool save_runinfo(const std::string& path, const RunInfo& info);
bool vm_process_alive(const RunInfo& info);

// A saved-state file (a machine's or an online snapshot's) carries the guest clock.
std::string saved_state_text(const std::string& machine, int64_t clock_us);
bool saved_state_whole(const std::string& text);     // as saved_state_text writes it
int64_t saved_state_clock(const std::string& path);  // 0 when none can be read

// Guest OS types: id and description.
bool find_os_type(const std::string& id, std::string& canonical, std::string& description);

class Store {
  public:
    explicit Store(std::string home);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& home() const { return home_; }
    std::string run_dir() const { return home_ + "/standin-run"; }
    std::string run_file(const Machine& m) const { return run_dir() + "/" + m.uuid + ".state"; }
    std::string svc_log() const { return home_ + "/VBoxSVC.log"; }

    void lock();
    void unlock();
    // Reads the registry and the machines; with only (a machine's name or UUID) just
    // that machine, found through the registry's index (entries without a name are read).
    void load(const std::string& only = "");
    void save();
    // Appends a time-stamped line to VBoxSVC.log.
    void svc_log_line(const std::string& text);

    Machine* find(const std::string& ref);
    Machine& need(const std::string& ref, const char* file);
    Machine* by_uuid(const std::string& uuid);

    Medium* medium(const std::string& uuid_or_path, const std::string& kind);
    Medium* medium_by_uuid(const std::string& uuid);
    // Opens a medium as VirtualBox's OpenMedium does: a known one is returned, an unknown
    // file is registered, a missing one fails with the file error.
    Medium& open_medium(const std::string& uuid_or_path, const std::string& kind, const char* file);
    void forget_medium(const std::string& uuid);
    // The UUID the file carries, "" when it has none yet; set_file_uuid writes a new one.
    std::string file_uuid(const std::string& location);
    void set_file_uuid(const std::string& location, const std::string& uuid);
    std::vector<std::string> users_of(const std::string& medium_uuid);  // machine uuids

    bool load_machine_file(const std::string& path, Machine& m);
    void write_machine(Machine& m);
    void add_machine(Machine m);
    void remove_machine(const std::string& uuid);

    std::string default_machine_folder() const { return home_ + "/VirtualBox VMs"; }

    std::vector<Machine> machines;
    Registry reg;
    std::string cwd;
    // What the version played puts into its logs and what a crashed VM process leaves.
    std::string release = "7.0.14 r161095";
    std::string crash_state = "aborted";

  private:
    void refresh_live(Machine& m);
    void settle(Machine& m);
    std::string home_;
    int lock_fd_ = -1;
    bool registry_dirty_ = false;

    bool read_only_ = false;

  public:
    void registry_changed() { registry_dirty_ = true; }
    // A query without a home given: read what is there, create and write nothing.
    void set_read_only() { read_only_ = true; }
};

std::string new_mac();
std::string format_of(const std::string& path);
bool controller_defaults(const std::string& bus, std::string& bus_name, std::string& model,
                         int& ports);
int max_ports(const std::string& bus_name);
int devices_per_port(const std::string& bus_name);
bool model_for(const std::string& given, const std::string& bus_name, std::string& model);

}  // namespace vbsi
