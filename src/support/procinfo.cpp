#include "support/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/owned.h"

namespace {

// USER_HZ: the kernel reports stat times in these ticks on every Linux port
// we run on.
constexpr double clock_ticks_per_second = 100;

// Fields after the name: state (field 3) and fields 4 to 39, the last that the
// scan of a stat line insists on.
constexpr int fields_after_name = 37;

// First line of a small file, NUL-terminated and bounded to size - 1 bytes.
bool read_first_line(const char* path, char* buf, size_t size) {
    OWNED_FD fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    ssize_t n = read(fd.get(), buf, size - 1);
    fd.reset();
    if (n <= 0) return false;
    buf[n] = '\0';
    if (char* nl = static_cast<char*>(memchr(buf, '\n', static_cast<size_t>(n)))) nl[1] = '\0';
    return true;
}

}  // namespace

bool parse_proc_stat_line(const char* line, PROC_ENTRY& entry) {
    char* end = nullptr;
    errno = 0;
    long pid = strtol(line, &end, 10);
    if (end == line || errno != 0 || pid <= 0 || pid > 0x7fffffff) return false;
    if (strncmp(end, " (", 2) != 0) return false;
    // The name may itself hold ")" and blanks; only the last ")" closes it.
    const char* close_paren = strrchr(end + 2, ')');
    if (close_paren == nullptr) return false;

    const char* p = close_paren + 1;
    const char* fields[fields_after_name];
    int count = 0;
    while (count < fields_after_name) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') break;
        fields[count++] = p;
        while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
    }
    if (count < fields_after_name) return false;
    // State is one character; every other field is a decimal number.
    if (fields[0][1] != ' ') return false;
    for (int i = 1; i < count; ++i) {
        const char* f = fields[i];
        if (*f == '-') ++f;
        if (!isdigit(static_cast<unsigned char>(*f))) return false;
    }

    // fields[k] is stat field k + 3.
    entry.pid = static_cast<int>(pid);
    entry.parent_pid = static_cast<int>(strtol(fields[1], nullptr, 10));
    entry.user_seconds =
        static_cast<double>(strtoull(fields[11], nullptr, 10)) / clock_ticks_per_second;
    entry.system_seconds =
        static_cast<double>(strtoull(fields[12], nullptr, 10)) / clock_ticks_per_second;
    entry.visited = false;
    entry.child_pids.clear();
    return true;
}

int procinfo_setup(PROC_TABLE& table) { return procinfo_setup(table, "/proc"); }

int procinfo_setup(PROC_TABLE& table, const char* proc_dir) {
    DIR* dir = opendir(proc_dir);
    if (dir == nullptr) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    std::string path;
    char line[1024];
    while (struct dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        path.assign(proc_dir).append("/").append(d->d_name).append("/stat");
        if (!read_first_line(path.c_str(), line, sizeof line)) continue;
        PROC_ENTRY entry;
        if (!parse_proc_stat_line(line, entry)) continue;
        table.emplace(entry.pid, std::move(entry));
    }
    closedir(dir);

    for (auto& [pid, entry] : table) {
        auto parent = table.find(entry.parent_pid);
        if (parent != table.end()) parent->second.child_pids.push_back(pid);
    }
    return 0;
}

namespace {

void add_descendants(PROC_TABLE& table, const PROC_ENTRY& parent, PROC_ENTRY& total) {
    for (int child_pid : parent.child_pids) {
        auto child = table.find(child_pid);
        // A pid reused during the scan can close a loop; counted once.
        if (child == table.end() || child->second.visited) continue;
        child->second.visited = true;
        total.system_seconds += child->second.system_seconds;
        total.user_seconds += child->second.user_seconds;
        add_descendants(table, child->second, total);
    }
}

}  // namespace

void walk_process_tree(PROC_TABLE& table, PROC_ENTRY& total) {
    auto self = table.find(total.pid);
    if (self == table.end() || self->second.visited) return;
    self->second.visited = true;
    total.system_seconds += self->second.system_seconds;
    total.user_seconds += self->second.user_seconds;
    add_descendants(table, self->second, total);
}

double process_tree_cpu_time(PROC_TABLE& table, int pid) {
    PROC_ENTRY total;
    total.pid = pid;
    walk_process_tree(table, total);
    return total.user_seconds + total.system_seconds;
}

namespace {

// One process of a subtree: its stat line, taken only while it still names the
// parent we reached it from (a pid can be reused between the two reads).
bool read_member(const std::string& proc, int pid, int parent, PROC_ENTRY& entry) {
    char line[1024];
    std::string path = proc + "/" + std::to_string(pid) + "/stat";
    if (!read_first_line(path.c_str(), line, sizeof line)) return false;
    if (!parse_proc_stat_line(line, entry) || entry.pid != pid) return false;
    return parent == 0 || entry.parent_pid == parent;
}

// Appends the pids listed in the children file of one thread; false when the
// kernel keeps no such file. A thread that ended meanwhile adds nothing.
bool read_children_file(const std::string& task_dir, std::vector<int>& pids) {
    OWNED_FD fd(open((task_dir + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno != ENOENT || access(task_dir.c_str(), F_OK) != 0;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    fd.reset();
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0 && v <= 0x7fffffff) pids.push_back(static_cast<int>(v));
        p = end;
    }
    return true;
}

// The children of every thread of pid; false when the kernel keeps no children files.
bool children_of(const std::string& proc, int pid, std::vector<int>& pids) {
    std::string process = proc + "/" + std::to_string(pid);
    std::string tasks = process + "/task";
    DIR* dir = opendir(tasks.c_str());
    // Gone since its stat was read, or a /proc that lists no threads.
    if (dir == nullptr) return access(process.c_str(), F_OK) != 0;
    bool have_files = true;
    while (struct dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        if (!read_children_file(tasks + "/" + d->d_name, pids)) {
            have_files = false;
            break;
        }
    }
    closedir(dir);
    return have_files;
}

}  // namespace

bool subtree_cpu_time(int pid, double& seconds, const char* proc_dir) {
    const std::string proc(proc_dir);
    seconds = 0;
    if (pid <= 0) return true;
    PROC_ENTRY total;
    std::vector<int> visited;
    // (pid, the parent it was listed under); the root has no parent to check.
    std::vector<std::pair<int, int>> pending{{pid, 0}};
    while (!pending.empty()) {
        auto [member, parent] = pending.back();
        pending.pop_back();
        if (std::find(visited.begin(), visited.end(), member) != visited.end()) continue;
        PROC_ENTRY entry;
        if (!read_member(proc, member, parent, entry)) continue;
        visited.push_back(member);
        total.user_seconds += entry.user_seconds;
        total.system_seconds += entry.system_seconds;
        std::vector<int> kids;
        if (!children_of(proc, member, kids)) return false;
        for (int kid : kids) pending.emplace_back(kid, member);
    }
    seconds = total.user_seconds + total.system_seconds;
    return true;
}

double process_tree_cpu_time(int pid) { return process_tree_cpu_time(pid, "/proc"); }

double process_tree_cpu_time(int pid, const char* proc_dir) {
    double seconds = 0;
    if (subtree_cpu_time(pid, seconds, proc_dir)) return seconds;
    PROC_TABLE table;
    procinfo_setup(table, proc_dir);
    return process_tree_cpu_time(table, pid);
}

int kill_process(int pid) {
    if (pid <= 0) return ERR_KILL;
    return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}
