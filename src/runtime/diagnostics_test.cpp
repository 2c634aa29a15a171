// "stderr.txt" and the fatal-signal handler, each in a child process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>

#include "runtime/runtime_test_util.h"

namespace {

// A fresh diagnostics set-up in the child, as the main routine does it.
void fresh_setup() {
    // If the flag were already set, quelk_diag_setup would refuse the call, so it is cleared
    // first. Status 98 is one that no test here expects.
    diag_mark_finished();
    if (quelk_diag_setup(DIAG_DEFAULTS) != 0) _exit(98);
}

}  // namespace

class Diagnostics : public ::testing::Test {
  protected:
    ScratchSlot slot;
};

// The second child opens the file again, so "one" survives only because of O_APPEND. _exit skips
// the stdio flush, so the text arrives only because the setup makes stderr unbuffered.
TEST_F(Diagnostics, StderrIsAppendedUnbufferedAcrossRuns) {
    for (const char* word : {"one\n", "two\n"}) {
        ChildResult r = run_in_child([word] {
            fresh_setup();
            fputs(word, stderr);
            _exit(0);  // no flush: the text must already be in the file
        });
        ASSERT_TRUE(r.exited);
    }
    EXPECT_EQ(read_file("stderr.txt"), "one\ntwo\n");
}

// A slot where stderr.txt cannot be made (here a directory holds its name; a
// read-only or full slot alike) keeps the inherited standard error open.
TEST_F(Diagnostics, UnwritableLogKeepsTheInheritedStandardError) {
    // A directory cannot be opened for writing even by root, whom permission bits would not stop.
    ASSERT_EQ(mkdir("stderr.txt", 0755), 0);
    ChildResult r = run_in_child([] {
        // Not through fresh_setup, which would end the child with 98 on the very error expected
        // here.
        diag_mark_finished();
        int rc = quelk_diag_setup(DIAG_DEFAULTS);
        fputs("still heard\n", stderr);
        _exit(rc == -108 ? 0 : 1);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Can't open stderr.txt in the slot"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("still heard"), std::string::npos) << r.err;
}

TEST_F(Diagnostics, SecondSetupIsRefused) {
    ChildResult r = run_in_child([] {
        fresh_setup();
        _exit(quelk_diag_setup(DIAG_DEFAULTS) == -178 ? 0 : 1);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Diagnostics, SegfaultWritesATraceAndExits193) {
    ChildResult r = run_in_child([] {
        fresh_setup();
        // A page without access: a real fault, not one a sanitizer checks first.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 193);
    std::string text = read_file("stderr.txt");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("SIGSEGV: segmentation violation\nStack trace (", 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nStack trace \\([1-9][0-9]* frames\\):\n")));
    EXPECT_NE(text.find("runtime_test"), std::string::npos);  // symbolic frames
    // The closing text is 12 characters long: ten for the words and dots, and a line break on
    // either side.
    EXPECT_EQ(text.substr(text.size() - 12), "\nExiting...\n");
}

TEST_F(Diagnostics, ExitStatusRecordedByTerminateIsUsed) {
    ChildResult r = run_in_child([] {
        fresh_setup();
        // quelk_terminate records its status in the same way before exit(), so a crash in an exit
        // handler still ends with the job's status instead of 193.
        set_signal_exit_code(7);
        abort();
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(read_file("stderr.txt").rfind("SIGABRT: abort called\n", 0), 0u);
}

// The handler returns for this signal before it reaches the trace, so the log holds its one line
// and then the child's own text.
TEST_F(Diagnostics, SigpipeIsReportedAndTheProcessGoesOn) {
    ChildResult r = run_in_child([] {
        fresh_setup();
        int fds[2];
        if (pipe(fds) != 0) _exit(90);
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);  // no reader: SIGPIPE, then EPIPE
        fputs(n < 0 ? "continued\n" : "wrote?\n", stderr);
        _exit(0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("stderr.txt"), "SIGPIPE: write on a pipe with no reader\ncontinued\n");
}

TEST_F(Diagnostics, AnIgnoredSignalStaysIgnored) {
    ChildResult r = run_in_child([] {
        // Must come before the setup: hook_fatal_signals looks at each disposition at that moment
        // and passes over the ignored ones. A hooked SIGBUS would end the child with 193.
        signal(SIGPIPE, SIG_IGN);
        signal(SIGBUS, SIG_IGN);
        fresh_setup();
        raise(SIGPIPE);
        raise(SIGBUS);
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        fputs(sa.sa_handler == SIG_IGN ? "still ignored\n" : "hooked\n", stderr);
        _exit(0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("stderr.txt"), "still ignored\n");
}

TEST_F(Diagnostics, OtherSignalsThroughTheHandler) {
    ChildResult hup = run_in_child([] {
        fresh_setup();
        // Called directly, as the setup does not hook SIGHUP. The handler returns, so "back"
        // follows its line.
        quelk_catch_signal(SIGHUP);
        fputs("back\n", stderr);
    });
    ASSERT_TRUE(hup.exited);
    EXPECT_EQ(hup.status, 0);
    EXPECT_EQ(read_file("stderr.txt"), "SIGHUP: terminal line hangup\nback\n");

    // The log is appended to, and the next check expects its text at the very start of the file.
    unlink("stderr.txt");
    ChildResult other = run_in_child([] {
        fresh_setup();
        // Takes the default case, which prints the signal's number, then the trace, and exits with
        // 193.
        quelk_catch_signal(SIGUSR1);
    });
    ASSERT_TRUE(other.exited);
    EXPECT_EQ(other.status, 193);
    EXPECT_EQ(read_file("stderr.txt")
                  .rfind("unknown signal " + std::to_string(SIGUSR1) + "\nStack trace (", 0),
              0u);
}

TEST(MessagePrefix, TimeAndPid) {
    char buf[64];
    std::string prefix = runtime_msg_prefix(buf, sizeof(buf));
    // The seconds may start with 6 because strftime allows a leap second, 60. A match looks like
    // "12:34:56 (789):".
    EXPECT_TRUE(std::regex_match(prefix, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\(" +
                                                    std::to_string(getpid()) + "\\):")))
        << prefix;
}
