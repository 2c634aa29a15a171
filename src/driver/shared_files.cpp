/*
 * Looks up, reads and removes entries of the shared directory by bare name, and strips unusable
 * names from a job. Paths are formed by plain concatenation in shared_path, so a job's names have
 * to pass refuse_unsafe_shared_names before other calls use them. Reading goes from an lstat check
 * through open_shared_file to read_stream, which bounds the size and closes the stream.
 */
#include "driver/shared_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "job/vbox_job.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/wrapper_log.h"

bool shared_name_ok(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
           name != "." && name != "..";
}

std::string shared_path(const std::string& name) { return std::string(SHARED_DIR) + "/" + name; }

namespace {

bool single_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

// lstat reports on a link itself rather than its target, and any failure of it, not just an absent
// name, counts as missing. A directory, a device or a file with two hard links comes out as
// `other`.
SHARED_ENTRY shared_entry(const std::string& name) {
    struct stat st;
    if (lstat(shared_path(name).c_str(), &st) != 0) return SHARED_ENTRY::missing;
    if (S_ISLNK(st.st_mode)) return SHARED_ENTRY::link;
    if (single_regular_file(st)) return SHARED_ENTRY::regular;
    return SHARED_ENTRY::other;
}

std::string describe_shared_entry(const std::string& name) {
    struct stat st;
    if (lstat(shared_path(name).c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink == 1) return "a plain file";
        return "a file with " + std::to_string(st.st_nlink) + " hard links";
    }
    return "a special file (device, fifo or socket)";
}

OWNED_FILE open_shared_file(const std::string& name) {
    return OWNED_FILE{fopen_regular(shared_path(name).c_str(), false, true)};
}

// Takes ownership of f: it is closed on success and on failure alike, so a caller hands the
// pointer over and must not touch it again.
int read_stream(FILE* f, std::string& out, size_t max_bytes, bool& cut) {
    out.clear();
    char buf[4096];
    size_t n;
    while (out.size() < max_bytes &&
           (n = fread(buf, 1, std::min(sizeof buf, max_bytes - out.size()), f)) > 0) {
        out.append(buf, n);
    }
    // The one-byte probe tells an input of exactly max_bytes (not cut) from a longer one. It comes
    // before ferror so that an error in the probe counts too.
    cut = out.size() >= max_bytes && fgetc(f) != EOF;
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        out.clear();
        cut = false;
        return ERR_FREAD;
    }
    // Text up to the first NUL byte, as the whole-file reader gives it.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return 0;
}

int read_shared_file(const std::string& name, std::string& out, size_t max_bytes, bool& cut) {
    out.clear();
    cut = false;
    if (shared_entry(name) == SHARED_ENTRY::missing) return ERR_NOT_FOUND;
    OWNED_FILE f = open_shared_file(name);
    if (!f) return ERR_FOPEN;
    return read_stream(f.release(), out, max_bytes, cut);
}

int remove_shared_entry(const std::string& name) {
    std::string path = shared_path(name);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX. rmdir then succeeds
    // only on an empty one, so a filled directory yields ERR_UNLINK.
    if (errno == EISDIR || errno == EPERM) {
        if (rmdir(path.c_str()) == 0) return 0;
    }
    return ERR_UNLINK;
}

namespace {

void refuse(const char* what, const std::string& name) {
    wrapper_log(
        "ERROR: Refusing %s '%s': a file in the shared directory must be a plain file name.", what,
        name.c_str());
}

void check_single(const char* what, std::string& name) {
    // An empty name means the job does not use this file, so it passes without a log line; a
    // refused name is cleared to that same state.
    if (name.empty() || shared_name_ok(name)) return;
    refuse(what, name);
    name.clear();
}

template <typename T, typename NameOf>
void check_list(const char* what, std::vector<T>& list, NameOf name_of) {
    std::vector<T> kept;
    for (auto& item : list) {
        if (shared_name_ok(name_of(item))) {
            kept.push_back(item);
        } else {
            refuse(what, name_of(item));
        }
    }
    list.swap(kept);
}

}  // namespace

void refuse_unsafe_shared_names(VBOX_JOB& job) {
    check_single("completion trigger file", job.completion_trigger_file);
    check_single("temporary exit trigger file", job.temporary_exit_trigger_file);
    check_single("fraction done file", job.fraction_done_filename);
    check_list("trickle trigger file", job.trickle_trigger_files,
               [](const std::string& s) -> const std::string& { return s; });
    check_list("intermediate upload file", job.intermediate_upload_files,
               [](const INTERMEDIATE_UPLOAD_FILE& f) -> const std::string& { return f.file_name; });
    check_list("copy to shared file", job.copy_to_shared,
               [](const std::string& s) -> const std::string& { return s; });
}
