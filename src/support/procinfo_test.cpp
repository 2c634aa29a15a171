#include "support/procinfo.h"

#include <gtest/gtest.h>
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

#include "support/errors.h"

namespace {

// A stat line with the given name; the fields after it hold distinct values
// so a shift by one would be seen. utime field 14, stime field 15.
std::string stat_line(int pid, const std::string& name, int ppid, long utime, long stime) {
    std::string s = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 52; ++field) {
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
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        PROC_ENTRY e;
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
    for (int field = 5; field <= 39; ++field) fields39 += " 7";
    PROC_ENTRY e;
    EXPECT_TRUE(parse_proc_stat_line(fields39.c_str(), e));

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

class FakeProc : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmt_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    void add(const std::string& entry, const std::string& line) {
        std::string d = root + "/" + entry;
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/stat") << line;
    }
    void add(int pid, int ppid, long utime, long stime, const std::string& name = "p") {
        add(std::to_string(pid), stat_line(pid, name, ppid, utime, stime));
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
    EXPECT_EQ(table.size(), 7u);
    EXPECT_FALSE(table.count(300));
    EXPECT_FALSE(table.count(400));
    EXPECT_EQ(table[100].child_pids, (std::vector<int>{101, 102}));
    EXPECT_EQ(table[1].child_pids, (std::vector<int>{100, 200}));
    EXPECT_TRUE(table[301].child_pids.empty());

    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 100), 1.5 + 2.0 + 0.3 + 0.02);
    // Walking marks what it counted; a fresh table counts again.
    PROC_TABLE again;
    procinfo_setup(again, root.c_str());
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 101), 2.02);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 301), 0.1);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 300), 0);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(again, 999), 0);
}

TEST_F(FakeProc, LoopInParentLinksIsCountedOnce) {
    // Pids reused during a scan can make two processes each other's parent.
    add(10, 11, 100, 0);
    add(11, 10, 100, 0);
    add(12, 11, 100, 0);
    PROC_TABLE table;
    procinfo_setup(table, root.c_str());
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(table, 10), 3.0);
}

TEST_F(FakeProc, UnreadableDirectoryLeavesTableAlone) {
    PROC_TABLE table;
    table[5].pid = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(procinfo_setup(table, (root + "/missing").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "procinfo_setup(): can't open /proc\n");
    EXPECT_EQ(table.size(), 1u);
}

TEST(ProcInfo, RealTableHoldsUs) {
    PROC_TABLE table;
    EXPECT_EQ(procinfo_setup(table), 0);
    ASSERT_TRUE(table.count(getpid()));
    EXPECT_EQ(table[getpid()].parent_pid, getppid());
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
            volatile unsigned long x = 0;
            for (;;) {
                for (int i = 0; i < 1000000; ++i) x = x + i;
                if (!told && own_cpu_seconds() - start > 0.5) {
                    if (write(ready_pipe[1], "x", 1) != 1) _exit(1);
                    told = true;
                }
            }
        }
        pause();
        _exit(0);
    }
    struct GROUP_KILLER {
        pid_t group;
        ~GROUP_KILLER() {
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
        }
    } killer{parent};
    setpgid(parent, parent);  // whichever of the two runs first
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
    EXPECT_LT(table[parent].user_seconds + table[parent].system_seconds, 0.2);
    EXPECT_GE(table[burner].user_seconds + table[burner].system_seconds, 0.4);
}

TEST(ProcInfo, KillProcessRefusesOwnGroupAndEveryone) {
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
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(process_exists(child));
    EXPECT_EQ(kill_process(child), ERR_KILL);

    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1)) << "a process we may not signal still exists";
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

}  // namespace
