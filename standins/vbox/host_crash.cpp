#include "host_crash.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faults.h"
#include "profile.h"
#include "state.h"
#include "util.h"
#include "vboxerr.h"
#include "xmlnode.h"

namespace vbsi {

namespace {

std::string hold_file(Store& st) { return st.run_dir() + "/crash-session-hold"; }
// Settings files that name a disk image a cut snapshot delete removed, one a line.
std::string media_gone_file(Store& st) { return st.run_dir() + "/crash-media-gone"; }

// The settings files of the registered machines, as VirtualBox.xml names them.
std::vector<std::string> registered_settings(Store& st) {
    std::vector<std::string> out;
    std::string text;
    if (!read_file(st.home() + "/VirtualBox.xml", text)) return out;
    auto root = xml_parse(text);
    if (!root) return out;
    if (const XmlNode* g = root->child("Global"))
        if (const XmlNode* mr = g->child("MachineRegistry"))
            for (const XmlNode* e : mr->all("MachineEntry")) out.push_back(e->attr("src"));
    return out;
}

// Everything the power cut stopped: VM processes and what their guests started.
void end_vm_processes(Store& st) {
    DIR* d = opendir(st.run_dir().c_str());
    if (!d) return;
    std::vector<std::string> runs;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 6 && n.substr(n.size() - 6) == ".state") runs.push_back(n);
    }
    closedir(d);
    for (const auto& n : runs) {
        std::string path = st.run_dir() + "/" + n;
        RunInfo r;
        if (!load_runinfo(path, r)) continue;
        if (r.guest_pgid > 0) kill(-r.guest_pgid, SIGKILL);
        if (vm_process_alive(r)) kill(r.vm_pid, SIGKILL);
        std::string uuid = n.substr(0, n.size() - 6);
        for (int pid : pids_with_env("VBOX_GUEST_UUID=" + uuid)) kill(pid, SIGKILL);
        // A save cut short: its state file is partial and the settings never name it.
        if (r.state == "saving" && !r.log_dir.empty()) {
            std::string snaps = dir_name(r.log_dir) + "/Snapshots";
            make_dirs(snaps);
            write_file_atomic(snaps + "/" + iso_time(now_ms(), false) + ".sav", "partial");
        }
    }
}

void damage_settings(Store& st, const std::string& damage) {
    for (const std::string& f : registered_settings(st)) {
        std::string text;
        if (!read_file(f, text)) continue;
        if (damage == "settings-missing") {
            // Cut between the two renames of the replacement: the new file complete
            // under -tmp, the old one under -prev, none under the name.
            write_file_atomic(f + "-tmp", text);
            rename(f.c_str(), (f + "-prev").c_str());
        } else if (damage == "settings-garbled") {
            if (!path_exists(f + "-prev")) write_file_atomic(f + "-prev", text);
            write_file_atomic(f, text.substr(0, text.size() / 2));
        } else if (damage == "snapshot-delete-cut") {
            // The merge deleted an image before the settings, saved once at the end,
            // stopped naming it.
            std::string listed;
            read_file(media_gone_file(st), listed);
            make_dirs(st.run_dir());
            write_file_atomic(media_gone_file(st), listed + f + "\n");
        } else if (damage == "save-short") {
            // Cut just after a save that succeeded: the settings name a state file
            // whose content never reached the disk.
            size_t at = text.find(" stateFile=\"");
            if (at == std::string::npos) continue;
            at += 12;
            std::string sav = absolute(text.substr(at, text.find('"', at) - at), dir_name(f));
            std::string content;
            if (read_file(sav, content))
                write_file_atomic(sav, content.substr(0, content.size() / 2));
        }
    }
}

}  // namespace

void apply_host_crash(Store& st, Faults& faults, const Profile& profile) {
    const FaultRule* rule = faults.first("host-crash", true);
    if (!rule) return;
    std::string damage = rule->arg;
    end_vm_processes(st);
    // Running is never stored: the machine reads as its settings file says, and
    // that says nothing of a run (6.1 calls it aborted).
    st.crash_state = profile.aborted_saved ? "poweroff" : "aborted";
    if (starts_with(damage, "session=")) {
        long long seconds = 0;
        parse_int(damage.substr(8), seconds);
        make_dirs(st.run_dir());
        write_file_atomic(hold_file(st), std::to_string(now_ms() + seconds * 1000) + "\n");
    } else {
        damage_settings(st, damage);
    }
}

std::vector<std::string> unusable_saved_state(const Machine& m, const Profile& profile) {
    if ((m.state != "saved" && m.state != "aborted-saved") || m.state_file.empty()) return {};
    std::string text, ssm_line, message;
    int detail = -102;
    if (!read_file(m.state_file, text)) {
        message = "VM failed to start because the saved state file '" + m.state_file +
                  "' does not exist.";
    } else if (saved_state_whole(text)) {
        return {};
    } else if (text.size() < 16) {
        // Too short for the header's magic.
        ssm_line = "SSM: Failed to read file magic header. rc=VERR_EOF";
        message = "VM failed to start because the saved state file '" + m.state_file +
                  "' is invalid (VERR_EOF). Delete the saved state prior to starting the VM.";
        detail = -110;
    } else {
        ssm_line = "SSM: Bad footer magic: 9b 53 ae 06 8c 82 76 51";
        message = "The saved state file '" + m.state_file +
                  "' is invalid (VERR_SSM_INTEGRITY_FOOTER). Delete the saved state and try again";
        detail = -1821;
    }
    if (!session_closes_on_bad_state(profile)) {
        if (ssm_line.empty()) fail_api(message, "VBOX_E_FILE_ERROR", "MachineWrap", "IMachine");
        fail_api("VM failed to start because the saved state file '" + m.state_file +
                     "' is invalid (VERR_SSM_INTEGRITY_MAGIC). Delete the saved state prior to "
                     "starting the VM.",
                 "VBOX_E_FILE_ERROR", "MachineWrap", "IMachine");
    }
    std::vector<std::string> lines;
    if (!ssm_line.empty()) lines.push_back(ssm_line);
    lines.push_back(
        "ERROR [COM]: aRC=VBOX_E_FILE_ERROR (0x80bb0004) "
        "aIID={6ac83d89-6ee7-4e33-8ae6-b257b2e81be8} aComponent={ConsoleWrap} aText={" +
        message + "}, preserve=false aResultDetail=" + std::to_string(detail));
    return lines;
}

void require_media_whole(Store& st, const Machine& m) {
    std::string listed;
    if (!read_file(media_gone_file(st), listed)) return;
    if (listed.find(m.settings_file + "\n") == std::string::npos) return;
    std::string image = m.snapshot_folder() + "/{" + m.uuid + "}.vdi";
    fail_api("Medium '" + image + "' is not accessible. Could not open the medium '" + image +
                 "'.\nVBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" +
                 image + "' (VERR_FILE_NOT_FOUND)",
             "VBOX_E_INVALID_OBJECT_STATE", "MediumWrap", "IMedium");
}

void require_no_crash_session(Store& st, const Machine& m, const char* file) {
    std::string text;
    long long until = 0;
    if (!read_file(hold_file(st), text) || !parse_int(trim(text), until)) return;
    if (now_ms() >= until) return;
    fail_api("The machine '" + m.name + "' is already locked for a session (or being unlocked)",
             "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
             "LockMachine(a->session, LockType_Write)", file);
}

}  // namespace vbsi
