// Inbound channel traffic as the timer thread sees it: the input is split at
// 0xff bytes into messages, each placed raw (possibly unterminated) into the
// channel named by its first byte, followed by a tick. The status record must
// keep sane values whatever arrives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/runtime_state.h"

namespace {

CLIENT_SHM* segment() {
    static CLIENT_SHM* shm = [] {
        auto* s = new CLIENT_SHM;
        memset(s, 0, sizeof(*s));
        return s;
    }();
    return shm;
}

void prepare() {
    runtime_reset_for_test();
    RUNTIME_STATE& st = runtime_state();
    st.watch_heartbeat = 1;
    st.obey_control_msgs = 1;
    st.trickle_in_enabled = true;
    st.client_pid = 0;
    st.heartbeat_deadline_tick = 1 << 30;  // the client check is not under test
    app_client_shm = new APP_CLIENT_SHM{segment()};
    memset(segment(), 0, sizeof(CLIENT_SHM));
}

void place(SHM_CHANNEL& ch, const uint8_t* p, size_t n) {
    // Raw bytes, as a misbehaving peer might leave them.
    if (n > sizeof(ch.text)) n = sizeof(ch.text);
    memcpy(ch.text, p, n);
    if (n < sizeof(ch.text)) ch.text[n] = 0;
    ch.full = 1;
}

bool flag(int v) { return v == 0 || v == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepare();
    CLIENT_SHM* shm = segment();
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != 0xff) end++;
        if (end > start) {
            uint8_t which = data[start] % 3;
            SHM_CHANNEL& ch = which == 0   ? shm->heartbeat_in
                              : which == 1 ? shm->control_in
                                           : shm->trickle_in;
            place(ch, data + start + 1, end - start - 1);
            timer_tick();
        }
        start = end + 1;
    }
    // The whole input as one oversized string, straight to the handlers.
    std::string all(reinterpret_cast<const char*>(data), size);
    handle_heartbeat_msg(all.c_str());
    handle_control_msg(all.c_str());

    if (!flag(quelk_status.suspended) || !flag(quelk_status.quit_request) ||
        !flag(quelk_status.abort_request) || !flag(quelk_status.reread_app_info) ||
        !flag(quelk_status.network_suspended) || !flag(quelk_status.no_heartbeat)) {
        __builtin_trap();
    }
    if (!std::isfinite(quelk_status.wss.load()) || !std::isfinite(quelk_status.max_wss.load())) {
        __builtin_trap();
    }
    return 0;
}
