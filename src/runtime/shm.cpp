// Channels of the shared memory segment, and attaching or creating it.
#include "runtime/shm.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/errors.h"
#include "support/owned.h"
#include "support/text.h"

APP_CLIENT_SHM* app_client_shm = nullptr;

namespace {

// The flag byte is shared with another process: the text must be visible
// before the flag says "full", and copied out before it says "empty".
static_assert(std::atomic_ref<unsigned char>::is_always_lock_free);  // shared with another process
std::atomic_ref<unsigned char> flag_of(SHM_CHANNEL* ch) {
    return std::atomic_ref<unsigned char>(ch->full);
}

}  // namespace

bool channel_is_full(const SHM_CHANNEL* ch) {
    return flag_of(const_cast<SHM_CHANNEL*>(ch)).load(std::memory_order_acquire) != 0;
}

bool put_msg(SHM_CHANNEL* ch, const char* text) {
    if (flag_of(ch).load(std::memory_order_acquire) != 0) return false;
    strlcpy(ch->text, text, sizeof(ch->text));
    flag_of(ch).store(1, std::memory_order_release);
    return true;
}

bool take_msg(SHM_CHANNEL* ch, char* out) {
    if (flag_of(ch).load(std::memory_order_acquire) == 0) return false;
    // The peer may have left the text without a terminator; never read past
    // the slot.
    size_t n = strnlen(ch->text, sizeof(ch->text) - 1);
    memcpy(out, ch->text, n);
    out[n] = 0;
    flag_of(ch).store(0, std::memory_order_release);
    return true;
}

int attach_shmem(int key, void** addr) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // A segment shorter than the eight channels would fault on first use.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        perror("shmctl in attach_shmem");
        return ERR_SHMGET;
    }
    if (ds.shm_segsz < static_cast<size_t>(CLIENT_SHM_SIZE)) {
        fprintf(stderr, "attach_shmem: segment has %zu bytes, need %d\n",
                static_cast<size_t>(ds.shm_segsz), CLIENT_SHM_SIZE);
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *addr = p;
    return 0;
}

int map_shmem_file(const char* path, void** addr) {
    *addr = nullptr;
    OWNED_FD fd{open(path, O_RDWR | O_CLOEXEC)};
    if (!fd) return ERR_SHMGET;
    struct stat st;
    // An empty or short file is no segment: mapping it would give SIGBUS on
    // the first access past its end.
    if (fstat(fd.get(), &st) < 0 || st.st_size < CLIENT_SHM_SIZE) return ERR_SHMGET;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *addr = p;
    return 0;
}

int create_shmem(int key, int size, void** addr) {
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget in create_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    memset(p, 0, static_cast<size_t>(size));
    *addr = p;
    return 0;
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    if (shmctl(id, IPC_RMID, nullptr) < 0) return ERR_SHMCTL;
    return 0;
}

int detach_shmem(void* addr) { return shmdt(addr) < 0 ? ERR_SHMAT : 0; }

int create_shmem_file(const char* path, int size, void** addr) {
    *addr = nullptr;
    OWNED_FD fd{open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!fd || ftruncate(fd.get(), size) < 0) return ERR_FOPEN;
    void* p =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *addr = p;
    return 0;
}

int unmap_shmem_file(void* addr, std::size_t size) {
    return munmap(addr, size) < 0 ? ERR_SHMGET : 0;
}
