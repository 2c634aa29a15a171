#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "support/errors.h"
#include "support/owned.h"
#include "support/text.h"
#include "support/timeutil.h"

// Written by delete_file_retry alone, when it gives up. A path longer than 4095 characters is cut
// to fit.
char quelk_failed_file[4096];

// Any stat failure counts as absent, so a path behind a directory that may not be searched gives
// false too.
bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// make_directory relies on this: for a link to a directory it goes on to mkdir, which fails
// because the name is taken.
bool is_directory(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symbolic_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// On failure size keeps its old value. A double holds byte counts exactly up to 2^53.
int get_file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

namespace {

// Between 0 and 1, both ends included. The cast comes before the division, since dividing the ints
// would give 0 for nearly every value.
double random_fraction() { return static_cast<double>(rand()) / RAND_MAX; }

FILE* with_cloexec(FILE* f) {
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

}  // namespace

FILE* fopen_retry(const char* path, const char* mode) {
    // Covers "r", "r+" and "rb". Modes "w" and "a" may create the file, so they skip the test.
    if (strchr(mode, 'r') != nullptr && !path_exists(path)) return nullptr;
    FILE* f = fopen(path, mode);
    if (f != nullptr) return with_cloexec(f);
    for (int i = 0; i < 5; ++i) {
        // Saved before the wait, because sleeping may change errno.
        int err = errno;
        sleep_seconds(random_fraction());
        if (err != EINTR) return nullptr;
        f = fopen(path, mode);
        if (f != nullptr) return with_cloexec(f);
    }
    return nullptr;
}

FILE* fopen_regular(const char* path, bool follow_links, bool single_link) {
    auto usable = [single_link](const struct stat& st) {
        return S_ISREG(st.st_mode) && (!single_link || st.st_nlink == 1);
    };
    struct stat before;
    if ((follow_links ? stat(path, &before) : lstat(path, &before)) != 0 || !usable(before)) {
        return nullptr;
    }
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    OWNED_FD fd(open(path, flags));
    if (!fd) return nullptr;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !usable(st) || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino) {
        return nullptr;
    }
    int status = fcntl(fd.get(), F_GETFL);
    if (status >= 0) fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return file_on_descriptor(std::move(fd), "r").release();
}

int directory_write_problem(const char* dir) {
    struct statvfs fs;
    if (statvfs(dir, &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) return EROFS;
        if (fs.f_bavail == 0 && fs.f_blocks != 0) return ENOSPC;
    }
    std::string probe = std::string(dir) + "/.quelk_write_probe";
    OWNED_FD fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno == EEXIST || errno == ELOOP ? EACCES : errno;
    // A whole block, so that a full file system says so now and not at close.
    char block[4096] = {};
    int problem = 0;
    if (write(fd.get(), block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
        problem = errno != 0 ? errno : ENOSPC;
    } else if (fsync(fd.get()) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
        problem = errno;
    }
    fd.reset();
    unlink(probe.c_str());
    return problem;
}

int make_directory(const char* path) {
    if (is_directory(path)) return 0;
    // With a umask of 077, mkdir would turn 0771 into 0700. The mask belongs to the whole process,
    // so it is put back straight after the call, whether or not mkdir succeeded.
    mode_t old = umask(0);
    int rc = mkdir(path, 0771);
    umask(old);
    return rc == 0 ? 0 : ERR_MKDIR;
}

int delete_file_retry(const char* path) {
    // lstat, not stat: a dangling link is still there to be removed.
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (unlink(path) == 0) return 0;
    double first_failure = monotonic_time();
    for (;;) {
        sleep_seconds(2 * random_fraction());
        if (unlink(path) == 0) return 0;
        if (monotonic_time() - first_failure > 5) {
            strlcpy(quelk_failed_file, path, sizeof quelk_failed_file);
            return ERR_UNLINK;
        }
    }
}

namespace {

OWNED_FILE open_new_file(const char* path) {
    // Never through a link, never over an existing file: the destination may
    // sit in a directory that someone else writes.
    OWNED_FD fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    return file_on_descriptor(std::move(fd), "w");
}

// Copies in to out in 64 KiB chunks: 0, ERR_MALLOC, ERR_FREAD or ERR_FWRITE.
int copy_stream(FILE* in, FILE* out) {
    static constexpr size_t chunk = 65536;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[chunk]);
    if (!buf) return ERR_MALLOC;
    for (;;) {
        size_t n = fread(buf.get(), 1, chunk, in);
        if (n == 0) {
            // A source that cannot be read (a directory, an I/O error) is
            // no successful empty copy.
            return ferror(in) ? ERR_FREAD : 0;
        }
        if (fwrite(buf.get(), 1, n, out) != n) return ERR_FWRITE;
    }
}

}  // namespace

int copy_file(const char* src, const char* dst, bool exclusive) {
    OWNED_FILE in(fopen_retry(src, "r"));
    if (!in) return ERR_FOPEN;
    OWNED_FILE out = exclusive ? open_new_file(dst) : OWNED_FILE(fopen_retry(dst, "w"));
    if (!out) return ERR_FOPEN;
    // Owner and mode come from the file actually read: lstat of a link would
    // hand the copy the link's 0777.
    struct stat st;
    bool have_stat = fstat(fileno(in.get()), &st) == 0;

    int result = copy_stream(in.get(), out.get());
    in.reset();
    if (fflush(out.get()) != 0 && result == 0) result = ERR_FWRITE;
    // Through the open descriptor: by name, a link put in place of the new
    // file would hand its target our owner and mode.
    if (have_stat) {
        if (fchown(fileno(out.get()), st.st_uid, st.st_gid) != 0) {
            // Only root may give a file away; the mode is still copied.
        }
        fchmod(fileno(out.get()), st.st_mode & 07777);
    }
    if (!close_file(out) && result == 0) result = ERR_FWRITE;
    if (result != 0 && exclusive) unlink(dst);
    return result;
}

int make_absolute_path(const char* name, std::string& out) {
    out.clear();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return ERR_NOT_FOUND;
    out = cwd;
    if (name != nullptr && name[0] != '\0') {
        out += '/';
        out += name;
    }
    return 0;
}

int make_absolute_path(const char* name, char* out, size_t out_size) {
    std::string path;
    int rc = make_absolute_path(name, path);
    // The terminator needs a byte too: a path of 10 characters needs an out_size of 11. With
    // out_size 0 nothing is written.
    if (rc == 0 && path.size() >= out_size) rc = ERR_BUFFER_OVERFLOW;
    if (out_size > 0) strlcpy(out, rc == 0 ? path.c_str() : "", out_size);
    return rc;
}

DIR_SCANNER::DIR_SCANNER(const std::string& path) : dir(opendir(path.c_str())) {}

DIR_SCANNER::~DIR_SCANNER() { close(); }

// Names come in the order readdir gives them, unsorted. A read error ends the listing just as the
// last entry does.
bool DIR_SCANNER::next(std::string& name) {
    if (dir == nullptr) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

void DIR_SCANNER::close() {
    if (dir != nullptr) {
        closedir(dir);
        // Cleared so that a second close, or the destructor after an explicit close, does nothing,
        // and next returns false.
        dir = nullptr;
    }
}

int LOCK_FILE::lock(const char* path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!fd) {
            // Close-on-exec: a child holding the descriptor would gain nothing and
            // only keep the file open.
            fd.reset(open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0664));
            if (!fd) return ERR_OPEN;
        }
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd.get(), F_SETLK, &fl) != 0) return ERR_FCNTL;
        // The holder removes the file on its way out: a lock on the file it
        // removed excludes nobody, since the next process creates a new one.
        struct stat held, named;
        if (fstat(fd.get(), &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            locked = true;
            return 0;
        }
        fd.reset();
    }
    return ERR_FCNTL;
}

int LOCK_FILE::unlock(const char* path) {
    // Removed while still held, so that whoever locks it next finds it gone.
    if (locked) delete_file_retry(path);
    fd.reset();
    locked = false;
    return 0;
}
