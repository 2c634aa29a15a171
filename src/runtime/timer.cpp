// The timer thread's work: every 0.1 s the inbound channels, once a second
// the checkpoint countdown, the client check and the outbound notices.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_state.h"
#include "xml/xml_reader.h"

namespace {

constexpr int PID_CHECK_TICKS = 100;

// The number right after an opening tag; the value changes only when the
// conversion is clean and finite (text that is no number at all gives 0).
void read_heartbeat_number(const char* msg, const char* tag, std::atomic<double>& value) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    errno = 0;
    double v = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && std::isfinite(v)) value = v;
}

void countdown_checkpoint() {
    RUNTIME_STATE& st = runtime_state();
    std::lock_guard<std::mutex> guard(st.checkpoint_lock);
    if (st.checkpoint_is_due) return;
    int left = st.checkpoint_countdown - 1;
    st.checkpoint_countdown = left;
    if (left <= 0) st.checkpoint_is_due = true;
}

}  // namespace

void handle_heartbeat_msg(const char* msg) {
    RUNTIME_STATE& st = runtime_state();
    quelk_status.network_suspended = 0;
    if (strstr(msg, "<heartbeat/>")) {
        st.heartbeat_deadline_tick = st.tick_count + HEARTBEAT_TIMEOUT_TICKS;
    }
    read_heartbeat_number(msg, "<wss>", quelk_status.wss);
    read_heartbeat_number(msg, "<max_wss>", quelk_status.max_wss);
    bool b = false;
    if (find_tag_bool(msg, "suspend_network", b)) {
        quelk_status.network_suspended = b ? 1 : 0;
    }
}

void handle_control_msg(const char* msg) {
    // Each word on its own: one message may carry several requests.
    // Resume wins over a suspend in the same message, in one store: a reader on
    // another thread must not see a suspension that never was.
    if (strstr(msg, "<resume/>")) {
        quelk_status.suspended = 0;
    } else if (strstr(msg, "<suspend/>")) {
        quelk_status.suspended = 1;
    }
    if (strstr(msg, "<quit/>")) quelk_status.quit_request = 1;
    if (strstr(msg, "<abort/>")) quelk_status.abort_request = 1;
    if (strstr(msg, "<reread_app_info/>")) quelk_status.reread_app_info = 1;
    // "<network_available/>" is understood; nothing here depends on it.
}

void handle_trickle_in_msg(const char* msg) {
    // "<have_trickle_down/>": no trickle-down file is read by this program.
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

bool client_dead() {
    RUNTIME_STATE& st = runtime_state();
    int pid = st.client_pid;
    int tick = st.tick_count;
    if (pid) {
        if (tick % PID_CHECK_TICKS) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        runtime_log("QUELK client no longer exists - exiting\n");
        return true;
    }
    if (tick > st.heartbeat_deadline_tick) {
        runtime_log("No heartbeat from client for %d sec - exiting\n", HEARTBEAT_TIMEOUT_SECONDS);
        return true;
    }
    return false;
}

void timer_tick() {
    RUNTIME_STATE& st = runtime_state();
    if (st.timer_quiet) return;
    if (st.finish_requested) {
        st.timer_quiet = true;
        return;
    }
    int tick = st.tick_count.fetch_add(1) + 1;

    if (app_client_shm) {
        CLIENT_SHM* shm = app_client_shm->shm;
        char buf[SHM_MSG_BUF];
        if (st.watch_heartbeat && take_msg(&shm->heartbeat_in, buf)) handle_heartbeat_msg(buf);
        if (st.trickle_in_enabled && take_msg(&shm->trickle_in, buf)) handle_trickle_in_msg(buf);
        if (st.obey_control_msgs && take_msg(&shm->control_in, buf)) handle_control_msg(buf);
    }

    if (tick % TICKS_PER_SECOND) return;

    countdown_checkpoint();
    if (st.watch_heartbeat && client_dead()) {
        runtime_log("timer handler: client dead, exiting\n");
        quelk_status.no_heartbeat = 1;
    }
    send_trickle_notices();
    send_graphics_announcements();
}
