// File-system helpers for the slot directory. Failures come back as the
// negative codes of support/errors.h; nothing here prints.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

#include "support/owned.h"

// Path buffers that these helpers fill hold this many bytes.
inline constexpr size_t PATH_BUFFER_SIZE = 4096;

// Path of the last file whose deletion failed for good; empty until then.
extern "C" char quelk_failed_file[4096];

bool path_exists(const char* path);       // stat succeeds (links resolved)
bool is_directory(const char* path);      // lstat: a directory, not a link to one
bool is_symbolic_link(const char* path);  // lstat: a symbolic link

// stat's size; ERR_NOT_FOUND when stat fails.
int get_file_size(const char* path, double& size);

// fopen that retries interrupted opens (up to 5 times after random waits of
// up to 1 s). A read mode on a missing file fails at once. The stream always
// carries close-on-exec, so it never leaks into child processes.
FILE* fopen_retry(const char* path, const char* mode);

// Opens path for reading only when it is a regular file. The type is checked
// before the open (an open alone can act on a device node) and again on the
// opened file, which must be the one looked at; the open never waits (a
// fifo). Without follow_links a symbolic link is refused, with single_link a
// file with more than one hard link. Close-on-exec; null otherwise.
FILE* fopen_regular(const char* path, bool follow_links = true, bool single_link = false);

// Creates a directory with mode 0771 whatever the umask; an existing
// directory is fine. 0 or ERR_MKDIR.
int make_directory(const char* path);

// unlink, retried with random waits of up to 2 s for 5 s. A missing path is
// success (a dangling symbolic link is not missing: it is removed). On giving
// up the path is kept in quelk_failed_file and the result is ERR_UNLINK.
int delete_file_retry(const char* path);

// Copies src to dst in 64 KiB chunks and then gives dst the owner, group and
// mode of src. 0, ERR_FOPEN, ERR_FREAD (src unreadable, e.g. a directory) or
// ERR_FWRITE.
// With exclusive set, dst must not exist yet and is never opened through a
// symbolic link; a copy that fails part way is removed again.
int copy_file(const char* src, const char* dst, bool exclusive = false);

// The current directory, followed by "/" and name when name is not empty.
// The char form writes at most out_size bytes and returns ERR_BUFFER_OVERFLOW
// (out empty) when the path does not fit; both forms return ERR_NOT_FOUND
// (out empty) when the current directory cannot be read.
int make_absolute_path(const char* name, char* out, size_t out_size);
int make_absolute_path(const char* name, std::string& out);

// Why files cannot be written in the directory now, as an errno value: EROFS
// (mounted read-only), ENOSPC or EDQUOT (full), EACCES (not writable for us),
// or 0 when a small probe file can be created, written and removed there.
int directory_write_problem(const char* dir);

// Lists a directory, passing over every name that begins with ".".
class DIR_SCANNER {
  public:
    explicit DIR_SCANNER(const std::string& path);  // opendir; empty on failure
    ~DIR_SCANNER();
    DIR_SCANNER(const DIR_SCANNER&) = delete;
    DIR_SCANNER& operator=(const DIR_SCANNER&) = delete;

    // Next entry name; false at the end or when the directory did not open.
    bool next(std::string& name);
    void close();
    bool is_open() const { return dir != nullptr; }

  private:
    DIR* dir = nullptr;
};

// Advisory whole-file write lock between processes (not threads).
// Its descriptor closes with it; the file itself stays.
struct LOCK_FILE {
    OWNED_FD fd;
    bool locked = false;

    // Opens (creating, mode 0664) and takes a non-blocking write lock.
    // 0, ERR_OPEN, or ERR_FCNTL when another process holds the lock (the
    // descriptor stays open so a later call only retries the lock).
    int lock(const char* path);
    // Closes, deletes the file, clears locked; always 0.
    int unlock(const char* path);
};
