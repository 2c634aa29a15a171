/*
 * Checks the stat line parser, the full table scan, the subtree reading and the kill and existence
 * calls, on made-up input and on real processes. The made-up part writes a small directory laid
 * out like /proc, so that exact sums can be expected. The live part forks trees that burn CPU and
 * report over a pipe; the test reads /proc only after those reports, since before them the
 * expected time may not have been used. Each such tree has its own process group, so one signal
 * ends it. Walking a table marks its entries, so a second sum over the same processes needs a new
 * table.
 */
#include "support/procinfo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "support/temp_dir_test_util.h"

namespace {

// A stat line with the given name; the fields after it hold distinct values
// so a shift by one would be seen. utime field 14, stime field 15.
std::string stat_line(int pid, const std::string& name, int ppid, long utime, long stime) {
    std::string s = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 52; ++field) {
        // Field 19 is negative to exercise the parser's sign handling. If utime were read from
        // field 13 by mistake it would be 13000 ticks, or 130 s, far from any expected value.
        long v = field == 14 ? utime : field == 15 ? stime : field == 19 ? -5 : field * 1000;
        s += " " + std::to_string(v);
    }
    return s + "\n";
}

TEST(ParseProcStatLine, ReadsTheTableFields) {
    const struct {
        const char* name;
        bool ok;
    } names[] = {
        {"bash", true}, {"a b c", true}, {"evil) R 1 2 3", true}, {"(paren)", true}, {")", true},
        {"x))", true},  {"", true},
    };
    // For "evil) R 1 2 3" the line reads "4321 (evil) R 1 2 3) S 17 ...": closing the name at the
    // first ")" would take R as the state and 1 as the parent.
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        PROC_ENTRY e;
        // At 100 ticks a second, 250 and 75 ticks come out as 2.5 and 0.75 s.
        ASSERT_EQ(parse_proc_stat_line(stat_line(4321, n.name, 17, 250, 75).c_str(), e), n.ok);
        EXPECT_EQ(e.pid, 4321);
        EXPECT_EQ(e.parent_pid, 17);
        EXPECT_DOUBLE_EQ(e.user_seconds, 2.5);
        EXPECT_DOUBLE_EQ(e.system_seconds, 0.75);
        EXPECT_FALSE(e.visited);
        EXPECT_TRUE(e.child_pids.empty());
    }
}

TEST(ParseProcStatLine, RefusesShortOrMalformedLines) {
    std::string full = stat_line(10, "ok", 1, 1, 1);
    // Exactly the 39 fields the table needs is enough.
    std::string fields39 = "10 (ok) S 1";
    // The state, the parent and 35 sevens make the 37 fields after the name that the parser
    // insists on.
    for (int field = 5; field <= 39; ++field) fields39 += " 7";
    PROC_ENTRY e;
    EXPECT_TRUE(parse_proc_stat_line(fields39.c_str(), e));

    // The last three lines borrow the tail of the full line, so they have enough fields and fail
    // only for the parent that is no number or the pid that is not positive.
    const std::string bad[] = {
        "",
        "10",
        "10 (ok",
        "x (ok) S 1 2 3",
        "10 ok) S 1",
        fields39.substr(0, fields39.size() - 2),  // 38 fields
        "10 (ok) S 1 2 3 4 5 6 7 8 9 10 11 12 13",
        "10 (ok) S one" + full.substr(full.find(") S 1") + 5),
        "-3 (ok)" + full.substr(full.find(") S 1") + 1),
        "0 (ok)" + full.substr(full.find(") S 1") + 1),
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        PROC_ENTRY entry;
        EXPECT_FALSE(parse_proc_stat_line(line.c_str(), entry));
    }
}

// A temporary directory that stands in for /proc. Tests fill it with stat and children files and
// pass root as proc_dir.
class FakeProc : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in the string itself, so root is taken from tmpl only after the
        // call.
        std::string tmpl = test_temp_dir() + "/vmt_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    // Takes the directory name and the line as they are, so that a test can also write entries
    // that the scan must pass over.
    void add(const std::string& entry, const std::string& line) {
        std::string d = root + "/" + entry;
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/stat") << line;
    }
    void add(int pid, int ppid, long utime, long stime, const std::string& name = "p") {
        add(std::to_string(pid), stat_line(pid, name, ppid, utime, stime));
    }
    // The children file of one thread of pid, as the kernel lists them.
    void add_children(int pid, int tid, const std::string& pids) {
        // The pid's own directory must already exist, because mkdir makes one level at a time. A
        // second call for the same thread replaces its list, as ofstream truncates the file.
        std::string d = root + "/" + std::to_string(pid) + "/task";
        mkdir(d.c_str(), 0755);
        d += "/" + std::to_string(tid);
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/children") << pids;
    }
    std::string root;
};

TEST_F(FakeProc, BuildsTableAndLinksChildren) {
    add(1, 0, 0, 0, "init");
    add(100, 1, 100, 50, "VBoxHeadless");
    add(101, 100, 200, 0, "child (one)");
    add(102, 100, 10, 20, "child) two");
    add(103, 101, 1, 1);
    add(200, 1, 999, 999, "other");
    add("300", "300 (short) S 1 2 3\n");  // too few fields
    add(301, 300, 5, 5, "orphaned");
    add("self", stat_line(400, "not a pid dir", 1, 1, 1));
    mkdir((root + "/500").c_str(), 0755);  // no stat file

    PROC_TABLE table;
    EXPECT_EQ(procinfo_setup(table, root.c_str()), 0);
    // Pids 1, 100, 101, 102, 103, 200 and 301 remain: 300 does not parse, "self" does not start
    // with a digit and 500 has no stat file.
    EXPECT_EQ(table.size(), 7u);
    EXPECT_FALSE(table.count(300));
    EXPECT_FALSE(table.count(400));
    // The order is certain because children are linked while iterating the map in ascending pid
    // order.
    EXPECT_EQ(table[100].child_pids, (std::vector<int>{101, 102}));
    EXPECT_EQ(table[1].child_pids, (std::vector<int>{100, 200}));
    // Its parent 300 was left out of the table, so 301 is linked to nobody and can be reached only
    // as a root.
    EXPECT_TRUE(table[301].child_pids.empty());

    // The terms are pids 100, 101, 102 and 103; 103 counts as a grandchild through 101.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 100), 1.5 + 2.0 + 0.3 + 0.02);
    // Walking marks what it counted; a fresh table counts again.
    PROC_TABLE again;
    procinfo_setup(again, root.c_str());
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 101), 2.02);
    // One table serves both this walk and the one from 101 because the two subtrees share no
    // process.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 301), 0.1);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 300), 0);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 999), 0);
}

TEST_F(FakeProc, LoopInParentLinksIsCountedOnce) {
    // Pids reused during a scan can make two processes each other's parent.
    add(10, 11, 100, 0);
    // From 10 the walk goes to 11, whose children are 10 and 12. 10 is already marked and skipped,
    // 12 is added, and three times 1.0 s gives 3.0.
    add(11, 10, 100, 0);
    add(12, 11, 100, 0);
    PROC_TABLE table;
    procinfo_setup(table, root.c_str());
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 10), 3.0);
}

TEST_F(FakeProc, SubtreeAgreesWithTheScanAndFallsBackWithoutChildrenFiles) {
    add(1, 0, 0, 0, "init");
    add(100, 1, 100, 50);
    add(101, 100, 200, 0);
    add(102, 100, 10, 20);
    add(103, 101, 1, 1);
    add(200, 1, 999, 999);
    PROC_TABLE table;
    procinfo_setup(table, root.c_str());
    // Without children files the subtree cannot be read: the full scan answers.
    double seconds = -1;
    // The process directory is there but has no task directory, which children_of takes as a /proc
    // without children files, not as a process that ended.
    EXPECT_FALSE(subtree_cpu_time(100, seconds, root.c_str()));
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, root.c_str()), process_tree_cpu_time(table, 100));

    add_children(1, 1, "100 200 ");
    add_children(100, 100, "101 ");
    add_children(100, 150, "102 ");  // started by a second thread
    add_children(101, 101, "103 ");
    add_children(102, 102, "");
    add_children(103, 103, "");
    add_children(200, 200, "");
    // 999 has no directory: the subtree reading still returns true, with 0 seconds, so it does not
    // cause a full scan.
    for (int pid : {1, 100, 101, 102, 103, 200, 999}) {
        SCOPED_TRACE(pid);
        PROC_TABLE fresh;
        procinfo_setup(fresh, root.c_str());
        ASSERT_TRUE(subtree_cpu_time(pid, seconds, root.c_str()));
        // The subtree reading takes the last listed child first and the table walk the first, so
        // the sums may differ in the last bits; EXPECT_DOUBLE_EQ allows for that.
        EXPECT_DOUBLE_EQ(seconds, process_tree_cpu_time(fresh, pid));
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(pid, root.c_str()), seconds);
    }
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, root.c_str()), 1.5 + 2.0 + 0.3 + 0.02);

    // A listed pid that has since been reused by a process of another parent, and
    // one that is gone, are not part of the tree.
    add_children(103, 103, "200 404 ");
    // 200 names 1 as its parent, not 103, and 404 has no stat file. Counting 200 would add 19.98 s
    // to the 3.82 s expected.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100, root.c_str()), 1.5 + 2.0 + 0.3 + 0.02);
}

TEST_F(FakeProc, UnreadableDirectoryLeavesTableAlone) {
    PROC_TABLE table;
    // An entry put in beforehand shows that a failed open does not clear the table.
    table[5].pid = 5;
    capture_stderr();
    EXPECT_EQ(procinfo_setup(table, (root + "/missing").c_str()), 0);
    EXPECT_EQ(captured_stderr(), "procinfo_setup(): can't open /proc\n");
    EXPECT_EQ(table.size(), 1u);
}

TEST(ProcInfo, RealTableHoldsUs) {
    PROC_TABLE table;
    EXPECT_EQ(procinfo_setup(table), 0);
    ASSERT_TRUE(table.count(getpid()));
    EXPECT_EQ(table[getpid()].parent_pid, getppid());
    // The parent may lie outside our pid namespace, where getppid() gives 0 and the table has no
    // such entry.
    if (table.count(getppid())) {
        const auto& kids = table[getppid()].child_pids;
        EXPECT_NE(std::find(kids.begin(), kids.end(), getpid()), kids.end());
    }
}

double own_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(ProcInfo, TreeCpuTimeIncludesABusyChild) {
    int ready_pipe[2];
    ASSERT_EQ(pipe(ready_pipe), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // A middle process that only waits, with a grandchild that burns CPU;
        // both in their own group so the test can end them together.
        setpgid(0, 0);
        close(ready_pipe[0]);
        pid_t burner = fork();
        if (burner == 0) {
            double start = own_cpu_seconds();
            bool told = false;
            // volatile keeps the compiler from dropping a loop whose result nobody uses.
            volatile unsigned long x = 0;
            for (;;) {
                for (int i = 0; i < 1000000; ++i) x = x + i;
                if (!told && own_cpu_seconds() - start > 0.5) {
                    // _exit ends the forked copy at once, without running the test program's exit
                    // handlers.
                    if (write(ready_pipe[1], "x", 1) != 1) _exit(1);
                    told = true;
                }
            }
        }
        pause();
        _exit(0);
    }
    // A destructor does the killing so that a failed ASSERT, which returns from the test, does not
    // leave the burner running.
    struct GROUP_KILLER {
        pid_t group;
        ~GROUP_KILLER() {
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
        }
    } killer{parent};
    setpgid(parent, parent);  // whichever of the two runs first
    // With our copy of the write end closed, the read below gets end of file, not an endless wait,
    // if both processes die before reporting.
    close(ready_pipe[1]);
    char c;
    ASSERT_EQ(read(ready_pipe[0], &c, 1), 1);
    close(ready_pipe[0]);

    // The stat times lag a tick behind; the burner has used at least 0.5 s.
    double tree = process_tree_cpu_time(parent);
    PROC_TABLE table;
    procinfo_setup(table);
    ASSERT_TRUE(table.count(parent));
    ASSERT_EQ(table[parent].child_pids.size(), 1u);
    int burner = table[parent].child_pids[0];
    EXPECT_GE(tree, 0.4);
    // The middle process itself used little, so the tree's 0.4 s can only come from including its
    // child.
    EXPECT_LT(table[parent].user_seconds + table[parent].system_seconds, 0.2);
    EXPECT_GE(table[burner].user_seconds + table[burner].system_seconds, 0.4);
}

// Live trees for comparing the subtree reading with the full scan. Every member
// burns some CPU, then writes one byte to `ready` and waits to be killed.
constexpr double MEMBER_BURN = 0.03;
// Ten times a member's share, so that it also serves as an upper bound: the largest tree burns
// about 4 * 0.03 = 0.12 s, while one that wrongly counted the orphan would come to about 0.33 s.
constexpr double ORPHAN_BURN = 0.3;

// Uses the calling thread's clock, so other threads burning at the same time do not cut this one
// short. The clock is read once per batch, so the time burnt is slightly over the request.
void burn_thread_cpu(double seconds) {
    struct timespec start, now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    volatile unsigned long x = 0;
    do {
        for (int i = 0; i < 100000; ++i) x = x + i;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// Set in the root process before it builds its tree; threads share it and forked members inherit
// it along with the open pipe.
int ready_fd = -1;

void tell_ready() {
    if (write(ready_fd, "x", 1) != 1) _exit(1);
}

// Reports only after burning, so a byte means that this member's CPU time is complete. It never
// returns, which keeps a forked child from running on into its parent's code.
[[noreturn]] void member(double burn) {
    burn_thread_cpu(burn);
    tell_ready();
    for (;;) pause();
}

pid_t fork_member(double burn) {
    pid_t pid = fork();
    if (pid == 0) member(burn);
    return pid;
}

void* thread_that_burns(void*) {
    burn_thread_cpu(MEMBER_BURN);
    tell_ready();
    return nullptr;
}

// The new child is listed under this thread, not the main one, so a reading of the main thread's
// children file alone would miss it. The thread must stay alive, as the kernel passes an ending
// thread's children to another thread of the process.
void* thread_that_forks(void*) {
    fork_member(MEMBER_BURN);
    tell_ready();
    for (;;) pause();
}

// ready_bytes includes the byte the root writes after build. In the threads tree, five report (the
// root, three threads and a forked child), but the forking thread burns nothing, hence only four
// shares in least.
struct LIVE_TREE {
    const char* name;
    int ready_bytes;  // bytes the members write once all are idle
    double least;     // CPU seconds the tree holds at least
    void (*build)();  // runs in the root process, after its own burn
};

const LIVE_TREE live_trees[] = {
    {"a lone process", 1, MEMBER_BURN, [] {}},
    {"children and a grandchild", 4, 4 * MEMBER_BURN,
     [] {
         fork_member(MEMBER_BURN);
         if (fork() == 0) {
             fork_member(MEMBER_BURN);
             member(MEMBER_BURN);
         }
     }},
    {"threads, one of them a parent, one ended", 5, 4 * MEMBER_BURN,
     [] {
         pthread_t a, b, c;
         pthread_create(&a, nullptr, thread_that_burns, nullptr);
         pthread_join(a, nullptr);  // its time stays with the process
         pthread_create(&b, nullptr, thread_that_forks, nullptr);
         pthread_create(&c, nullptr, thread_that_burns, nullptr);
         pthread_join(c, nullptr);
     }},
    {"a child that exited and was not collected", 2, 2 * MEMBER_BURN,
     [] {
         // Nobody waits for this child, so it stays a zombie whose stat line and times can still
         // be read.
         if (fork() == 0) {
             burn_thread_cpu(MEMBER_BURN);
             tell_ready();
             _exit(0);
         }
     }},
    {"a grandchild reparented when its parent exited", 2, MEMBER_BURN,
     [] {
         pid_t middle = fork();
         if (middle == 0) {
             fork_member(ORPHAN_BURN);
             _exit(0);
         }
         // After this wait the middle process is gone and its child belongs to the test process,
         // the nearest subreaper, so it is outside the tree before the root reports.
         waitpid(middle, nullptr, 0);
     }},
};

TEST(ProcInfo, SubtreeAndFullScanAgreeOnLiveTrees) {
    // Orphans come to us, so the whole group can be collected at the end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const LIVE_TREE& tree : live_trees) {
        SCOPED_TRACE(tree.name);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t root = fork();
        ASSERT_GE(root, 0);
        if (root == 0) {
            // Set on both sides of the fork, so the group exists before either side relies on it.
            setpgid(0, 0);
            close(ready[0]);
            ready_fd = ready[1];
            burn_thread_cpu(MEMBER_BURN);
            tree.build();
            tell_ready();
            for (;;) pause();
        }
        setpgid(root, root);
        close(ready[1]);
        char c;
        int got = 0;
        while (got < tree.ready_bytes && read(ready[0], &c, 1) == 1) ++got;
        close(ready[0]);
        ASSERT_EQ(got, tree.ready_bytes);

        double subtree = -1;
        ASSERT_TRUE(subtree_cpu_time(root, subtree)) << "this kernel lists children";
        PROC_TABLE table;
        procinfo_setup(table);
        double scanned = process_tree_cpu_time(table, root);
        // Everyone is idle by now, so no time is added between the two readings and they can be
        // compared as equal.
        EXPECT_DOUBLE_EQ(subtree, scanned);
        EXPECT_DOUBLE_EQ(process_tree_cpu_time(root), scanned);
        // Stat times are sampled in ticks; well above half of what was burnt.
        EXPECT_GE(subtree, tree.least / 2);
        EXPECT_LT(subtree, ORPHAN_BURN) << "nothing outside the tree is counted";

        kill(-root, SIGKILL);
        // Killed parents hand their children to us as subreaper, so this collects the whole group.
        // It stops when waitpid fails with anything but EINTR, normally ECHILD once no child of
        // that group is left.
        while (waitpid(-root, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcInfo, KillProcessRefusesOwnGroupAndEveryone) {
    // Without the check in kill_process, -1 would signal every process we may signal and 0 our own
    // group, the test included.
    for (int pid : {0, -1, -getpgrp(), -12345}) EXPECT_EQ(kill_process(pid), ERR_KILL) << pid;
}

TEST(ProcInfo, KillProcessAndExistence) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(process_exists(child));
    EXPECT_EQ(kill_process(child), 0);
    int status = 0;
    // The child must be collected before the checks below: a zombie still has its pid, so
    // kill(pid, 0) would succeed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(process_exists(child));
    EXPECT_EQ(kill_process(child), ERR_KILL);

    EXPECT_TRUE(process_exists(getpid()));
    // For an ordinary user kill fails here with EPERM, which counts as existing because only ESRCH
    // means no such process.
    EXPECT_TRUE(process_exists(1)) << "a process we may not signal still exists";
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

}  // namespace
