/*
 * Gives command code its shared plumbing: printing, walking the arguments, answering questions
 * about the emulated installation and talking to a running machine. Arguments pass through Opts,
 * where next() splits off an inline value and value() hands it out or takes the following
 * argument. Questions about the installation consult the fault rules without taking them, so
 * asking twice gives the same answer and uses nothing up. A request to a machine travels over a
 * local socket, one per connection, and waiting for a machine to end means polling its run file.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cmd.h"
#include "host_crash.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

void out(const std::string& text) {
    // Writes by length, so a '%' or a zero byte in the text comes out unchanged, and flushes at
    // once so that the text keeps its place beside stderr.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void err(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void progress() { err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"); }

std::string Opts::next() {
    has_inline_ = false;
    // Takes an argument without a bounds test, so the caller must know that one is left.
    // "--memory=512" sets current_ to "--memory" and inline_ to "512"; "-m=512" stays whole
    // because only "--" options are split.
    current_ = a_[i_++];
    if (starts_with(current_, "--")) {
        size_t eq = current_.find('=');
        if (eq != std::string::npos) {
            inline_ = current_.substr(eq + 1);
            has_inline_ = true;
            current_ = current_.substr(0, eq);
        }
    }
    return current_;
}

std::string Opts::value() {
    // An inline value is handed out once; a second call for the same option takes the next
    // argument. "--name=" counts as an inline empty value, not as a missing one.
    if (has_inline_) {
        has_inline_ = false;
        return inline_;
    }
    // fail_plain must not return here, because the line after it indexes a_ past the end.
    if (i_ >= a_.size())
        fail_plain("Missing the argument for option '" + current_ + "'", missing_exit_);
    return a_[i_++];
}

bool parse_onoff(const std::string& v, bool& out) {
    // Matches these exact lower-case words only. On anything else the result is false and the
    // caller's variable keeps its old value.
    if (v == "on")
        out = true;
    else if (v == "off")
        out = false;
    else
        return false;
    return true;
}

void unknown_option(const std::string& opt, int exit_code) {
    if (!opt.empty() && opt[0] == '-') fail_plain("Unknown option: " + opt, exit_code);
    fail_plain("Invalid parameter '" + opt + "'", exit_code);
}

std::string mr_quote(const std::string& s) {
    // Escapes quotes and backslashes so that a reader can find the closing quote: a"b becomes
    // "a\"b".
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o + "\"";
}

std::string additions_iso(Cmd& c) {
    // A rule wins over the file on disk: "none" pretends there is no ISO, and another argument is
    // returned as the path without testing that it exists.
    if (const FaultRule* r = c.faults.first("additions-iso", false))
        return r->arg == "none" ? "" : r->arg;
    std::string p = c.exe_dir + "/VBoxGuestAdditions.iso";
    return path_exists(p) ? p : "";
}

std::string bwgroup_mr(const Profile& p, const BandwidthGroup& g) {
    // A group Net of 1000 bytes and type T gives Net,T,1000 where is_61() holds and "Net",T,1000
    // elsewhere; only the name's quoting differs.
    std::string rest = "," + g.type + "," + std::to_string(g.max_bytes);
    return (is_61(p) ? g.name : mr_quote(g.name)) + rest;
}

void fail_not_running(Cmd& c, const std::string& name) {
    fail_plain("Machine '" + name + "' is not currently running" + (is_61(c.profile) ? "" : "."));
}

bool has_extpack(Cmd& c) { return c.faults.first("no-extpack", false) == nullptr; }

bool has_vrdp_library(Faults& faults, const Profile& profile) {
    return profile.vrde_built_in && faults.first("no-vrdp-library", false) == nullptr;
}

std::string remote_desktop_pack(Cmd& c) {
    // The built-in library is asked first, so a missing extension pack matters only to profiles
    // that depend on one.
    if (has_vrdp_library(c.faults, c.profile)) return "Built-in-VBoxVRDP";
    // A pack whose module is gone (7.2.6) provides no remote desktop.
    if (has_extpack(c) && *c.profile.vrde_module) return c.profile.pack_name;
    return "";
}

void require_unlocked(Cmd& c, Machine& m, const char* file) {
    // The crash-session check comes before the lock check, so its error is the one reported when
    // both apply.
    require_no_crash_session(c.st, m, file);
    if (m.active())
        fail_api("The machine '" + m.name + "' is already locked for a session (or being unlocked)",
                 "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
                 "LockMachine(a->session, LockType_Write)", file);
}

bool vm_request(const std::string& socket_name, const std::string& request, std::string& reply,
                int timeout_ms) {
    // Sends one line and collects the answer until the peer closes the connection, which is what
    // marks the reply as complete. True means a non-empty reply arrived in full before the
    // timeout; on a timeout the result is false even though reply may hold the part received.
    reply.clear();
    if (socket_name.empty()) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract name: no file to leave behind, no path length trouble.
    size_t n = std::min(socket_name.size(), sizeof(addr.sun_path) - 1);
    // Copies from the second byte on: the zero left in sun_path[0] is what makes the name
    // abstract.
    memcpy(addr.sun_path + 1, socket_name.data(), n);
    // Abstract names are compared over their whole given length, so the length must stop at the
    // last name byte. Ten characters give the offset of sun_path plus 11; passing sizeof addr
    // would name another socket.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return false;
    }
    std::string msg = request + "\n";
    if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return false;
    }
    int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    char buf[4096];
    bool ok = false;
    for (;;) {
        // Recomputed on each pass, so a trickling or interrupted reply cannot stretch the total
        // wait. Less than a full millisecond rounds to 0 and counts as expired.
        int left = static_cast<int>((deadline - mono_us()) / 1000);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = !reply.empty();
            break;
        }
        reply.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return ok;
}

void wait_vm_gone(Store& st, Machine& m, int timeout_ms) {
    int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    RunInfo r;
    while (mono_us() < deadline) {
        // Cleared before each load so that no field from the previous pass survives. A run file
        // that cannot be loaded counts as gone, and running out of time returns in the same silent
        // way, so the caller must check for itself if it matters.
        r = RunInfo{};
        if (!load_runinfo(st.run_file(m), r) || !vm_process_alive(r)) return;
        struct timespec ts {
            0, 10 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

std::string state_label(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "aborted-saved") return "aborted-saved";
    if (s == "livesnapshotting") return "live snapshotting";
    if (s == "gurumeditation") return "guru meditation";
    return s;
}

}  // namespace vbsi

namespace vbsi {

std::string nic_device(const Hardware& h) {
    // Anything that is neither "virtio" nor an "Am79" type, an empty one included, falls through
    // to e1000.
    return h.nic_type == "virtio"            ? "virtio-net#0"
           : starts_with(h.nic_type, "Am79") ? "pcnet#0"
                                             : "e1000#0";
}

bool translated(Cmd& c) { return c.faults.first("translated", false) != nullptr; }

// A language chosen in VirtualBox's settings translates the labels of human-readable
// output (machine-readable keys and values never are). German, as a user might pick it.
std::string label_text(Cmd& c, const std::string& label) {
    // Some literals are split because a hex escape swallows the hex digits after it: "\x9f"
    // followed directly by "e" would be read as one escape.
    static const std::pair<const char*, const char*> kGerman[] = {
        {"Host Information:", "Host-Informationen:"},
        {"Host time:", "Host-Zeit:"},
        {"Processor online count:", "Anzahl aktiver Prozessoren:"},
        {"Processor count:", "Prozessoranzahl:"},
        {"Processor online core count:", "Anzahl aktiver Prozessorkerne:"},
        {"Processor core count:", "Prozessorkernanzahl:"},
        {"Memory size:",
         "Speichergr\xc3\xb6\xc3\x9f"
         "e:"},
        {"Memory available:",
         "Verf\xc3\xbc"
         "gbarer Speicher:"},
        {"Operating system:", "Betriebssystem:"},
        {"Operating system version:", "Betriebssystemversion:"},
        {"Extension Packs:", "Erweiterungspakete:"},
        {"Pack no.", "Paket Nr."},
        {"Version:", "Version:"},
        {"Revision:", "Revision:"},
        {"Edition:", "Edition:"},
        {"Description:", "Beschreibung:"},
        {"VRDE Module:", "VRDE-Modul:"},
        {"Crypto Module:", "Krypto-Modul:"},
        {"Usable:", "Verwendbar:"},
        {"Why unusable:", "Warum unbrauchbar:"},
        {"API version:", "API-Version:"},
        {"Default machine folder:", "Standard-Maschinenordner:"},
        {"Default Guest Additions ISO:", "Standard-Gasterweiterungen-ISO:"},
        {"Log history count:", "Anzahl Protokolldateien:"},
        {"User language:", "Benutzersprache:"},
        {"Name:", "Name:"},
        {"Groups:", "Gruppen:"},
        {"Guest OS:", "Gastbetriebssystem:"},
        {"Config file:", "Konfigurationsdatei:"},
        {"Memory size",
         "Hauptspeichergr\xc3\xb6\xc3\x9f"
         "e"},
        {"Number of CPUs:", "Anzahl der CPUs:"},
        {"State:", "Zustand:"},
    };
    if (!translated(c)) return label;
    // Labels must match to the last character: "Memory size:" and "Memory size" are separate
    // entries. One without an entry is printed in English.
    for (const auto& [en, de] : kGerman)
        if (label == en) return de;
    return label;
}

}  // namespace vbsi
