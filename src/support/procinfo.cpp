#include "support/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/errors.h"

namespace {

// USER_HZ: the kernel reports stat times in these ticks on every Linux port
// we run on.
constexpr double clock_ticks_per_second = 100;

// Fields after the name: state (field 3) and fields 4 to 39, the last that the
// scan of a stat line insists on.
constexpr int fields_after_name = 37;

// First line of a small file, NUL-terminated and bounded to size - 1 bytes.
bool read_first_line(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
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

double process_tree_cpu_time(int pid) {
    PROC_TABLE table;
    procinfo_setup(table);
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
