// The QEMU guest: a guest bundle (a tar archive of a kernel, an initramfs and an optional
// command line) or a raw, qcow2 or VDI disk image boots as a real virtual machine, a child
// of the VM process. QMP drives it over a socket pair; its serial console comes through a
// pipe; an agent inside the guest (virtio-serial port "vbox.agent") lets go of the 9p
// shared folder before a save, because QEMU refuses to save while one is mounted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
// No silent json-to-string conversions: a reply of another shape must not throw.
#define JSON_USE_IMPLICIT_CONVERSIONS 0
#include <nlohmann/json.hpp>

#include "guest.h"
#include "spawn_program.h"
#include "util.h"

namespace vbsi {
namespace {

constexpr int kKvmProbeMs = 5000;
// The drive that holds the snapshots and the machine state; the floppy, a raw image the
// host writes into, stays out of them as VirtualBox leaves a floppy image out.
constexpr const char* kDiskNode = "guest-disk";

void sleep_ms(int ms) {
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000L
    };
    nanosleep(&ts, nullptr);
}

using json = nlohmann::json;

// QEMU option values double their commas.
std::string opt(const std::string& s) {
    // "/tmp/a,b" becomes "/tmp/a,,b"; with a single comma QEMU would take "b" for the next option.
    std::string o;
    for (char ch : s) {
        o += ch;
        if (ch == ',') o += ',';
    }
    return o;
}

// The bundle's members by their base names: the kernel, the initramfs and the command
// line. tar writes each chosen member to a file of ours, so no path in the archive decides
// where anything goes.
bool unpack_bundle(const std::string& bundle, const std::string& dir, std::string& kernel,
                   std::string& initrd, std::string& cmdline, std::string& error) {
    // Lists the archive first, then extracts the wanted members one at a time. If several members
    // qualify as kernel or as initramfs, the last one listed is used.
    std::string tar = find_program("tar");
    std::string list;
    if (tar.empty() || !run_program({tar, "-tf", bundle}, &list)) {
        error = "cannot read the guest bundle '" + bundle + "'" +
                (tar.empty() ? " (tar is not installed)" : "");
        return false;
    }
    for (const auto& member : split(list, '\n')) {
        if (member.empty() || member.back() == '/') continue;
        std::string name = base_name(member);
        std::string* dest = nullptr;
        if (name == "vmlinux" || name == "vmlinuz" || name == "bzImage" || name == "kernel")
            dest = &kernel;
        else if (starts_with(name, "initrd") || starts_with(name, "initramfs"))
            dest = &initrd;
        // "--" and "--no-wildcards" make tar take the member's name literally, even if it begins
        // with a dash or holds a '*'.
        std::vector<std::string> extract{tar, "--no-wildcards", "-xOf", bundle, "--", member};
        if (name == "cmdline") {
            std::string text;
            // The command line is optional: if it cannot be extracted it stays empty and prepare()
            // fills in a default. Only the first 4096 bytes count.
            if (run_program(extract, &text)) cmdline = trim(text.substr(0, 4096));
            continue;
        }
        if (dest == nullptr) continue;
        std::string path = dir + "/" + name;
        // Written under a temporary name and renamed when complete, so a failed extraction never
        // leaves a half-written kernel under the final name.
        int out = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = out >= 0 && run_program(extract, nullptr, out);
        if (out >= 0) close(out);
        if (!ok || rename((path + ".tmp").c_str(), path.c_str()) != 0) {
            unlink((path + ".tmp").c_str());
            error = "cannot unpack the guest bundle '" + bundle + "'";
            return false;
        }
        *dest = path;
    }
    if (kernel.empty() || initrd.empty()) {
        error = "the guest bundle '" + bundle + "' holds no kernel and initramfs";
        return false;
    }
    return true;
}

// KVM can run a guest only where the CPU offers VT-x or AMD-V to us; without either,
// /dev/kvm may be there yet never run one, and a probe would only cost its wait.
bool kvm_usable() {
    if (access("/dev/kvm", R_OK | W_OK) != 0) return false;
    std::string cpuinfo;
    if (!read_file("/proc/cpuinfo", cpuinfo)) return true;  // the probe decides
    for (const auto& line : split(cpuinfo, '\n')) {
        if (!starts_with(line, "flags")) continue;
        for (const auto& flag : split(line, ' '))
            if (flag == "vmx" || flag == "svm") return true;
        // The first "flags" line decides for all processors. A cpuinfo with no such line falls out
        // of the loop and leaves the answer to the probe in start().
        return false;
    }
    return true;
}

// The string at a JSON pointer ("/return/status"), "" when it is not there or not a string.
std::string text_at(const json& j, const char* pointer) {
    // Existence and type are tested before the value is fetched, since at() and get() would throw
    // on a reply of another shape.
    json::json_pointer p(pointer);
    if (!j.is_object() || !j.contains(p)) return "";
    const json& v = j.at(p);
    return v.is_string() ? v.get<std::string>() : "";
}

// A QMP command with its arguments.
json command(const char* name, json arguments = json::object()) {
    json c = {{"execute", name}};
    // The "arguments" key is left out entirely when there are none.
    if (!arguments.empty()) c["arguments"] = std::move(arguments);
    return c;
}

const json STOP = command("stop");
const json CONT = command("cont");

// Runs QEMU as a child and talks to it synchronously: each QMP command waits for its answer, and
// events met meanwhile are noted for later. start() chooses files and accelerator and brings the
// machine up; service() then moves output, applies the duty cycle and notices the exit. quitting_
// separates an exit we asked for from one the guest caused, and only the latter makes ended()
// true.
class QemuGuest : public Guest {
  public:
    explicit QemuGuest(GuestHost& h) : h_(h) {}
    // stop() may already have run; a second call finds no process and no cgroup and does nothing
    // more than drain.
    ~QemuGuest() override { stop(); }

    bool start(std::string& error) override {
        qemu_ = find_program("qemu-system-x86_64");
        if (qemu_.empty()) {
            error =
                "QEMU (qemu-system-x86_64) is not installed: the guest cannot boot "
                "(VERR_FILE_NOT_FOUND)";
            h_.log("QEMU: " + error);
            return false;
        }
        dir_ = dir_name(h_.info.log_dir) + "/standin-qemu";
        make_dirs(dir_);
        if (!prepare(error)) {
            h_.log("QEMU: " + error);
            return false;
        }
        // prepare() sets at most one of the two: incoming_ for a saved state, loadvm_ for a
        // snapshot. With both empty the guest boots afresh.
        bool restoring = !incoming_.empty() || !loadvm_.empty();
        std::string accel = "tcg";
        if (restoring) {
            std::string a;
            // Machine state goes back to the accelerator it ran under last, as noted in the
            // "accel" file by an earlier start; if the file is missing or says anything but "kvm",
            // TCG is used.
            if (read_file(dir_ + "/accel", a) && trim(a) == "kvm") accel = "kvm";
        } else if (kvm_usable()) {
            accel = "kvm";
        }
        if (!launch(accel, error)) return false;
        // Only a fresh boot is probed. A restored guest may have nothing to print, and its silence
        // would be mistaken for a stuck KVM.
        if (accel == "kvm" && !restoring && !await_first_byte()) {
            h_.log("QEMU: no output from the guest within " + std::to_string(kKvmProbeMs / 1000) +
                   " s under KVM; booting it under TCG");
            kill_qemu();
            accel = "tcg";
            if (!launch(accel, error)) return false;
        }
        // Written only once the launch has succeeded, and after a possible change to TCG, so that
        // a later restore reads the accelerator really in use.
        write_file_atomic(dir_ + "/accel", accel + "\n");
        if (!incoming_.empty()) {
            // The saved state loads first; the machine goes on once it is in.
            std::string st;
            int64_t deadline = mono_us() + 120LL * 1000 * 1000;
            while (mono_us() < deadline) {
                st = migrate_status();
                // An empty status means loading has not reported yet, so the wait goes on. A lost
                // monitor ends it early, as QEMU is then gone; otherwise it lasts up to 120
                // seconds.
                if (st == "completed" || st == "failed" || qmp_fd_ < 0) break;
                sleep_ms(50);
            }
            if (st != "completed") {
                error = "Failed to load the saved state (VERR_SSM_LOADED_TOO_LITTLE)";
                h_.log("QEMU: the saved state did not load (" + st + ")");
                kill_qemu();
                return false;
            }
            h_.log("SSM: loaded the saved state from " + incoming_);
        }
        if (!loadvm_.empty()) {
            std::string err = run_job("snapshot-load", {{"tag", loadvm_}, {"vmstate", kDiskNode}});
            if (!err.empty()) {
                error = "Failed to load the snapshot (VERR_SSM_LOADED_TOO_LITTLE)";
                h_.log("QEMU: the snapshot " + loadvm_ + " did not load: " + err);
                kill_qemu();
                return false;
            }
        }
        if (restoring) {
            // Needed in both cases: a snapshot is loaded into a machine started with -S, and a
            // saved state was written while the machine was stopped.
            qmp(CONT);
            // The state was saved with the shared folder let go: take it back.
            if (!h_.info.shared.empty()) agent("thaw", 10000);
        }
        // A new QEMU process starts with the link up and no cap, so both settings are applied
        // again on every start.
        if (!h_.info.cable) set_link(false);
        if (h_.info.cpu_cap < 100) set_cap(h_.info.cpu_cap);
        return true;
    }

    void watch(std::vector<pollfd>& fds) override {
        // The agent's socket is missing here on purpose of the protocol: the agent speaks only
        // when asked, and agent() waits for that answer itself.
        if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
        if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
        if (qmp_fd_ >= 0) fds.push_back({qmp_fd_, POLLIN, 0});
    }

    int service() override {
        drain(false);
        read_events(0);
        int timeout = 100;
        // Duty-cycling is the fallback for when no cgroup limits the CPU. At a cap of 40 the first
        // pass stops the machine for 60 ms, the next lets it run for 40 ms.
        if (pid_ > 0 && cgroup_.empty() && h_.info.cpu_cap < 100 && h_.info.state == "running" &&
            !busy_) {
            int64_t now = mono_us();
            if (now >= duty_next_) {
                duty_stopped_ = !duty_stopped_;
                qmp(duty_stopped_ ? STOP : CONT);
                int share = duty_stopped_ ? 100 - h_.info.cpu_cap : h_.info.cpu_cap;
                duty_next_ = now + share * 1000;
            }
            timeout = static_cast<int>(std::max<int64_t>(1, (duty_next_ - now) / 1000));
        }
        // Comes last, so output and events already waiting are handled before an exit is looked
        // for.
        reap(false);
        return timeout;
    }

    bool ended(GuestEnd& how) override {
        if (ended_) how = end_;
        return ended_;
    }

    std::string pause() override {
        json r = qmp(STOP);
        // From here the machine is stopped by request, not by the duty cycle. Clearing the flag
        // makes the first flip after a resume a stop, in step with what QEMU is doing.
        duty_stopped_ = false;
        return qmp_error(r);
    }
    std::string resume() override {
        duty_stopped_ = false;
        return qmp_error(qmp(CONT));
    }

    std::string save() override {
        // A save that fails leaves the machine stopped, as it was asked for.
        std::string err = write_state();
        // Letting go of the shared folder may have set the guest running, so a failure on the way
        // has to stop it again.
        if (!err.empty()) qmp(STOP);
        return err;
    }

    std::string snapshot(const std::string& tag) override {
        if (!safe_tag(tag)) return "Invalid snapshot name";
        // Recorded before let_go_of_share(), which may continue the machine. A stop by the duty
        // cycle counts too, so that duty_stopped_ still tells the truth once the machine is put
        // back.
        bool was_stopped = h_.info.state != "running" || duty_stopped_;
        std::string err = let_go_of_share();
        if (err.empty()) {
            err = run_job("snapshot-save", {{"tag", tag}, {"vmstate", kDiskNode}});
            if (!err.empty()) err = "savevm: " + err;
            // Sent whether or not the job succeeded: the guest gave up its shared folder and would
            // otherwise stay without it.
            agent("thaw", 30000);
        }
        if (was_stopped)
            qmp(STOP);
        else
            qmp(CONT);
        if (err.empty()) h_.log("SSM: snapshot " + tag + " saved in " + disk_);
        return err;
    }

    void drop_snapshot(const std::string& tag) override {
        // The result is dropped, so a snapshot that cannot be deleted raises no error.
        if (safe_tag(tag)) run_job("snapshot-delete", {{"tag", tag}});
    }

    void set_cap(int cap) override {
        // VBOX_STANDIN_CPU_CAP=duty: duty-cycling even where a cgroup could be made.
        const char* how = getenv("VBOX_STANDIN_CPU_CAP");
        bool duty_only = how && std::string(how) == "duty";
        // A cgroup is made at the first cap below 100 and then kept, so later changes, a return to
        // 100 included, only rewrite its quota. If none can be made, nothing is set here and
        // service() does the capping.
        if (!cgroup_.empty() || (cap < 100 && !duty_only && try_cgroup())) {
            write_quota(cap);
            return;
        }
        // The duty cycle ends at 100, so a machine caught in its stopped share must be continued
        // here.
        if (cap == 100 && duty_stopped_ && h_.info.state == "running") {
            qmp(CONT);
            duty_stopped_ = false;
        }
    }

    void set_link(bool up) override { qmp(command("set_link", {{"name", "n0"}, {"up", up}})); }

    std::string set_nat(const std::vector<NatRule>& rules) override {
        std::string err;
        // Removals go first so that a changed rule can have its host port again: moving tcp port
        // 2222 from guest port 22 to 23 removes the old forward, then adds the new one. Rules that
        // are the same in both lists are left alone, which keeps their forward in place.
        for (const auto& r : nat_)
            if (std::none_of(rules.begin(), rules.end(),
                             [&r](const NatRule& n) { return hostfwd(n) == hostfwd(r); }))
                hmp("hostfwd_remove n0 " + r.proto + ":" + r.host_ip + ":" +
                    std::to_string(r.host_port));
        for (const auto& r : rules)
            if (std::none_of(nat_.begin(), nat_.end(),
                             [&r](const NatRule& n) { return hostfwd(n) == hostfwd(r); }))
                if (std::string t = trim(hmp("hostfwd_add n0 " + hostfwd(r))); !t.empty())
                    err = "Could not forward host port " + std::to_string(r.host_port) + ": " + t;
        nat_ = rules;
        return err;
    }

    void acpi() override { qmp(command("system_powerdown")); }

    void stop() override {
        if (pid_ > 0) {
            if (qmp_fd_ >= 0) {
                // Set before the command goes out, because QEMU may exit at once and reap() would
                // otherwise record it as the guest's own end.
                quitting_ = true;
                qmp(command("quit"));
            }
            // QEMU gets 5 seconds to exit in good order, then is killed.
            int64_t deadline = mono_us() + 5LL * 1000 * 1000;
            while (pid_ > 0 && mono_us() < deadline) {
                reap(false);
                if (pid_ > 0) sleep_ms(10);
            }
            if (pid_ > 0) kill_qemu();
        }
        drain(true);
        if (!cgroup_.empty()) {
            // A cgroup can be removed only when no process is left in it, so this follows the
            // wait.
            rmdir(cgroup_.c_str());
            cgroup_.clear();
        }
    }

    // QEMU is started as leader of its own group, so its pid is also the group's id; it becomes 0
    // once the process has been reaped.
    int pgid() const override { return pid_; }

  private:
    std::string write_state() {
        // The order matters: the agent needs a running guest to release the folder, so this
        // precedes the stop, and the stop precedes the migration so that memory no longer changes
        // while it is written. Later failures send "thaw" to give the folder back.
        std::string err = let_go_of_share();
        if (!err.empty()) return err;
        std::string file = dir_ + "/saved-state";
        // Readable by the owner alone, since the file will hold the guest's whole memory.
        int fd = open((file + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            agent("thaw", 30000);
            return "cannot write the state file '" + file + "': " + strerror(errno);
        }
        qmp(STOP);
        // Raises QEMU's migration speed limit to 10000000000 bytes a second; the default is meant
        // for network links and would slow down writing to a file.
        qmp(command("migrate-set-parameters", {{"max-bandwidth", 10000000000LL}}));
        // Hands QEMU the open file under the name "sav", which the migrate command then refers to
        // as "fd:sav".
        json r = qmp_with_fd(command("getfd", {{"fdname", "sav"}}), fd);
        // Passing the descriptor gave QEMU a duplicate of its own, so ours can go.
        close(fd);
        if (!qmp_error(r).empty()) {
            agent("thaw", 30000);
            return qmp_error(r);
        }
        r = qmp(command("migrate", {{"uri", "fd:sav"}}));
        // An empty st means still running. A refused migrate command starts as "failed" and skips
        // the loop; otherwise the status is asked for every 20 ms for up to 300 seconds.
        std::string st = qmp_error(r).empty() ? "" : "failed";
        int64_t deadline = mono_us() + 300LL * 1000 * 1000;
        while (st.empty() && mono_us() < deadline && qmp_fd_ >= 0) {
            std::string s = migrate_status();
            if (s == "completed" || s == "failed" || s == "cancelled")
                st = s;
            else
                sleep_ms(20);
        }
        if (st != "completed") {
            unlink((file + ".tmp").c_str());
            agent("thaw", 30000);
            return "the machine state could not be written (" + (st.empty() ? "timeout" : st) + ")";
        }
        // Only a completed state takes the final name, so a failed save leaves the earlier one
        // untouched.
        rename((file + ".tmp").c_str(), file.c_str());
        h_.log("SSM: saved the machine state to " + file);
        // The state is on disk, so the exit that follows is expected and must not count as the
        // guest ending.
        quitting_ = true;
        return "";
    }

    static bool safe_tag(const std::string& t) {
        // Up to 63 digits, lower-case letters and dashes. With no spaces possible, prepare() can
        // look for a tag as a whole word in a listing; upper case is refused.
        return !t.empty() && t.size() < 64 && std::all_of(t.begin(), t.end(), [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '-';
        });
    }

    static std::string hostfwd(const NatRule& r) {
        // Yields the form QEMU expects, "tcp::2222-:22" when both addresses are empty. set_nat()
        // also compares rules by this text, so two rules that differ only in name count as the
        // same.
        return r.proto + ":" + r.host_ip + ":" + std::to_string(r.host_port) + "-" + r.guest_ip +
               ":" + std::to_string(r.guest_port);
    }

    // The disk QEMU writes (and keeps snapshots in), the kernel or image to boot, and what a
    // restore resumes from.
    bool prepare(std::string& error) {
        const std::string& disk = h_.launch.disk;
        std::string qemu_img = find_program("qemu-img");
        if (disk_kind(disk) == DiskKind::bundle) {
            if (!unpack_bundle(disk, dir_, kernel_, initrd_, cmdline_, error)) return false;
            // The console has to be ttyS0 because that serial port is what we read. panic=-1 makes
            // the kernel reboot at once after a panic, which -no-reboot turns into an exit of
            // QEMU.
            if (cmdline_.empty()) cmdline_ = "console=ttyS0 quiet panic=-1";
            // A bundle runs from its initramfs and brings no disk, so this small image exists to
            // give snapshots a place. It is created once and kept, as recreating it would lose
            // them.
            disk_ = dir_ + "/state.qcow2";
            if (!path_exists(disk_) &&
                (qemu_img.empty() ||
                 !run_program({qemu_img, "create", "-q", "-f", "qcow2", disk_, "64M"}))) {
                error = "cannot create the state disk '" + disk_ + "' (qemu-img)";
                return false;
            }
        } else if (image_format(disk) == "qcow2") {
            disk_ = disk;
        } else {
            // Snapshots need qcow2: raw and VDI images get an overlay that takes the writes.
            disk_ = dir_ + "/overlay.qcow2";
            // An existing overlay is reused, since it holds everything the guest has written so
            // far; the original image is only its backing file and stays unchanged.
            if (!path_exists(disk_) &&
                (qemu_img.empty() || !run_program({qemu_img, "create", "-q", "-f", "qcow2", "-b",
                                                   disk, "-F", image_format(disk), disk_}))) {
                error = "cannot create the overlay '" + disk_ + "' (qemu-img)";
                return false;
            }
        }
        // If the saved state is missing, incoming_ stays empty and the machine simply boots.
        if (h_.info.restored == "saved" && path_exists(dir_ + "/saved-state")) {
            incoming_ = dir_ + "/saved-state";
        } else if (h_.info.restored == "snapshot" && safe_tag(h_.launch.snapshot)) {
            std::string list;
            if (!qemu_img.empty() &&
                run_program({qemu_img, "snapshot", "-l", "-U", disk_}, &list) &&
                list.find(" " + h_.launch.snapshot + " ") != std::string::npos)
                loadvm_ = h_.launch.snapshot;
            else
                h_.log("QEMU: snapshot " + h_.launch.snapshot + " is not in " + disk_ +
                       "; the guest boots afresh");
        }
        // Must be set before launch(), which builds the initial port forwards from it.
        nat_ = h_.launch.nat;
        return true;
    }

    bool launch(const std::string& accel, std::string& error) {
        // In all four pairs, end 0 is ours and end 1 goes to QEMU.
        int qm[2], ag[2], out[2], err[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qm) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ag) != 0 ||
            pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            error = std::string("cannot set up QEMU's channels: ") + strerror(errno);
            return false;
        }
        int incoming_fd = -1;
        if (!incoming_.empty()) incoming_fd = open(incoming_.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<std::string> a = {qemu_,
                                      "-name",
                                      opt(h_.info.name),
                                      "-nodefaults",
                                      "-no-user-config",
                                      "-display",
                                      "none",
                                      "-no-reboot",
                                      "-accel",
                                      accel,
                                      "-m",
                                      std::to_string(std::max(64LL, h_.info.memory_mb)),
                                      "-smp",
                                      std::to_string(std::max(1, h_.info.cpus))};
        if (!kernel_.empty()) {
            a.insert(a.end(), {"-kernel", kernel_, "-initrd", initrd_, "-append", cmdline_});
        }
        // Our state disk and overlay are always qcow2; only a disk used as it is has its format
        // looked up.
        std::string fmt = disk_ == h_.launch.disk ? image_format(disk_) : "qcow2";
        // The node name is how run_job() tells QEMU which disk a snapshot concerns, so both use
        // kDiskNode.
        a.insert(a.end(), {"-drive", "file=" + opt(disk_) + ",format=" + fmt +
                                         ",if=virtio,id=disk0,node-name=" + kDiskNode});
        if (!h_.info.floppy.empty())
            a.insert(a.end(), {"-drive", "if=floppy,format=raw,file=" + opt(h_.info.floppy)});
        if (!h_.info.shared.empty() && is_dir(h_.info.shared))
            a.insert(a.end(), {"-virtfs", "local,path=" + opt(h_.info.shared) +
                                              ",mount_tag=shared,security_model=none,id=shared"});
        std::string net = "user,id=n0";
        for (const auto& r : nat_) net += ",hostfwd=" + opt(hostfwd(r));
        a.insert(a.end(), {"-netdev", net, "-device", "virtio-net-pci,netdev=n0"});
        // The guest's serial console becomes QEMU's standard output, which is why drain() treats
        // that pipe as guest lines and the error pipe as QEMU's own.
        a.insert(a.end(), {"-chardev", "stdio,id=ser0,signal=off", "-serial", "chardev:ser0"});
        a.insert(a.end(), {"-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control"});
        a.insert(a.end(), {"-chardev", "socket,id=agent,fd=4", "-device", "virtio-serial-pci",
                           "-device", "virtserialport,chardev=agent,name=vbox.agent"});
        if (incoming_fd >= 0) a.insert(a.end(), {"-incoming", "fd:5"});
        // A snapshot loads over QMP before the guest runs (-loadvm would want every
        // writable drive, the floppy too, to hold snapshots).
        if (!loadvm_.empty()) a.push_back("-S");
        std::string line = "QEMU:";
        for (const auto& w : a) line += " " + w;
        h_.log(line);
        SPAWN spawn;
        spawn.argv = a;
        // The numbers are fixed by the arguments above: fd=3 is QMP, fd=4 the agent and fd:5 the
        // saved state. Change one side only together with the other.
        spawn.fds = {{1, out[1]}, {2, err[1]}, {3, qm[1]}, {4, ag[1]}};
        if (incoming_fd >= 0) spawn.fds.push_back({5, incoming_fd});
        spawn.new_group = true;
        spawn.die_with_parent = true;
        pid_t pid = spawn_program(spawn);
        if (pid < 0) {
            for (int fd : {qm[0], qm[1], ag[0], ag[1], out[0], out[1], err[0], err[1], incoming_fd})
                if (fd >= 0) close(fd);
            error = std::string("cannot start QEMU: ") + strerror(static_cast<int>(-pid));
            return false;
        }
        // Our copies of QEMU's ends have to be closed, or its exit would never show up as end of
        // file on our side.
        close(qm[1]);
        close(ag[1]);
        close(out[1]);
        close(err[1]);
        if (incoming_fd >= 0) close(incoming_fd);
        pid_ = pid;
        qmp_fd_ = qm[0];
        agent_fd_ = ag[0];
        out_fd_ = out[0];
        err_fd_ = err[0];
        // Only the output pipes are made non-blocking, because drain() reads them until they are
        // empty. The two sockets are polled before each read.
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
        // The greeting, then the capabilities handshake.
        std::string greeting;
        // QEMU speaks first and accepts no other command until qmp_capabilities has been answered.
        // Up to 30 seconds are allowed for the greeting.
        if (!read_line(qmp_fd_, qmp_buf_, greeting, 30000) ||
            greeting.find("\"QMP\"") == std::string::npos ||
            !qmp_error(qmp(command("qmp_capabilities"))).empty()) {
            drain(true);
            error = "QEMU did not start (VERR_VM_DRIVER_NOT_ACCESSIBLE)";
            h_.log("QEMU: no monitor greeting");
            kill_qemu();
            return false;
        }
        return true;
    }

    // Waits for the guest's first console byte, which a stuck KVM never gives.
    bool await_first_byte() {
        int64_t deadline = mono_us() + kKvmProbeMs * 1000LL;
        // Also ends when QEMU exits, since reap() then sets pid_ to 0. Error output does not
        // count: drain() sets seen_output_ for the console pipe alone.
        while (!seen_output_ && mono_us() < deadline && pid_ > 0) {
            pollfd p{out_fd_, POLLIN, 0};
            poll(&p, 1, 50);
            drain(false);
            reap(false);
        }
        return seen_output_;
    }

    // Ends QEMU at once and resets descriptors and buffers so that launch() can run again on the
    // same object. It waits for the process itself instead of going through reap(), so the kill is
    // not recorded as an end of the guest.
    void kill_qemu() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
        drain(true);
        for (int* fd : {&qmp_fd_, &agent_fd_, &out_fd_, &err_fd_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        // Leftovers from the old process would otherwise be read as the next one's greeting or
        // answer.
        qmp_buf_.clear();
        agent_buf_.clear();
        seen_output_ = false;
    }

    static bool read_line(int fd, std::string& buf, std::string& line, int timeout_ms) {
        int64_t deadline = mono_us() + timeout_ms * 1000LL;
        for (;;) {
            // Buffered text is looked at before the descriptor: with "a\nb" in buf this call
            // returns "a" and leaves "b" for the next. On a timeout, an unfinished line stays in
            // buf and can still be completed later.
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>((deadline - mono_us()) / 1000);
            if (left <= 0 || fd < 0) return false;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interruption goes back to the top, where the remaining time is
            // worked out again.
            if (poll(&p, 1, left) <= 0) continue;
            char b[4096];
            ssize_t n = read(fd, b, sizeof b);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
            if (n > 0) buf.append(b, static_cast<size_t>(n));
        }
    }

    void note_event(const json& message) {
        if (!message.is_object()) return;
        std::string event = text_at(message, "/event");
        // Kept for reap(), which uses it to tell a power-off from a crash. A later event
        // overwrites an earlier one.
        if (event == "SHUTDOWN") shutdown_reason_ = text_at(message, "/data/reason");
        if (event == "GUEST_PANICKED") shutdown_reason_ = "guest-panic";
    }

    static json parse(const std::string& line) {
        // With false as the last argument, malformed text yields a discarded value instead of an
        // exception; that and anything else that is no object becomes null.
        json j = json::parse(line, nullptr, false);
        return j.is_object() ? j : json();
    }

    // Handles the events QMP sent on its own.
    void read_events(int timeout_ms) {
        if (qmp_fd_ < 0) return;
        pollfd p{qmp_fd_, POLLIN, 0};
        // Reads only what is ready. Answers found here are thrown away along with unknown events,
        // so it must not run between sending a command and reading its reply.
        while (poll(&p, 1, timeout_ms) > 0) {
            char b[4096];
            ssize_t n = read(qmp_fd_, b, sizeof b);
            if (n <= 0) {
                close(qmp_fd_);
                // -1 is how the rest of the class learns that QEMU is gone. The lines already
                // buffered are still handled below, so a SHUTDOWN sent just before the exit is not
                // lost.
                qmp_fd_ = -1;
                break;
            }
            qmp_buf_.append(b, static_cast<size_t>(n));
        }
        size_t nl;
        while ((nl = qmp_buf_.find('\n')) != std::string::npos) {
            note_event(parse(qmp_buf_.substr(0, nl)));
            qmp_buf_.erase(0, nl + 1);
        }
    }

    // One command, its answer (events met on the way are noted); null when QEMU is gone.
    json qmp(const json& cmd) { return qmp_with_fd(cmd, -1); }

    json qmp_with_fd(const json& cmd, int fd) {
        if (qmp_fd_ < 0) return json();
        // Clears out events and late answers first, so that the next answer read belongs to this
        // command. This may find the socket closed, hence the second test.
        read_events(0);
        if (qmp_fd_ < 0) return json();
        std::string text = cmd.dump() + "\n";
        msghdr msg{};
        iovec iov{text.data(), text.size()};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        if (fd >= 0) {
            msg.msg_control = ctl;
            msg.msg_controllen = sizeof ctl;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            // SCM_RIGHTS passes an open descriptor over a Unix socket, as "getfd" requires; it has
            // to travel in the same message as the command.
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        // MSG_NOSIGNAL turns a vanished QEMU into an error result; without it SIGPIPE could end
        // the VM process.
        if (sendmsg(qmp_fd_, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return json();
        std::string line;
        busy_ = true;
        // The 120 seconds apply to each line, so events arriving in between renew the wait.
        while (read_line(qmp_fd_, qmp_buf_, line, 120000)) {
            json reply = parse(line);
            if (reply.contains("event")) {
                note_event(reply);
                continue;
            }
            if (!reply.contains("return") && !reply.contains("error")) continue;
            busy_ = false;
            return reply;
        }
        busy_ = false;
        return json();
    }

    static std::string qmp_error(const json& reply) {
        // null stands for a lost or silent monitor, which must not pass for success; an answer
        // without "error" is a success, whatever it returns.
        if (reply.is_null()) return "QEMU does not answer";
        if (!reply.contains("error")) return "";
        std::string d = text_at(reply, "/error/desc");
        return d.empty() ? "QEMU refused the request" : d;
    }

    std::string migrate_status() {
        // "" when no migration has been reported or QEMU does not answer, so callers that wait on
        // it also check qmp_fd_.
        return text_at(qmp(command("query-migrate")), "/return/status");
    }

    // A human monitor command; its text, which is where such commands put their errors.
    std::string hmp(const std::string& line) {
        json r = qmp(command("human-monitor-command", {{"command-line", line}}));
        if (!qmp_error(r).empty()) return qmp_error(r);
        return text_at(r, "/return");
    }

    // A snapshot job on the disk alone, waited for to its end; "" when it succeeded.
    std::string run_job(const char* name, json arguments) {
        // One fixed id is enough because this function waits for its job to end before returning.
        // Acceptance of the command only means the job was started; whether it worked is known
        // once its status is "concluded".
        const std::string id = "vbox-standin-job";
        arguments["job-id"] = id;
        arguments["devices"] = json::array({kDiskNode});
        std::string err = qmp_error(qmp(command(name, std::move(arguments))));
        if (!err.empty()) return err;
        int64_t deadline = mono_us() + 300LL * 1000 * 1000;
        for (;;) {
            json jobs = qmp(command("query-jobs"));
            if (jobs.is_null()) return "QEMU does not answer";
            const json* job = nullptr;
            const json& list = jobs.is_object() && jobs.contains("return") ? jobs["return"] : jobs;
            if (list.is_array())
                for (const auto& j : list)
                    if (text_at(j, "/id") == id) job = &j;
            if (job == nullptr) return "the job " + std::string(name) + " is gone";
            if (text_at(*job, "/status") == "concluded") {
                err = text_at(*job, "/error");
                // A concluded job stays listed, error text included, until it is dismissed. It
                // also keeps its id, so the next job could not start without this.
                qmp(command("job-dismiss", {{"id", id}}));
                return err;
            }
            // Gives up waiting after 300 seconds; the job itself is not cancelled.
            if (mono_us() > deadline) return "the job " + std::string(name) + " did not end";
            sleep_ms(20);
        }
    }

    // Asks the guest's agent; "" when it answered "ok".
    std::string agent(const std::string& what, int timeout_ms) {
        if (agent_fd_ < 0) return "no guest agent";
        std::string text = what + "\n";
        // One line out, one line back. A guest without an agent never answers, so the caller's
        // timeout sets how long that costs.
        if (send(agent_fd_, text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size()))
            return "the guest agent is gone";
        std::string line;
        if (!read_line(agent_fd_, agent_buf_, line, timeout_ms))
            return "the guest agent did not answer";
        line = trim(line);
        return line == "ok" ? "" : line;
    }

    // Before a save: the guest must run for its agent to unmount the shared folder, and
    // QEMU must no longer see it mounted.
    std::string let_go_of_share() {
        if (qmp_fd_ < 0) return "QEMU does not answer";
        // With nothing blocking a save, the guest is neither continued nor asked, so a stopped
        // machine stays stopped.
        if (!blocked()) return "";
        qmp(CONT);
        std::string err = agent("freeze", 60000);
        if (!err.empty()) return "the guest did not let go of the shared folder: " + err;
        int64_t deadline = mono_us() + 30LL * 1000 * 1000;
        // The agent's "ok" only says the guest has unmounted; QEMU may take a moment to drop its
        // block, so that is waited for up to 30 seconds.
        while (blocked()) {
            if (mono_us() > deadline) {
                agent("thaw", 30000);
                return "the shared folder stays mounted in the guest";
            }
            sleep_ms(20);
        }
        return "";
    }

    bool blocked() {
        json r = qmp(command("query-migrate"));
        // QEMU lists "blocked-reasons" only while something prevents a migration. No answer at all
        // counts as not blocked.
        return r.is_object() && r.contains(json::json_pointer("/return/blocked-reasons"));
    }

    bool try_cgroup() {
        // cgroup v2 first, then v1's cpu controller; either only where we may write.
        std::string self;
        read_file("/proc/self/cgroup", self);
        for (const auto& l : split(self, '\n')) {
            // Each line reads id:controllers:path. "0::/a" gives /sys/fs/cgroup/a, and
            // "4:cpu,cpuacct:/a" gives /sys/fs/cgroup/cpu,cpuacct/a.
            std::vector<std::string> f = split(l, ':');
            if (f.size() < 3) continue;
            std::string base;
            if (f[0] == "0" && f[1].empty())
                base = "/sys/fs/cgroup" + f[2];
            else if (f[1] == "cpu" || f[1] == "cpu,cpuacct" || f[1] == "cpuacct,cpu")
                base = "/sys/fs/cgroup/" + f[1] + f[2];
            else
                continue;
            // Part of the machine's UUID plus our pid keeps machines that run side by side apart.
            std::string cg = base + (base.back() == '/' ? "" : "/") + "vbox-standin-" +
                             h_.uuid.substr(0, 8) + "-" + std::to_string(getpid());
            if (mkdir(cg.c_str(), 0755) != 0 && errno != EEXIST) continue;
            // The limit file appears only if the CPU controller is active for this group. Without
            // it, or if QEMU cannot be moved in, the directory is removed and the next line is
            // tried.
            bool v2 = path_exists(cg + "/cpu.max");
            bool v1 = path_exists(cg + "/cpu.cfs_quota_us");
            if ((v2 || v1) && append_file(cg + "/cgroup.procs", std::to_string(pid_) + "\n")) {
                cgroup_ = cg;
                cgroup_v2_ = v2;
                // Threads QEMU starts later inherit the group; the ones it has are moved too.
                if (DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
                    while (dirent* e = readdir(d))
                        if (e->d_name[0] != '.')
                            append_file(cg + (v2 ? "/cgroup.threads" : "/tasks"),
                                        std::string(e->d_name) + "\n");
                    closedir(d);
                }
                h_.log("QEMU: CPU cap through the cgroup " + cg);
                return true;
            }
            rmdir(cg.c_str());
        }
        return false;
    }

    void write_quota(int cap) {
        // The cap applies to each virtual CPU, so the quota grows with their number: a cap of 50
        // with 4 CPUs gives 100000 * 50 / 100 * 4 = 200000 microseconds per 100000, two full host
        // CPUs.
        long long period = 100000, quota = period * cap / 100 * std::max(1, h_.info.cpus);
        if (cgroup_v2_)
            write_file_plain(cgroup_ + "/cpu.max",
                             cap >= 100 ? "max 100000" : std::to_string(quota) + " 100000");
        else {
            write_file_plain(cgroup_ + "/cpu.cfs_period_us", std::to_string(period));
            write_file_plain(cgroup_ + "/cpu.cfs_quota_us",
                             cap >= 100 ? "-1" : std::to_string(quota));
        }
    }

    static void write_file_plain(const std::string& path, const std::string& text) {
        // Opens without creating: a cgroup's control files exist already and must be written in
        // place, not replaced by a renamed copy. Failures are ignored, leaving the former limit.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }

    void drain(bool flush) {
        for (int* fd : {&out_fd_, &err_fd_}) {
            if (*fd < 0) continue;
            // Each stream keeps its own unfinished line, so console text and QEMU's messages never
            // mix within one.
            std::string& part = fd == &out_fd_ ? out_part_ : err_part_;
            char buf[4096];
            for (;;) {
                ssize_t n = read(*fd, buf, sizeof buf);
                if (n > 0) {
                    part.append(buf, static_cast<size_t>(n));
                    if (fd == &out_fd_) seen_output_ = true;
                    continue;
                }
                if (n == 0) {
                    close(*fd);
                    *fd = -1;
                }
                break;
            }
        }
        emit(out_part_, flush, true);
        emit(err_part_, flush, false);
    }

    void emit(std::string& part, bool flush, bool console) {
        size_t nl;
        // On a flush, the tail without a newline is treated as a last line; erasing it whole is
        // what ends the loop.
        while ((nl = part.find('\n')) != std::string::npos || (flush && !part.empty())) {
            std::string l = nl == std::string::npos ? part : part.substr(0, nl);
            part.erase(0, nl == std::string::npos ? part.size() : nl + 1);
            // Serial consoles end lines with "\r\n", and the carriage return does not belong in
            // the log.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (console)
                h_.guest_line(l);
            else
                h_.log("QEMU: " + l);
        }
    }

    void reap(bool) {
        if (pid_ <= 0) return;
        int st = 0;
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w != pid_) return;
        pid_ = 0;
        // Only after the exit is everything QEMU sent certain to be waiting. The events must be
        // read before the cause is judged below, as they carry the shutdown reason.
        read_events(0);
        drain(true);
        // An exit after "quit" or a finished save is ours, so ended_ stays false.
        if (quitting_) return;
        ended_ = true;
        if (WIFSIGNALED(st)) {
            end_.aborted = true;
            end_.why = "QEMU terminated by signal " + std::to_string(WTERMSIG(st)) + " (" +
                       strsignal(WTERMSIG(st)) + ")";
        } else if (shutdown_reason_ == "guest-shutdown") {
            // The one ending that counts as normal: the guest itself switched the machine off.
            end_.why = "Guest powered off (QEMU exited with status " +
                       std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 0) + ")";
        } else {
            // Everything else is an abort, even with exit status 0. A guest that reboots ends here
            // because of -no-reboot, as "Guest stopped: guest-reset (QEMU exit status 0)".
            end_.aborted = true;
            end_.why = "Guest stopped: " +
                       (shutdown_reason_.empty() ? std::string("QEMU exited") : shutdown_reason_) +
                       " (QEMU exit status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 0) +
                       ")";
        }
    }

    GuestHost& h_;
    std::string qemu_, dir_, kernel_, initrd_, cmdline_, disk_, incoming_, loadvm_;
    std::vector<NatRule> nat_;
    pid_t pid_ = 0;
    int qmp_fd_ = -1, agent_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    // An empty cgroup_ means that the duty cycle does the capping.
    std::string qmp_buf_, agent_buf_, out_part_, err_part_, shutdown_reason_, cgroup_;
    bool cgroup_v2_ = false, seen_output_ = false, quitting_ = false, ended_ = false;
    bool duty_stopped_ = false, busy_ = false;
    int64_t duty_next_ = 0;
    GuestEnd end_;
};

}  // namespace

std::unique_ptr<Guest> make_qemu_guest(GuestHost& host) {
    // host is kept by reference and used even by the destructor, through stop(), so it has to
    // outlive the guest.
    return std::make_unique<QemuGuest>(host);
}

}  // namespace vbsi
