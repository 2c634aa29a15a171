// The shared memory segment between the job and the QUELK client: eight
// one-way message slots, each with a full flag and a short text.
#pragma once

#include <cstddef>

// One slot. The full flag is the only handshake between the two processes,
// so it is always accessed through put_msg/take_msg/channel_is_full, which
// publish it with release and test it with acquire ordering.
struct SHM_CHANNEL {
    unsigned char full;  // 0 = empty, anything else = a message is waiting
    char text[1023];     // NUL-terminated, at most 1022 characters
};

// The segment: eight channels back to back, 8192 bytes.
struct CLIENT_SHM {
    SHM_CHANNEL control_in;    // client -> job: suspend, resume, quit, ...
    SHM_CHANNEL reserved_1;    // never touched by the job side
    SHM_CHANNEL reserved_2;    // never touched by the job side
    SHM_CHANNEL graphics_out;  // job -> client: web graphics / remote desktop
    SHM_CHANNEL heartbeat_in;  // client -> job: heartbeat, wss, network
    SHM_CHANNEL status_out;    // job -> client: CPU times, fraction done
    SHM_CHANNEL trickle_out;   // job -> client: new trickle-up / upload
    SHM_CHANNEL trickle_in;    // client -> job: trickle-down / upload status
};

constexpr int SHM_CHANNEL_SIZE = 1024;
constexpr int SHM_MSG_MAX = 1022;      // characters of one message
constexpr int SHM_MSG_BUF = 1023;      // bytes take_msg writes into `out`
constexpr int CLIENT_SHM_SIZE = 8192;  // what the job side relies on
static_assert(sizeof(SHM_CHANNEL) == SHM_CHANNEL_SIZE);
static_assert(sizeof(CLIENT_SHM) == CLIENT_SHM_SIZE);

// File name of the mapped segment, in the slot directory, used when the init
// data's shm_key is -1.
constexpr const char* MMAPPED_FILE_NAME = "quelk_mmap_file";

// Put text into an empty channel (cut to 1022 characters); false when the
// channel is still full, in which case nothing changes.
bool put_msg(SHM_CHANNEL* ch, const char* text);
// Take the waiting message into out (room for 1023 bytes); false when the
// channel is empty, in which case out is left untouched.
bool take_msg(SHM_CHANNEL* ch, char* out);
// True while a message waits in the channel.
bool channel_is_full(const SHM_CHANNEL* ch);

// Job side: attach an existing SysV segment by key. 0, -144 (shmget, or a
// segment smaller than 8192 bytes) or -146 (shmat).
int attach_shmem(int key, void** addr);
// Job side: map an existing file whole, shared. 0 or -144 (missing, empty or
// smaller than 8192 bytes, or the mapping failed); *addr is null on failure.
int map_shmem_file(const char* path, void** addr);

// Client side helpers (the job never creates or removes a segment).
// Create a SysV segment of `size` bytes with the key, zeroed, and attach it.
// 0, -144 or -146.
int create_shmem(int key, int size, void** addr);
// Remove the SysV segment with the key (it vanishes once detached). 0 or -144.
int destroy_shmem(int key);
// Detach a SysV segment attached by attach_shmem/create_shmem.
int detach_shmem(void* addr);
// Create (or truncate) the file with `size` zero bytes and map it shared.
// 0 or -108 (cannot create) or -144 (cannot map).
int create_shmem_file(const char* path, int size, void** addr);
// Unmap a mapping made by map_shmem_file/create_shmem_file.
int unmap_shmem_file(void* addr, std::size_t size);

// The process-wide handle of the attached segment; null in standalone mode.
struct APP_CLIENT_SHM {
    CLIENT_SHM* shm;
};
extern APP_CLIENT_SHM* app_client_shm;
