// Trickle-ups, upload requests and their results, address announcements and
// the graphics status file.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "xml/xml_reader.h"

namespace {

// Passes requests and addresses from the application to the client, and upload results back.
// Application calls write a file or store a text and then set a flag; the timer thread calls the
// send functions once a second, which turn set flags into messages on trickle_out and
// graphics_out. Results come the other way: a message on trickle_in makes the timer scan for
// status files, and quelk_upload_result looks up what was found. notice_lock covers the trickle
// and upload flags, upload_lock the results and announce_lock the address texts. In each case the
// data must be in place before its flag is set.
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "quelk_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "quelk_ufs_";
// Limit for the whole file name, prefix included. The request prefix takes 10 characters, so an
// upload name may have up to 245.
constexpr size_t MAX_FILE_NAME = 255;

// The client has not yet taken the notice of the last trickle-up: either it
// is still to be sent, or it waits on trickle_out.
bool trickle_up_pending() {
    RUNTIME_STATE& st = runtime_state();
    // Called with notice_lock held, so the answer still holds when the caller writes the file.
    if (st.have_new_trickle_up) return true;
    // A full channel alone is not enough: it may hold a notice that spoke only of an upload, and
    // that must not hold back a trickle-up.
    return st.trickle_notice_sent && app_client_shm &&
           channel_is_full(&app_client_shm->shm->trickle_out);
}

bool valid_upload_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos) return false;
    // A std::string may hold a NUL, but fopen would stop at it and create a file with a shorter
    // name.
    if (name.find('\0') != std::string::npos) return false;
    return strlen(UPLOAD_REQUEST_PREFIX) + name.size() <= MAX_FILE_NAME;
}

void read_upload_status_file(const std::string& entry) {
    std::string logical = entry.substr(strlen(UPLOAD_STATUS_PREFIX));
    OWNED_FILE f{fopen_retry(entry.c_str(), "r")};
    if (!f) {
        runtime_log("handle_file_upload_status: can't open %s\n", entry.c_str());
        return;
    }
    char line[256];
    bool got = fgets(line, sizeof(line), f.get()) != nullptr;
    if (got) {
        const char* p = strstr(line, "<status>");
        if (p) {
            errno = 0;
            long status = strtol(p + 8, nullptr, 0);
            if (errno == 0) {
                RUNTIME_STATE& st = runtime_state();
                std::lock_guard<std::mutex> guard(st.upload_lock);
                st.upload_status.push_back({logical, static_cast<int>(status)});
                return;
            }
        }
    }
    runtime_log("handle_upload_file_status: can't parse %s\n", got ? line : entry.c_str());
}

}  // namespace

int quelk_send_trickle_up(const char* variety, const char* text) {
    RUNTIME_STATE& st = runtime_state();
    // Held across the check and the write, so the timer cannot announce a
    // half-written file and no unannounced trickle-up is replaced.
    std::lock_guard<std::mutex> guard(st.notice_lock);
    if (!st.standalone_mode && trickle_up_pending()) return ERR_IN_PROGRESS;
    OWNED_FILE f{fopen_retry(TRICKLE_UP_FILE, "wb")};
    if (!f) return ERR_FOPEN;
    fprintf(f.get(), "<variety>%s</variety>\n", variety);
    size_t n = strlen(text);
    bool whole = true;
    if (n) whole = fwrite(text, 1, n, f.get()) == n;
    if (!close_file(f)) whole = false;
    if (!whole) return ERR_WRITE;
    st.have_new_trickle_up = true;
    return 0;
}

int quelk_upload_file(const std::string& name) {
    // The name becomes part of a file name in the slot: no path, no cut.
    if (!valid_upload_name(name)) return ERR_BAD_FILENAME;
    std::string physical;
    quelk_follow_link_s(name.c_str(), physical);
    std::string request = UPLOAD_REQUEST_PREFIX + name;
    // The request is the empty file itself.
    if (!OWNED_FILE{fopen_retry(request.c_str(), "w")}) return ERR_FOPEN;
    RUNTIME_STATE& st = runtime_state();
    {
        std::lock_guard<std::mutex> guard(st.notice_lock);
        st.have_new_upload_file = true;
    }
    st.trickle_in_enabled = true;
    return 0;
}

int quelk_upload_result(const std::string& name) {
    RUNTIME_STATE& st = runtime_state();
    std::lock_guard<std::mutex> guard(st.upload_lock);
    // The list is searched from the front, so the status stored first for a name wins over later
    // ones.
    for (const UPLOAD_STATUS_ENTRY& e : st.upload_status) {
        if (e.name == name) return e.status;
    }
    return ERR_NOT_FOUND;
}

// Runs on the timer thread. Every call reads all matching files again, so a file that is still
// there adds another entry behind its earlier one.
void handle_upload_file_status() {
    std::string dir;
    if (make_absolute_path("", dir) != 0) return;
    DIR_SCANNER scanner(dir);
    std::string name;
    const size_t prefix_len = strlen(UPLOAD_STATUS_PREFIX);
    while (scanner.next(name)) {
        if (name.size() > MAX_FILE_NAME) name.resize(MAX_FILE_NAME);
        // compare cuts the range to the length of the name, so a name shorter than the prefix
        // simply does not match.
        if (name.compare(0, prefix_len, UPLOAD_STATUS_PREFIX) != 0) continue;
        read_upload_status_file(name);
    }
}

void send_trickle_notices() {
    RUNTIME_STATE& st = runtime_state();
    if (!app_client_shm || st.standalone_mode) return;
    std::lock_guard<std::mutex> guard(st.notice_lock);
    bool trickle = st.have_new_trickle_up;
    bool upload = st.have_new_upload_file;
    if (!trickle && !upload) return;
    // Both lines go into one message, as the channel holds one at a time; together they take 47
    // characters.
    char msg[128] = "";
    if (trickle) strlcat(msg, "<have_new_trickle_up/>\n", sizeof(msg));
    if (upload) strlcat(msg, "<have_new_upload_file/>\n", sizeof(msg));
    // A full channel keeps both flags: the same notice goes out a second later.
    if (!put_msg(&app_client_shm->shm->trickle_out, msg)) return;
    // Assigned, not merely switched on: a successful put means the previous message was taken, so
    // an upload-only notice must set this back to false.
    st.trickle_notice_sent = trickle;
    st.have_new_trickle_up = false;
    st.have_new_upload_file = false;
}

namespace {

// Clear the flag before reading the text: an address announced meanwhile
// sets it again and goes out on a later tick instead of being lost.
void announce(SHM_CHANNEL* ch, std::atomic<bool>& pending, const char* tag, const char* text) {
    if (!pending || channel_is_full(ch)) return;
    pending = false;
    char msg[SHM_MSG_BUF];
    {
        // Keeps the text from being replaced by another announcement while it is being copied.
        std::lock_guard<std::mutex> guard(runtime_state().announce_lock);
        snprintf(msg, sizeof(msg), "<%s>%s</%s>", tag, text, tag);
    }
    put_msg(ch, msg);
}

}  // namespace

void send_graphics_announcements() {
    RUNTIME_STATE& st = runtime_state();
    if (!app_client_shm) return;
    SHM_CHANNEL* ch = &app_client_shm->shm->graphics_out;
    // Both share one channel. If the first call fills it, the second finds it full and keeps its
    // flag for a later second.
    announce(ch, st.have_new_web_graphics_url, "web_graphics_url", st.web_graphics_url);
    announce(ch, st.have_new_remote_desktop_addr, "remote_desktop_addr", st.remote_desktop_addr);
}

void quelk_announce_web_graphics(const char* url) {
    RUNTIME_STATE& st = runtime_state();
    if (st.standalone_mode) return;
    {
        std::lock_guard<std::mutex> guard(st.announce_lock);
        strlcpy(st.web_graphics_url, url, sizeof(st.web_graphics_url));
    }
    // Set after the text is stored, so a timer that sees the flag finds the new address. A second
    // announcement before the send replaces the first.
    st.have_new_web_graphics_url = true;
}

// Works like quelk_announce_web_graphics, with its own text and flag, so neither address
// overwrites the other.
void quelk_announce_remote_desktop(const char* addr) {
    RUNTIME_STATE& st = runtime_state();
    if (st.standalone_mode) return;
    {
        std::lock_guard<std::mutex> guard(st.announce_lock);
        strlcpy(st.remote_desktop_addr, addr, sizeof(st.remote_desktop_addr));
    }
    st.have_new_remote_desktop_addr = true;
}

int quelk_save_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    OWNED_FILE f{fopen_retry("graphics_status.xml", "w")};
    if (!f) return 0;
    IO_SOURCE out;
    out.stream = f.get();
    out.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <quelk_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </quelk_status>\n"
        "</graphics_status>\n",
        wall_time(), cpu_time, elapsed_time, fraction_done, quelk_status.no_heartbeat.load(),
        quelk_status.suspended.load(), quelk_status.quit_request.load(),
        quelk_status.abort_request.load(), quelk_status.network_suspended.load());
    return 0;
}
