// Room kept in the slot for the last writes: on a full disk the temporary exit
// (or the finish) still reaches the client whole.
#include <fcntl.h>
#include <unistd.h>

#include "runtime/runtime_state.h"

namespace {
constexpr const char* RESERVE_NAME = "quelk_slot_reserve";
}

void reserve_slot_space() {
    RUNTIME_STATE& st = runtime_state();
    int fd = open(RESERVE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool held = posix_fallocate(fd, 0, SLOT_RESERVE_BYTES) == 0;
    close(fd);
    if (!held) {
        unlink(RESERVE_NAME);
        runtime_log("Can't keep %d bytes free in the slot for the last writes\n",
                    SLOT_RESERVE_BYTES);
    }
    st.slot_reserve_held = held;
}

void release_slot_space() {
    RUNTIME_STATE& st = runtime_state();
    // Only our own: a second copy in a busy slot must not take the holder's.
    if (st.slot_reserve_held.exchange(false)) unlink(RESERVE_NAME);
}
