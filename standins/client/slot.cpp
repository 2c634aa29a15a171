/*
 * Decides whether a slot directory may be used for a job and fills it from the job directory.
 * slot_reuse_refusal looks at what an earlier run left and must come before prepare_slot, which
 * with fresh empties the slot without looking at the lock. prepare_slot then goes through the
 * job's top-level entries, writing a soft-link file for some and copying the others. Files are
 * built under a temporary name and renamed into place, so a reader never meets a half-written one.
 * Functions that can fail mostly return a string that is empty on success.
 */
#include "slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "init_data_writer.h"

namespace quelk_client {

namespace {

// Reads errno, so it has to be called before any cleanup that could change it.
std::string failed(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The names are gathered before the caller acts on them, so it can delete entries as it goes. On
// success error is left untouched and must therefore start out empty.
std::vector<std::string> list_directory(const std::string& dir, std::string& error) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        error = failed("cannot read directory", dir);
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// remaining 6. A result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string temp_name_for(const std::string& path) {
    // The temporary file lies in the target's own directory, because rename cannot cross file
    // systems. With process id 42, "/s/a.xml" gives "/s/.a.xml.42.tmp".
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading dot keeps the job's directory scans away from it.
    return dir + "/." + base + "." + std::to_string(getpid()) + ".tmp";
}

// Works from an open parent directory and does not follow links, so a symbolic link is itself
// removed and the tree it points to stays. The first failure ends the removal, leaving the rest in
// place.
std::string remove_tree_at(int parent, const char* name) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed("cannot stat", name);
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failed("cannot open", name);
        // On success the stream owns fd and closedir closes it; only the failure branch has to
        // close it directly.
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return failed("cannot read", name);
        }
        std::string error;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            error = remove_tree_at(dirfd(d), e->d_name);
            if (!error.empty()) break;
        }
        closedir(d);
        if (!error.empty()) return error;
        if (unlinkat(parent, name, AT_REMOVEDIR) != 0) return failed("cannot remove", name);
        return {};
    }
    if (unlinkat(parent, name, 0) != 0) return failed("cannot remove", name);
    return {};
}

std::string copy_tree(const std::string& from, const std::string& to) {
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return failed("cannot stat", from);
    if (S_ISREG(st.st_mode)) return copy_regular_file(from, to);
    if (!S_ISDIR(st.st_mode)) return {};  // devices, sockets: not job files
    // A directory that already exists is accepted, and the copy is merged into it.
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return failed("cannot create", to);
    std::string error;
    // The listing is complete before the first pass. If it fails there are no names, the loop is
    // skipped and the error is returned below.
    for (const auto& name : list_directory(from, error)) {
        std::string e = copy_tree(from + "/" + name, to + "/" + name);
        if (!e.empty()) return e;
    }
    return error;
}

}  // namespace

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// The path is only prefixed, not tidied: ".." and links stay in it. If the working directory
// cannot be found, the path comes back unchanged.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    if (path == ".") return cwd;
    return std::string(cwd) + "/" + path;
}

std::string make_directories(const std::string& dir) {
    if (dir.empty()) return "empty directory name";
    // Each prefix that ends before a slash, and then the whole path, is created in turn: "/a/b"
    // makes "/a" and "/a/b". Starting at 1 passes over the leading slash.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return failed("cannot create", part);
    }
    // mkdir also reports EEXIST for a plain file of that name, so the end result is checked here.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory";
    return {};
}

// Only the contents go. The directory itself must stay, as the session's lock is held on it, and a
// new directory of the same name would not carry that lock.
std::string empty_directory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("cannot open", dir);
    std::string error;
    for (const auto& name : list_directory(dir, error)) {
        error = remove_tree_at(fd, name.c_str());
        if (!error.empty()) break;
    }
    close(fd);
    return error;
}

std::string soft_link_text(const std::string& target) {
    return "<soft_link>" + xml_escape(target) + "</soft_link>\n";
}

// Empty means that the text is not a soft-link file, and callers then use the file itself; a
// missing closing tag counts as that too.
std::string soft_link_target(const std::string& text) {
    const std::string open_tag = "<soft_link>", close_tag = "</soft_link>";
    auto start = text.find(open_tag);
    if (start == std::string::npos) return {};
    start += open_tag.size();
    auto end = text.find(close_tag, start);
    if (end == std::string::npos) return {};
    std::string raw = text.substr(start, end - start);
    // The few entities xml_escape makes.
    std::string out;
    // A single pass decodes each entity once and never looks again at its own output: "&amp;lt;"
    // becomes "&lt;" and not "<". Moving i on by n - 1 leaves the loop's own step to pass the
    // entity's last character.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool replaced = false;
        for (auto [entity, c] : entities) {
            std::size_t n = std::strlen(entity);
            if (raw.compare(i, n, entity) == 0) {
                out += c;
                i += n - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += raw[i];
    }
    return out;
}

bool read_regular_file(const std::string& path, std::string& text, std::size_t limit) {
    text.clear();
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer, and O_NOFOLLOW
    // refuses a symbolic link as the last part of the path. The type is then checked on the open
    // descriptor, so it belongs to the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A longer file is cut at limit and still counts as read, so callers can ask for just the
        // beginning.
        if (text.size() >= limit) {
            text.resize(limit);
            break;
        }
    }
    close(fd);
    return true;
}

std::string write_file_whole(const std::string& path, const std::string& text, unsigned mode) {
    std::string temp = temp_name_for(path);
    // A leftover with the same process id would make O_EXCL fail the open.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed("cannot create", temp);
    bool ok = write_all(fd, text.data(), text.size());
    // Some file systems report a failed write only at close, so this result decides whether the
    // rename may happen.
    if (close(fd) != 0) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        // The message is built first, since unlink could change the errno it reports.
        std::string why = failed("cannot write", path);
        unlink(temp.c_str());
        return why;
    }
    return {};
}

std::string copy_regular_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return failed("cannot open", from);
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return from + " is not a regular file";
    }
    std::string temp = temp_name_for(to);
    unlink(temp.c_str());
    // The copy takes the source's permission bits, less the umask; set-user-id and similar bits
    // are masked off.
    int out =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        std::string why = failed("cannot create", temp);
        close(in);
        return why;
    }
    // The buffer is 1 MiB, kept on the heap as it is large for a stack.
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.get(), 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(out, buffer.get(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0) ok = false;
    // An existing target is replaced only by a complete copy; after a failed read or write it is
    // still the old file.
    if (!ok || rename(temp.c_str(), to.c_str()) != 0) {
        std::string why = failed("cannot copy to", to);
        unlink(temp.c_str());
        return why;
    }
    return {};
}

// The match is case-sensitive and needs something before the extension, so ".iso" alone is no
// image. A name starting with "vm_image" counts whatever its ending.
bool is_disk_image(const std::string& name) {
    static const char* const extensions[] = {".vdi", ".vmdk", ".vhd",  ".vhdx", ".hdd",
                                             ".iso", ".img",  ".qcow", ".qcow2"};
    for (const char* e : extensions) {
        std::size_t n = std::strlen(e);
        if (name.size() > n && name.compare(name.size() - n, n, e) == 0) return true;
    }
    return name.rfind("vm_image", 0) == 0;
}

// Returns 0 when no lock is found, the holder's process id, or -1 when a lock exists but the
// system gives no usable id.
int slot_lock_holder(const std::string& slot_dir) {
    int fd = open((slot_dir + "/quelk_lockfile").c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl {};
    // Asking about a write lock finds read locks as well as write locks, since both conflict with
    // it. F_GETLK takes no lock, and it does not report locks of the calling process.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int holder = 0;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) holder = fl.l_pid > 0 ? fl.l_pid : -1;
    close(fd);
    return holder;
}

namespace {

// The job file as the slot has it: a copy, or the file a soft-link file names.
bool slot_job_file(const std::string& slot_dir, std::string& text) {
    // If the slot has a soft-link file, the second read replaces its text with that of the file it
    // names, so the caller compares job files and not links.
    if (!read_regular_file(slot_dir + "/vbox_job.xml", text, 1 << 20)) return false;
    std::string target = soft_link_target(text);
    return target.empty() || read_regular_file(target, text, 1 << 20);
}

}  // namespace

std::string slot_reuse_refusal(const std::string& job_dir, const std::string& slot_dir,
                               bool fresh) {
    // Tested before fresh is considered, because even a fresh start must not empty the slot under
    // a running job.
    if (int pid = slot_lock_holder(slot_dir); pid != 0)
        return "slot " + slot_dir + " is in use: a job is running there" +
               (pid > 0 ? " (process " + std::to_string(pid) + " holds quelk_lockfile)" : "") +
               "; wait for it to end or choose another --slot";
    if (fresh) return {};
    std::string text;
    if (read_regular_file(slot_dir + "/quelk_finish_called", text, 4096)) {
        std::string first = text.substr(0, text.find('\n'));
        return "slot " + slot_dir + " holds a job that has finished (status " + first +
               "); use --fresh to run it again from the start, or choose another --slot";
    }
    // The files are compared byte for byte, and only if both can be read; a new slot without
    // vbox_job.xml is therefore accepted.
    std::string in_slot, in_job;
    if (slot_job_file(slot_dir, in_slot) && read_regular_file(job_dir + "/vbox_job.xml", in_job) &&
        in_slot != in_job)
        return "the slot's vbox_job.xml differs from " + job_dir +
               "/vbox_job.xml (the slot's machine and state come from the old one); use --fresh "
               "to start the job anew with the new file, or choose another --slot";
    return {};
}

std::string prepare_slot(const std::string& job_dir, const std::string& slot_dir, bool links,
                         bool fresh) {
    struct stat job_st {
    }, slot_st{};
    if (stat(job_dir.c_str(), &job_st) != 0 || !S_ISDIR(job_st.st_mode))
        return "job directory " + job_dir + " is not a directory";
    std::string error = make_directories(slot_dir);
    if (!error.empty()) return error;
    // Device and inode are compared because two different paths can lead to one directory. This
    // must come before the emptying below, which would otherwise delete the job's own files.
    if (stat(slot_dir.c_str(), &slot_st) == 0 && slot_st.st_dev == job_st.st_dev &&
        slot_st.st_ino == job_st.st_ino)
        return "the slot directory must not be the job directory";
    if (fresh) {
        error = empty_directory(slot_dir);
        if (!error.empty()) return error;
    }
    // Soft-link files are read from the slot, so they need a full path that does not depend on the
    // working directory.
    char real_job[PATH_MAX];
    if (realpath(job_dir.c_str(), real_job) == nullptr) return failed("cannot resolve", job_dir);
    for (const auto& name : list_directory(job_dir, error)) {
        std::string from = std::string(real_job) + "/" + name;
        std::string to = slot_dir + "/" + name;
        struct stat st {};
        // lstat also finds a dangling link, so whatever holds the name is kept. A directory
        // already present is skipped whole, without looking for new files in it.
        if (lstat(to.c_str(), &st) == 0) continue;  // kept from an earlier run
        if (stat(from.c_str(), &st) != 0) return failed("cannot stat", from);
        std::string e;
        // Subdirectories and disk images are copied even when links is set.
        if (links && S_ISREG(st.st_mode) && !is_disk_image(name)) {
            char real_file[PATH_MAX];
            if (realpath(from.c_str(), real_file) == nullptr) return failed("cannot resolve", from);
            // The length tested is that of the whole escaped text. Tags and newline take 24
            // characters, which leaves 487 for the path, and an "&" in it uses five of them.
            std::string text = soft_link_text(real_file);
            // The job reads only the first 511 characters of a soft-link file.
            if (text.size() > 511) return "path too long for a soft-link file: " + from;
            e = write_file_whole(to, text);
        } else {
            e = copy_tree(from, to);
        }
        if (!e.empty()) return e;
    }
    return error;
}

}  // namespace quelk_client
