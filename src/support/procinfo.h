// A snapshot of the Linux process table, for the CPU time of a process tree.
#pragma once

#include <map>
#include <vector>

struct PROC_ENTRY {
    int pid = 0;
    int parent_pid = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    bool visited = false;  // set while walking a tree
    std::vector<int> child_pids;
};

// pid -> entry, iterated in ascending pid order.
using PROC_TABLE = std::map<int, PROC_ENTRY>;

// Fills table from /proc (or from proc_dir, laid out like /proc) and links
// children to parents. An unreadable directory prints
// "procinfo_setup(): can't open /proc" and leaves the table unchanged;
// entries that vanish or do not parse are passed over. Always 0.
int procinfo_setup(PROC_TABLE& table);
int procinfo_setup(PROC_TABLE& table, const char* proc_dir);

// Parses one stat line into entry; false unless every field the table needs
// is there. The name is everything up to the last ")", so a name holding ")"
// or blanks cannot shift the fields.
bool parse_proc_stat_line(const char* line, PROC_ENTRY& entry);

// Adds to total the times of the process total.pid and all its descendants,
// marking each visited so none is counted twice.
void walk_process_tree(PROC_TABLE& table, PROC_ENTRY& total);

// User + system seconds of pid and its descendants, read fresh; 0 when pid is
// not there. Only pid's own subtree is read when the kernel lists each thread's
// children (/proc/PID/task/TID/children), so the cost does not grow with the
// host's process count; otherwise the whole table is scanned. The table form
// walks the given table.
double process_tree_cpu_time(int pid);
double process_tree_cpu_time(int pid, const char* proc_dir);
double process_tree_cpu_time(PROC_TABLE& table, int pid);

// The subtree reading alone: seconds as above and true, or false when the
// children files are missing (the caller falls back to the full scan).
bool subtree_cpu_time(int pid, double& seconds, const char* proc_dir = "/proc");

// SIGKILL to pid. 0, or ERR_KILL when kill fails or pid is 0 or below (those
// would hit our own process group or every process).
int kill_process(int pid);

// kill(pid, 0) succeeds or fails with anything but ESRCH (a process we may not
// signal still exists). Never true for a pid of 0 or below.
bool process_exists(int pid);
