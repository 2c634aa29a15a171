// Finish and temporary exit: the files they leave and the exit status, seen
// from a parent process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "runtime/shm.h"
#include "support/files.h"
#include "support/wrapper_log.h"

// Finishing ends in exit, so each test does it in a child. The slot member is built before SetUp
// and destroyed after TearDown, so the runtime is reset while the slot still exists.
class Finish : public ::testing::Test {
  protected:
    void SetUp() override { reset_runtime(); }
    void TearDown() override { runtime_reset_for_test(); }
    ScratchSlot slot;
};

TEST_F(Finish, FinishCalledFileAndStatus) {
    struct Case {
        int status;
        const char* message;
        bool notice;
        const char* file;
    };
    // The code tests the message pointer, not its length: null gives the status line alone, even
    // with notice set, while "" gives an empty message line and an empty third line. "\n\n"
    // shrinks to "" and so yields the same layout.
    const Case cases[] = {
        {0, nullptr, false, "0\n"},
        {0, nullptr, true, "0\n"},
        {3, "VM job done", true, "3\nVM job done\nnotice\n"},
        {3, "VM job done", false, "3\nVM job done\n\n"},
        {1, "", false, "1\n\n\n"},
        // A message read from a file keeps its line ends; the file keeps its lines.
        {206, "read from a file\n", true, "206\nread from a file\nnotice\n"},
        {2, "first line\r\nsecond line\n\nthird\r\n", true,
         "2\nfirst line second line third\nnotice\n"},
        {2, "\n\n", false, "2\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A file left by the previous case could otherwise hide a case that wrote none.
        unlink("quelk_finish_called");
        ChildResult r = run_in_child([&] {
            // The lock file has to exist here, or finding it gone afterwards would prove nothing.
            // Status 99 matches no case in the table.
            if (setup_runtime(1) != 0 || !path_exists("quelk_lockfile")) _exit(99);
            quelk_finish_with_message(c.status, c.message, c.notice);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file("quelk_finish_called"), c.file);
        // The leading space is the one between the time prefix and the message.
        EXPECT_NE(r.err.find(" called quelk_finish(" + std::to_string(c.status) + ")\n"),
                  std::string::npos);
        EXPECT_FALSE(path_exists("quelk_lockfile"));  // released on the way out
    }
}

TEST_F(Finish, NoFinishFileWithoutTheSlot) {
    ChildResult r = run_in_child([] {
        setup_runtime(0);
        // The status still reaches the parent through exit; only the file depends on owning the
        // slot.
        quelk_finish(5);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 5);
    EXPECT_FALSE(path_exists("quelk_finish_called"));
}

TEST_F(Finish, TemporaryExitFileAndStatusZero) {
    struct Case {
        int delay;
        const char* reason;
        bool notice;
        const char* file;
    };
    // The first row has notice set but no reason, so the notice line is left out as well.
    const Case cases[] = {
        {86400, nullptr, true, "86400\n"},
        {86400, "VM job unmanageable, restarting later.", false,
         "86400\nVM job unmanageable, restarting later.\n"},
        {600, "Incompatible version", true, "600\nIncompatible version\nnotice\n"},
        {60, "reason from the guest\n", true, "60\nreason from the guest\nnotice\n"},
        {60, "two\nlines", false, "60\ntwo lines\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ChildResult r = run_in_child([&] {
            setup_runtime(1);
            // Start-up may print messages of its own, so the output is compared from this marker
            // onwards.
            fputs("--ready--\n", stderr);
            quelk_exit_temporarily(c.delay, c.reason, c.notice);
            _exit(99);  // not reached when the file was written
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        // No unlink is needed between cases: opening with "w" truncates the file, and a failed
        // open would return and end in status 99.
        EXPECT_EQ(read_file("quelk_temporary_exit"), c.file);
        size_t ready = r.err.find("--ready--\n");
        ASSERT_NE(ready, std::string::npos);
        EXPECT_EQ(r.err.substr(ready), "--ready--\n");  // the exit prints nothing
        EXPECT_FALSE(path_exists("quelk_lockfile"));
    }
}

TEST_F(Finish, TemporaryExitThatCannotWriteItsFileReturns) {
    // A directory of that name makes fopen for writing fail whatever the user's permissions, root
    // included.
    ASSERT_EQ(mkdir("quelk_temporary_exit", 0755), 0);
    ChildResult r = run_in_child([] {
        setup_runtime(0);
        // Status 42 shows both that the call returned and that it returned the documented -108.
        _exit(quelk_exit_temporarily(10, "x", false) == -108 ? 42 : 1);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
}

// A tmpfs of the given size at "full" (root only), gone again at the end.
struct SMALL_FS {
    bool mounted;
    explicit SMALL_FS(const char* options, unsigned long flags = 0)
        : mounted(mkdir("full", 0755) == 0 &&
                  mount("tmpfs", "full", "tmpfs", flags, options) == 0) {}
    ~SMALL_FS() {
        if (mounted) umount2("full", MNT_DETACH);
    }
};

// A slot whose file system is full: the log keeps whole lines only, and the
// temporary exit still arrives whole, from the room kept since start-up.
TEST_F(Finish, FullSlotStillGetsTheWholeTemporaryExit) {
    SMALL_FS fs("size=256k");
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    const std::string line(3000, 'x');
    ChildResult r = run_in_child([&line] {
        if (chdir("full") != 0) _exit(90);
        int log = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0) _exit(91);
        if (setup_runtime(1) != 0 || !path_exists("quelk_slot_reserve")) _exit(92);
        wrapper_log("%s", line.c_str());
        int fd = open("filler", O_WRONLY | O_CREAT, 0644);
        static char block[65536];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        for (int i = 0; i < 4; ++i) wrapper_log("%s", line.c_str());
        quelk_exit_temporarily(86400, "No space left on the slot's file system", false);
        _exit(99);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("full/quelk_temporary_exit"),
              "86400\nNo space left on the slot's file system\n");
    EXPECT_FALSE(path_exists("full/quelk_slot_reserve"));
    std::string log = read_file("full/stderr.txt");
    int whole = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "line cut at byte " << at << " of " << log.size();
        std::string text = log.substr(at, end - at);
        if (text.find("xxx") != std::string::npos) {
            EXPECT_EQ(text.size() - text.find("): ") - 3, line.size()) << "a cut line";
            ++whole;
        }
        at = end + 1;
    }
    EXPECT_GE(whole, 1);
}

// A temporary-exit file the disk takes only in part is no temporary exit.
TEST_F(Finish, TemporaryExitFileCutShortIsRemovedAndReported) {
    SMALL_FS fs("size=64k");
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    ChildResult r = run_in_child([] {
        if (chdir("full") != 0) _exit(90);
        int fd = open("filler", O_WRONLY | O_CREAT, 0644);
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        setup_runtime(0);  // no slot of its own: no reserve either
        _exit(quelk_exit_temporarily(10, "x", false) == -108 ? 42 : 1);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
    EXPECT_FALSE(path_exists("full/quelk_temporary_exit"));
}

// Without its file the temporary exit must not pass for one: the reason goes to
// the log and to the standard error the job was started with, and the status
// says it failed.
TEST_F(Finish, TemporaryExitWithoutItsFileSaysWhyAndFails) {
    ASSERT_EQ(mkdir("quelk_temporary_exit", 0755), 0);
    ChildResult r = run_in_child([] {
        diag_mark_finished();
        if (quelk_diag_setup(DIAG_STDERR_APPEND) != 0) _exit(90);
        setup_runtime(1);
        quelk_exit_temporarily(86400, "VM job unmanageable, restarting later.", false);
        quelk_fail_temporary_exit("VM job unmanageable, restarting later.");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, TEMPORARY_EXIT_UNWRITTEN);
    const std::string says =
        "Can't write quelk_temporary_exit in the slot (Is a directory); exiting with status 198 "
        "without it. The temporary exit was for: VM job unmanageable, restarting later.\n";
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_NE(read_file("stderr.txt").find(says), std::string::npos);
    EXPECT_FALSE(path_exists("quelk_lockfile"));
}

// A slot mounted read-only: no lock, no exit file, no log file; what happened
// reaches the standard error, and the status is not a temporary exit's.
TEST_F(Finish, ReadOnlySlotEndsNonzeroSayingWhy) {
    SMALL_FS fs("size=64k", MS_RDONLY);
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    ChildResult r = run_in_child([] {
        if (chdir("full") != 0) _exit(90);
        diag_mark_finished();
        quelk_diag_setup(DIAG_STDERR_APPEND);
        setup_runtime(1);
        _exit(77);  // not reached
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, TEMPORARY_EXIT_UNWRITTEN);
    EXPECT_NE(r.err.find("Can't open stderr.txt in the slot (Read-only file system)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Can't write quelk_temporary_exit in the slot (Read-only file system)"),
              std::string::npos)
        << r.err;
}

TEST_F(Finish, BusySlotLockEndsInATemporaryExitAfterTheRetry) {
    // Held by the parent for the whole test, so both of the child's attempts meet a lock owned by
    // another process.
    LOCK_FILE held;
    ASSERT_EQ(held.lock("quelk_lockfile"), 0);
    ChildResult r = run_in_child([] {
        setup_runtime(1);
        _exit(77);  // not reached: the second attempt fails too
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // There is no third line, so this exit was requested without a notice.
    EXPECT_EQ(read_file("quelk_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_NE(r.err.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos);
    EXPECT_NE(r.err.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos);
}

// The lock is freed during the wait: a run with its client takes it over; a
// run without one (started by hand, or its client gone) does not run the job
// a second time in that slot.
TEST_F(Finish, SlotLockFreedDuringTheWait) {
    for (bool with_client : {true, false}) {
        SCOPED_TRACE(with_client);
        unlink("quelk_temporary_exit");
        unlink("init_data.xml");
        unlink(MMAPPED_FILE_NAME);
        std::unique_ptr<FakeClient> client;
        if (with_client) {
            client = std::make_unique<FakeClient>();
            write_init_data("<shm_key>-1</shm_key>\n");
        }
        // Lock and retry in one child: a second descriptor of the same process
        // does not conflict, so the holder is a grandchild that is killed during
        // the wait.
        ChildResult r = run_in_child([] {
            int ready[2];
            if (pipe(ready) != 0) _exit(90);
            pid_t holder = fork();
            if (holder == 0) {
                LOCK_FILE l;
                l.lock("quelk_lockfile");
                if (write(ready[1], "x", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char c;
            if (read(ready[0], &c, 1) != 1) _exit(91);
            // The holder goes away during the wait.
            TEST_CLOCK clock;
            clock.lasts = [holder](double s) {
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
                return s;
            };
            runtime_state().clock = &clock;
            if (setup_runtime(1) != 0) _exit(92);
            bool waited = clock.sleeps == std::vector<double>{35};
            _exit(runtime_state().lock_file.locked && waited && !quelk_standalone() ? 0 : 93);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.err;
        if (with_client) {
            EXPECT_FALSE(path_exists("quelk_temporary_exit"));
        } else {
            EXPECT_EQ(read_file("quelk_temporary_exit"), "600\nWaiting to acquire lock\n");
            EXPECT_NE(r.err.find("not running standalone in it"), std::string::npos) << r.err;
        }
    }
}
