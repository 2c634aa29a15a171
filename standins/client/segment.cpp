/*
 * Creates the shared memory through which client and job exchange messages, as a System V segment
 * or a mapped file, and moves text through its channels. A channel holds one message: a flag byte,
 * then NUL-terminated text. The putting side writes only while the flag is 0 and sets it last; the
 * taking side reads only while it is set and clears it last, so the flag says whose turn it is
 * without a lock. The channel functions work the same on both kinds of segment, and creating a
 * segment first removes the one held before.
 */
#include "segment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>

#include "runtime/shm.h"

namespace quelk_client {

// The client keeps its own channel code, so a layout fault on either side
// shows up in the cross-process tests; the layout itself must agree.
static_assert(CHANNEL_SIZE == SHM_CHANNEL_SIZE && SEGMENT_SIZE == CLIENT_SHM_SIZE);
static_assert(MAX_MESSAGE == SHM_MSG_MAX);
// channel() finds a channel at index times CHANNEL_SIZE, so each index must match the offset of
// the runtime's field.
static_assert(offsetof(CLIENT_SHM, control_in) == CONTROL_IN * CHANNEL_SIZE);
static_assert(offsetof(CLIENT_SHM, graphics_out) == GRAPHICS_OUT * CHANNEL_SIZE);
static_assert(offsetof(CLIENT_SHM, heartbeat_in) == HEARTBEAT_IN * CHANNEL_SIZE);
static_assert(offsetof(CLIENT_SHM, status_out) == STATUS_OUT * CHANNEL_SIZE);
static_assert(offsetof(CLIENT_SHM, trickle_out) == TRICKLE_OUT * CHANNEL_SIZE);
static_assert(offsetof(CLIENT_SHM, trickle_in) == TRICKLE_IN * CHANNEL_SIZE);

namespace {

std::atomic_ref<unsigned char> flag_of(unsigned char* channel) {
    return std::atomic_ref<unsigned char>(*channel);
}

std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Needs a single writer per channel, as testing the flag and setting it are separate steps. A full
// channel is left untouched.
bool channel_put(unsigned char* channel, std::string_view text) {
    auto flag = flag_of(channel);
    if (flag.load(std::memory_order_acquire) != 0) return false;
    // Longer text is cut to MAX_MESSAGE bytes; flag, text and NUL together take up to MAX_MESSAGE
    // + 2.
    std::size_t n = std::min(text.size(), MAX_MESSAGE);
    std::memcpy(channel + 1, text.data(), n);
    channel[1 + n] = '\0';
    flag.store(1, std::memory_order_release);
    return true;
}

bool channel_take(unsigned char* channel, std::string& out) {
    auto flag = flag_of(channel);
    if (flag.load(std::memory_order_acquire) == 0) return false;
    const char* text = reinterpret_cast<const char*>(channel + 1);
    // strnlen bounds the read should the text have no NUL.
    out.assign(text, strnlen(text, MAX_MESSAGE));
    // Cleared only after the copy; any earlier and the other side could overwrite the text being
    // read.
    flag.store(0, std::memory_order_release);
    return true;
}

// Leaves the flag set, so the message stays until channel_release or channel_take.
bool channel_peek(const unsigned char* channel, std::string& out) {
    if (!channel_full(channel)) return false;
    const char* text = reinterpret_cast<const char*>(channel + 1);
    out.assign(text, strnlen(text, MAX_MESSAGE));
    return true;
}

void channel_release(unsigned char* channel) {
    flag_of(channel).store(0, std::memory_order_release);
}

bool channel_full(const unsigned char* channel) {
    return flag_of(const_cast<unsigned char*>(channel)).load(std::memory_order_acquire) != 0;
}

std::string CLIENT_SEGMENT::create_sysv(int key, std::size_t size) {
    remove();
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> keys(0x10000, 0x7ffffffe);
    // A chosen key must be unused; a picked one is retried until it is free.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int k = key != 0 ? key : keys(pick);
        // IPC_EXCL makes a key in use fail with EEXIST instead of joining the segment already
        // there.
        int id = shmget(k, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno == EEXIST && key == 0) continue;
            return system_error("shmget");
        }
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            // The text is built first because shmctl may change errno. The removal is needed since
            // a System V segment outlives its process.
            std::string why = system_error("shmat");
            shmctl(id, IPC_RMID, nullptr);
            return why;
        }
        base_ = static_cast<unsigned char*>(addr);
        size_ = size;
        kind_ = SEGMENT_KIND::sysv;
        shm_id_ = id;
        key_ = k;
        clear();
        return {};
    }
    return "shmget: no free key found";
}

std::string CLIENT_SEGMENT::create_mapped_file(const std::string& path, std::size_t size) {
    remove();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(("open " + path).c_str());
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::string why = system_error("ftruncate");
        close(fd);
        unlink(path.c_str());
        return why;
    }
    void* addr = nullptr;
    // mmap refuses a length of 0, so an empty file is kept without a mapping and base_ stays null.
    if (size > 0) {
        addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) {
            std::string why = system_error("mmap");
            close(fd);
            unlink(path.c_str());
            return why;
        }
    }
    // The mapping stays valid without the descriptor.
    close(fd);
    base_ = static_cast<unsigned char*>(addr);
    size_ = size;
    kind_ = SEGMENT_KIND::mapped_file;
    key_ = -1;
    path_ = path;
    clear();
    return {};
}

// Resets pointer, id and path, so a second call finds nothing to free. A process still attached
// keeps its memory until it detaches.
void CLIENT_SEGMENT::remove() {
    if (kind_ == SEGMENT_KIND::sysv) {
        if (base_ != nullptr) shmdt(base_);
        if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
    } else {
        if (base_ != nullptr) munmap(base_, size_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    base_ = nullptr;
    size_ = 0;
    shm_id_ = -1;
    path_.clear();
}

void CLIENT_SEGMENT::clear() {
    // Zeroed flags mark every channel as empty.
    if (base_ != nullptr) std::memset(base_, 0, size_);
}

unsigned char* CLIENT_SEGMENT::channel(CHANNEL_INDEX index) const {
    if (!has_channels()) return nullptr;
    return base_ + static_cast<std::size_t>(index) * CHANNEL_SIZE;
}

}  // namespace quelk_client
