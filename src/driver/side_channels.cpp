/*
 * Moves data between a virtual machine, the files in its shared directory and the client runtime.
 * Preferences and port numbers flow outward as throttle settings, announcements and floppy data;
 * files left in the shared directory flow inward as trickles, uploads, a progress value and exit
 * requests. Guest files go through the checks in shared_files, which look at the kind of an entry
 * before its content is opened. The scans keep their state between calls in two sets of names and
 * in the flags of each upload record, so that a standing refusal is logged once and an upload is
 * requested once.
 */
#include "driver/side_channels.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/numbers.h"
#include "driver/ports.h"
#include "driver/shared_files.h"
#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_base.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1023 characters is cut by vsnprintf, so text of unknown length is joined with
// + instead of passing through here.
std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Limits of what is taken from a guest's file: a trickle-up is a small XML
// message, a completion or temporary-exit message a few lines for the user.
constexpr size_t TRICKLE_MAX_BYTES = 64 * 1024;
constexpr size_t MESSAGE_MAX_BYTES = 4096;
// More than the floppy image holds.
constexpr size_t INIT_DATA_MAX_BYTES = 4 * 1024 * 1024;

// Lines 1 and 2 of a trigger file are numbers, the rest is the message.
void read_trigger_file(const std::string& name, int& first, bool& is_notice, std::string& message) {
    if (shared_entry(name) != SHARED_ENTRY::regular) {
        // Its presence alone counts; what it names is never read.
        wrapper_log(
            "'%s' in the shared directory is %s, not a plain file: its content is not "
            "read.",
            name.c_str(), describe_shared_entry(name).c_str());
        // first and is_notice keep what the caller put in them; both callers start with 0 as the
        // number.
        return;
    }
    OWNED_FILE f = open_shared_file(name);
    if (!f) return;
    char line[1024];
    if (fgets(line, sizeof line, f.get())) {
        // atoi gives 0 for a line without a number, so a wordy first line reads as status or delay
        // 0.
        first = atoi(line);
        if (fgets(line, sizeof line, f.get())) {
            is_notice = atoi(line) != 0;
            while (fgets(line, sizeof line, f.get())) {
                // Only the part that still fits is taken: with 22-byte lines, 186 of them make
                // 4092 bytes and the next one adds just 4. Stopping here also bounds the time
                // spent on a very large file.
                if (message.size() + strlen(line) > MESSAGE_MAX_BYTES) {
                    message.append(line, MESSAGE_MAX_BYTES - message.size());
                    wrapper_log("The message in %s was cut to %zu bytes.", name.c_str(),
                                MESSAGE_MAX_BYTES);
                    break;
                }
                message += line;
            }
        }
    }
}

}  // namespace

std::string kelb_init_data_lines(const APP_INIT_DATA& aid) {
    std::string text;
    text += std::string("QUELK_USERNAME=") + aid.user_name + "\n";
    text += std::string("QUELK_AUTHENTICATOR=") + aid.authenticator + "\n";
    text += format("QUELK_USERID=%d\n", aid.userid);
    text += format("QUELK_HOSTID=%d\n", aid.hostid);
    // 17 significant digits are enough to give back the same double when the text is parsed.
    text += format("QUELK_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += format("QUELK_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    return text;
}

std::string web_application_url(int port) { return format("http://127.0.0.1:%d", port); }
std::string remote_desktop_address(int port) { return format("127.0.0.1:%d", port); }

void SIDE_CHANNELS::send_floppy_init_data(const APP_INIT_DATA& aid) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (!vm.enable_kelb_dataformat) {
        // Written by the client; a fifo or device in its place must not hang us.
        FILE* f = fopen_regular("init_data.xml");
        bool cut = false;
        // read_stream closes f whatever it returns. After a failure an empty text is still sent
        // below, never part of a file.
        if (!f || read_stream(f, text, INIT_DATA_MAX_BYTES, cut) != 0) {
            text.clear();
            wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
        }
    } else {
        text = kelb_init_data_lines(aid);
    }
    // A guest given half its init data, or none, must not pass unnoticed.
    int placed = vm.floppy_send(text);
    if (placed < 0) {
        wrapper_log("WARNING: Sending the init data on the floppy failed (%d)", placed);
    } else if (static_cast<size_t>(placed) < text.size()) {
        wrapper_log("WARNING: The floppy holds %d bytes; the init data (%zu) was cut", placed,
                    text.size());
    }
}

void SIDE_CHANNELS::announce_web_application() {
    if (vm.pf_host_port == 0 || path_exists("graphics_app")) return;
    std::string url = web_application_url(vm.pf_host_port);
    wrapper_log("Detected: Web Application Enabled (%s)", url.c_str());
    rt.announce_web_graphics(url.c_str());
}

void SIDE_CHANNELS::announce_remote_desktop() {
    if (vm.remote_desktop_port == 0) return;
    std::string addr = remote_desktop_address(vm.remote_desktop_port);
    wrapper_log("Detected: Remote Desktop Enabled (%s)", addr.c_str());
    rt.announce_remote_desktop(addr.c_str());
}

void SIDE_CHANNELS::apply_throttles(const APP_INIT_DATA& aid) {
    const GLOBAL_PREFS& prefs = aid.global_preferences;
    double percent = prefs.cpu_usage_limit;
    // 0 stands for no limit and becomes 100; a fraction such as 0.5 is raised to 1, so that the
    // conversion to int cannot make it 0.
    if (percent == 0) percent = 100;
    if (percent < 1) percent = 1;
    vm.set_cpu_throttle(clamp_to_int(percent));

    double rate = prefs.max_bytes_sec_up;
    // The machine gets one rate for both directions, so the smaller nonzero limit wins: 51200 up
    // and 102400 down give 51200, that is 50 KB/s. A preference of 0 means no limit in that
    // direction.
    if (prefs.max_bytes_sec_down != 0 && (rate == 0 || prefs.max_bytes_sec_down < rate)) {
        rate = prefs.max_bytes_sec_down;
    }
    if (rate != 0) {
        int kilobytes = clamp_to_int(rate / 1024);
        // 0 KB/s would tell the controller "no limit"; a limit under one
        // kilobyte a second is kept as the smallest one it can set.
        if (rate > 0 && kilobytes == 0) kilobytes = 1;
        vm.set_network_throttle(kilobytes);
    }
}

void SIDE_CHANNELS::periodic_trickle(double& elapsed_time, double& trickle_interval) {
    if (elapsed_time - last_trickle_time < trickle_interval) return;
    // Set before sending, so a failed trickle is not retried at the next pass but waits for a full
    // interval.
    last_trickle_time = elapsed_time;
    wrapper_log("Status Report: Trickle-Up Event.");
    std::string text = format("<cpu_time>%f</cpu_time>", last_trickle_time);
    int r = rt.send_trickle_up("cpu_time", text.c_str());
    if (r) wrapper_log("Sending Trickle-Up Event failed (%d).", r);
}

// A trigger is removed after it has been sent, refused by the runtime or found unreadable; only
// ERR_IN_PROGRESS keeps it for another try. Its name stays in reported_triggers until the entry is
// gone, so a new trigger under the same name is logged afresh.
void SIDE_CHANNELS::scan_trickle_triggers() {
    for (const std::string& name : vm.trickle_trigger_files) {
        SHARED_ENTRY entry = shared_entry(name);
        if (entry == SHARED_ENTRY::missing) {
            reported_triggers.erase(name);
            continue;
        }
        // A trigger that stays (the client is busy, or the guest made something
        // that cannot be removed) is reported once, not at every scan.
        bool first_report = reported_triggers.insert(name).second;
        if (first_report) wrapper_log("Reporting a trickle. (%s)", name.c_str());
        if (entry == SHARED_ENTRY::link) {
            if (first_report) {
                wrapper_log("ERROR: trickle trigger file %s is a symbolic link; removed unread",
                            name.c_str());
            }
            if (remove_shared_entry(name) == 0) reported_triggers.erase(name);
            continue;
        }
        std::string contents;
        bool cut = false;
        if (read_shared_file(name, contents, TRICKLE_MAX_BYTES, cut) != 0) {
            if (first_report)
                wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            if (cut && first_report) {
                wrapper_log("Trickle-up %s was cut to %zu bytes.", name.c_str(), TRICKLE_MAX_BYTES);
            }
            int r = rt.send_trickle_up(name.c_str(), contents.c_str());
            if (r == ERR_IN_PROGRESS) {
                // The client has not collected the previous trickle-up yet;
                // keep the trigger for the next scan.
                if (first_report) {
                    wrapper_log("Trickle-up %s waits until the client has taken the previous one.",
                                name.c_str());
                }
                continue;
            }
            if (r) wrapper_log("quelk_send_trickle_up() failed: %s (%d)", error_text(r), r);
        }
        // An `other` entry may be a directory, which remove_shared_entry can take away with rmdir
        // when it is empty.
        int removed = entry == SHARED_ENTRY::regular ? delete_file_retry(shared_path(name).c_str())
                                                     : remove_shared_entry(name);
        if (removed == 0) reported_triggers.erase(name);
    }
}

// Each file goes from untouched to upload_requested to done. A failed request jumps straight to
// done, so it is not tried again.
void SIDE_CHANNELS::scan_intermediate_uploads() {
    for (INTERMEDIATE_UPLOAD_FILE& file : vm.intermediate_upload_files) {
        SHARED_ENTRY entry = shared_entry(file.file_name);
        if (entry == SHARED_ENTRY::missing) continue;
        if (entry != SHARED_ENTRY::regular) {
            // The client would read it through the link or block on it.
            if (refused_uploads.insert(file.file_name).second) {
                wrapper_log("ERROR: intermediate file %s is not a regular file; not uploaded",
                            file.file_name.c_str());
            }
            continue;
        }
        if (!file.upload_requested && !file.done) {
            wrapper_log("Reporting an intermediate file. (%s)", file.file_name.c_str());
            int r = rt.upload_file(file.file_name);
            if (r) {
                wrapper_log("quelk_upload_file() failed: %s", error_text(r));
                file.done = true;
            } else {
                file.upload_requested = true;
            }
        } else if (file.upload_requested && !file.done) {
            // A nonzero result leaves the flags alone, and the question is asked again at the next
            // scan.
            if (rt.upload_result(file.file_name) == 0) {
                wrapper_log("Intermediate file uploaded. (%s)", file.file_name.c_str());
                file.done = true;
            }
        }
    }
}

// Any kind of entry counts, even a dangling link or a directory. The check for an empty name is
// needed because its path would be "shared/", the directory itself, which exists.
bool SIDE_CHANNELS::completion_requested() {
    return !vm.completion_trigger_file.empty() &&
           shared_entry(vm.completion_trigger_file) != SHARED_ENTRY::missing;
}

bool SIDE_CHANNELS::temporary_exit_requested() {
    return !vm.temporary_exit_trigger_file.empty() &&
           shared_entry(vm.temporary_exit_trigger_file) != SHARED_ENTRY::missing;
}

void SIDE_CHANNELS::load_completion_request(unsigned long& exit_code, bool& is_notice,
                                            std::string& message) {
    exit_code = 0;
    message.clear();
    int status = 0;
    read_trigger_file(vm.completion_trigger_file, status, is_notice, message);
    // Going through long keeps the sign: a status of -1 becomes the largest unsigned long.
    exit_code = static_cast<unsigned long>(static_cast<long>(status));
}

void SIDE_CHANNELS::load_temporary_exit_request(int& delay, bool& is_notice, std::string& message) {
    delay = 0;
    message.clear();
    read_trigger_file(vm.temporary_exit_trigger_file, delay, is_notice, message);
}

void SIDE_CHANNELS::remove_temporary_exit_trigger() {
    if (shared_entry(vm.temporary_exit_trigger_file) == SHARED_ENTRY::regular) {
        delete_file_retry(shared_path(vm.temporary_exit_trigger_file).c_str());
    } else {
        remove_shared_entry(vm.temporary_exit_trigger_file);
    }
}

void SIDE_CHANNELS::load_fraction_done(double& fraction_done) {
    OWNED_FILE f = open_shared_file(vm.fraction_done_filename);
    // fraction_done keeps its value when the file cannot be opened, while an existing empty file
    // sets it to 0.
    if (!f) return;
    double v = 0;
    // Only the tail matters, as the last number wins. In a file under 32 bytes the seek fails and
    // reading starts at the beginning. In a longer one it may land inside a line, but a later line
    // with a number replaces that fragment's value.
    fseek(f.get(), -32, SEEK_END);
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        double x;
        if (sscanf(line, "%lf", &x) == 1) v = x;
    }
    if (!(v >= 0)) v = 0;  // NaN too
    if (v > 1) v = 1;
    fraction_done = v;
}
