// VirtualBox logs: the incremental slot copies, the tail reads, the guest echo,
// the dump and the failure-marker tests, on files written by the test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Drives the log functions of a VBOX_VM on files the tests write themselves, with no real
// VirtualBox behind them. The Logs fixture lays out a temporary slot with the machine's log folder
// and a user home; tests change the source log, call the sync, read, echo or dump function, and
// compare the slot copy, the returned text or the captured stderr. State that lives across calls,
// in LOG_COPY_STATE or in the vm object, is what many of the tests are after, so the order of the
// writes and calls within a test matters.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Adds whole lines until the text has at least the wanted size, so it usually ends up a little
// longer: numbered_lines(100) gives five lines of 23 bytes, 115 in all. Different values of from
// give different bytes, which lets a test tell old content from new.
std::string numbered_lines(size_t at_least, int from = 0) {
    std::string s;
    for (int i = from; s.size() < at_least; ++i)
        s += "00:00:01." + std::to_string(100000 + i) + " line " + std::to_string(i) + "\n";
    return s;
}

class Logs : public ::testing::Test {
  protected:
    void SetUp() override {
        vm.machine_name = vm.vm_ref = "slot_1";
        std::filesystem::create_directories(slot.dir + "/slot_1/Logs");
        std::filesystem::create_directories(slot.dir + "/home");
        vm.vbox_user_home = slot.dir + "/home";
        src = slot.dir + "/slot_1/Logs/VBox.log";
        copy = slot.dir + "/VBox.log";
    }
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
    std::string src, copy;
};

TEST_F(Logs, SlotCopyStaysIdenticalThroughAppendsReplacementShrinkAndRewrite) {
    // Shared by all the steps below, so each sync starts from what the one before it recorded.
    LOG_COPY_STATE st;
    std::string text;
    // Comparing whole files after each step catches a copy that has the right length but stale
    // bytes in the middle.
    auto sync_and_check = [&](const char* step) {
        ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0) << step;
        EXPECT_EQ(TEMP_SLOT::read(copy), TEMP_SLOT::read(src)) << step;
    };
    TEMP_SLOT::write(src, numbered_lines(3000));
    sync_and_check("first copy");
    append(src, numbered_lines(100, 5000));
    sync_and_check("append");
    // With no change in between, the sync must neither fail nor append the same bytes a second
    // time.
    sync_and_check("nothing new");
    append(src, std::string("partial line without end"));
    sync_and_check("partial line");

    // Replaced by a new file (a new VM run): a new inode, longer than before.
    std::string next = src + ".new";
    TEMP_SLOT::write(next, numbered_lines(6000, 9000));
    // The rename puts a different inode under the same path, so a longer file here is not an
    // append.
    std::filesystem::rename(next, src);
    sync_and_check("replaced");

    // Shrunk in place.
    TEMP_SLOT::write(src, numbered_lines(500, 20000));
    sync_and_check("shrunk");

    // Truncated and rewritten in place beyond the old size: same inode, bigger,
    // different bytes where the copy ends.
    TEMP_SLOT::write(src, numbered_lines(9000, 30000));
    sync_and_check("rewritten in place");

    // Someone changed the copy: it is made whole again.
    append(copy, "stray");
    append(src, "more\n");
    sync_and_check("copy changed");
    std::filesystem::remove(copy);
    // The source is unchanged in this step; only the missing copy can tell the sync that there is
    // work to do.
    sync_and_check("copy removed");
}

// A guest that logs without end: past 8 MiB the copy is the source's last
// 4 MiB, byte for byte, and keeps following it; said once in the log.
TEST_F(Logs, SlotCopyOfAHugeLogKeepsItsLastPart) {
    LOG_COPY_STATE st;
    const size_t keep = 4 << 20, max = 8 << 20;
    auto expect_tail = [&](const char* step) {
        std::string source = TEMP_SLOT::read(src), got = TEMP_SLOT::read(copy);
        ASSERT_LE(got.size(), max) << step;
        ASSERT_LE(got.size(), source.size()) << step;
        EXPECT_TRUE(got == source.substr(source.size() - got.size())) << step;
    };
    TEMP_SLOT::write(src, numbered_lines(3000));
    std::string log = stderr_of([&] { ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0); });
    EXPECT_EQ(TEMP_SLOT::read(copy), TEMP_SLOT::read(src));
    EXPECT_THAT(log, Not(HasSubstr("keeps the last")));

    append(src, numbered_lines(max));
    log = stderr_of([&] { ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0); });
    expect_tail("past the bound");
    EXPECT_EQ(TEMP_SLOT::read(copy).size(), keep);
    EXPECT_THAT(log, HasSubstr("its copy in the slot keeps the last 4 MiB"));

    append(src, numbered_lines(1000, 900000));
    log = stderr_of([&] { ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0); });
    expect_tail("appended after the cut");
    EXPECT_GT(TEMP_SLOT::read(copy).size(), keep);

    append(src, numbered_lines(keep + 1000, 2000000));
    log += stderr_of([&] { ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0); });
    expect_tail("past the bound again");
    EXPECT_EQ(TEMP_SLOT::read(copy).size(), keep);
    EXPECT_EQ(log, "");

    // The readers see the source's end as before.
    std::string tail;
    vm.read_vm_log(tail, true, 8192);
    EXPECT_NE(TEMP_SLOT::read(src).find(tail), std::string::npos);
    EXPECT_FALSE(tail.empty());
}

TEST_F(Logs, AnUnchangedSourceIsNotCopiedAgain) {
    LOG_COPY_STATE st;
    TEMP_SLOT::write(src, numbered_lines(3000));
    ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0);
    struct stat before {};
    ASSERT_EQ(stat(src.c_str(), &before), 0);

    // Same inode, size and time: taken as unchanged, the copy is left as it is.
    std::string same_size(static_cast<size_t>(before.st_size), 'x');
    {
        // Opening for both reading and writing keeps the file from being truncated, so inode and
        // size stay as they were.
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        f.write(same_size.data(), static_cast<std::streamsize>(same_size.size()));
    }
    // The write above moved the modification time; putting the old one back hides the change from
    // a check of inode, size and time.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0);
    // The old text in the copy proves that the source was not read again, since the source now
    // holds only x.
    EXPECT_EQ(TEMP_SLOT::read(copy), numbered_lines(3000));

    // A new time is a change: the rewrite in place is found and copied whole.
    times[1].tv_sec += 1;
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_EQ(vm.sync_log_copy(src, copy, st), 0);
    EXPECT_EQ(TEMP_SLOT::read(copy), same_size);
}

TEST_F(Logs, TailsServedFromTheLastReadMatchFreshReads) {
    // Whole-file semantics: the last max bytes, the text ending at a NUL byte, the
    // partial first line dropped once the text is near max long.
    auto fresh_tail = [](const std::string& file, unsigned max) {
        // A max of 0 means no limit, so the whole file is taken.
        std::string t = max != 0 && file.size() > max ? file.substr(file.size() - max) : file;
        t = t.substr(0, t.find('\0'));
        size_t threshold = max > 115 ? max - 115 : 0;
        // Follows the size of the text after the NUL cut, not the size of the file.
        if (t.size() >= threshold && t.find('\n') != std::string::npos)
            t.erase(0, t.find('\n') + 1);
        return t;
    };
    std::string with_nul = numbered_lines(12000);
    // The tail of 8192 bytes then ends after 8192 - 5000 = 3192 bytes. That is below 8077, so its
    // partial first line stays, while the tail of 100 bytes lies wholly behind the NUL.
    with_nul[with_nul.size() - 5000] = '\0';
    const std::string files[] = {"", "one line\n", numbered_lines(8100), numbered_lines(20000),
                                 with_nul};
    for (const std::string& file : files) {
        TEMP_SLOT::write(src, file);
        // The order mixes shrinking, repeated and growing requests: a smaller tail may be cut from
        // the last read, but a larger one after a small one must not come back short.
        for (unsigned max : {16384u, 8192u, 8192u, 100u, 16384u, 0u, 20000u}) {
            SCOPED_TRACE(std::to_string(file.size()) + " bytes, tail of " + std::to_string(max));
            // A value that is not empty shows that an empty log replaces the text instead of
            // leaving it.
            std::string text = "before";
            EXPECT_EQ(vm.read_vm_log(text, true, max), 0);
            EXPECT_EQ(text, fresh_tail(file, max));
        }
        // The file has grown since the last read, so a tail kept from before would now be wrong.
        append(src, "00:00:09.000000 appended\n");
        std::string text;
        vm.read_vm_log(text, true, 8192);
        EXPECT_EQ(text, fresh_tail(file + "00:00:09.000000 appended\n", 8192));
    }
}

TEST_F(Logs, SlotCopyTakesTheSourceModeAndAMissingSourceLeavesItAlone) {
    TEMP_SLOT::write(src, "a\n");
    chmod(src.c_str(), 0640);
    std::string text;
    vm.read_vm_log(text, false, 0);
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::filesystem::remove(src);
    LOG_COPY_STATE state;
    // The sync reports the missing source, yet read_vm_log below returns 0, because a copy it can
    // read is still there.
    EXPECT_NE(vm.sync_log_copy(src, copy, state), 0);
    EXPECT_EQ(TEMP_SLOT::read(copy), "a\n");
    text = "old";
    EXPECT_EQ(vm.read_vm_log(text, true, 8192), 0);
    EXPECT_EQ(text, "a\n");  // the copy from before is what there is
}

TEST_F(Logs, TailReads) {
    std::string log = numbered_lines(20000);
    TEMP_SLOT::write(src, log);
    std::string text;
    EXPECT_EQ(vm.read_vm_log(text, true, 8192), 0);
    std::string want = log.substr(log.size() - 8192);
    // The cut at 8192 bytes leaves at least 8077, so the first line is dropped up to and including
    // its line feed.
    want.erase(0, want.find('\n') + 1);
    EXPECT_EQ(text, want);
    EXPECT_EQ(vm.read_vm_log(text, false, 8192), 0);
    EXPECT_EQ(text, log);  // whole file whatever max_bytes

    // 8100 bytes: nothing cut, but at least 8192 - 115 long, so the first line goes.
    std::string small = "first line\n" + std::string(8100 - 12, 'x') + "\n";
    // 11 bytes of first line, 8088 of x and one line feed.
    ASSERT_EQ(small.size(), 8100u);
    TEMP_SLOT::write(src, small);
    EXPECT_EQ(vm.read_vm_log(text, true, 8192), 0);
    EXPECT_EQ(text, small.substr(11));
}

TEST_F(Logs, MissingLogsLeaveTheTextAndServiceLogComesFromTheUserHome) {
    std::string text = "unchanged";
    EXPECT_EQ(vm.read_vm_log(text, true, 8192), 0);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(vm.read_service_log(text, true, 8192), 0);
    EXPECT_EQ(text, "unchanged");
    // A missing trace log is an error, unlike a missing VM or service log, which gives 0; in all
    // three cases the text stays as it was.
    EXPECT_EQ(vm.read_trace_log(text, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(text, "unchanged");

    TEMP_SLOT::write(vm.vbox_user_home + "/VBoxSVC.log",
                     "00:00:00.123456 main     VBoxSVC started\n");
    EXPECT_EQ(vm.read_service_log(text, false, 0), 0);
    EXPECT_EQ(text, "00:00:00.123456 main     VBoxSVC started\n");
    // Reading the service log also leaves a copy of it in the slot.
    EXPECT_EQ(TEMP_SLOT::read(slot.dir + "/VBoxSVC.log"), text);

    // The trace log is read straight from the slot, so the test puts it there and not in a source
    // folder.
    TEMP_SLOT::write(slot.dir + "/vbox_trace.txt", "trace\n");
    EXPECT_EQ(vm.read_trace_log(text, true, 8192), 0);
    EXPECT_EQ(text, "trace\n");
}

TEST_F(Logs, GuestLinesAreEchoedOnce) {
    TEMP_SLOT::write(src,
                     "00:00:01.524599 Process ID: 11867\n"
                     "00:00:14.571359 VMMDev: Guest Log: 06:10:33.139651 main     booting %s %n\n");
    std::string log = stderr_of([&] {
        vm.echo_guest_log();
        vm.echo_guest_log();
    });
    EXPECT_THAT(log, HasSubstr("): Guest Log: 06:10:33.139651 main     booting %s %n\n"));
    EXPECT_EQ(log.find("Guest Log:"), log.rfind("Guest Log:"));
    EXPECT_EQ(vm.last_guest_log_time.seconds, 14);
    EXPECT_EQ(vm.last_guest_log_time.fraction, 571359);

    append(src, "00:00:15.000000 VMMDev: Guest Log: 06:10:34.000000 main     done\n");
    log = stderr_of([&] { vm.echo_guest_log(); });
    EXPECT_THAT(log, HasSubstr("Guest Log: 06:10:34.000000 main     done"));
    EXPECT_THAT(log, Not(HasSubstr("booting")));
    // The next burst brings a line stamped as the last one relayed: it is a line of its
    // own, relayed once, and nothing was passed over.
    append(src, "00:00:15.000000 VMMDev: Guest Log: 06:10:34.000001 main     same stamp\n");
    log = stderr_of([&] {
        vm.echo_guest_log();
        vm.echo_guest_log();
    });
    EXPECT_THAT(log, HasSubstr("main     same stamp\n"));
    EXPECT_EQ(log.find("Guest Log:"), log.rfind("Guest Log:"));
    EXPECT_THAT(log, Not(HasSubstr("Skipped")));

    // Unchanged, but the last time forgotten (a new run of the machine): echoed again.
    vm.last_guest_log_time = {};
    log = stderr_of([&] { vm.echo_guest_log(); });
    EXPECT_THAT(log, HasSubstr("booting"));
    EXPECT_THAT(log, HasSubstr("done"));
    EXPECT_THAT(log, HasSubstr("same stamp"));
}

// Each start of the VM process begins a new VBox.log with time stamps from that start.
TEST_F(Logs, EachVmProcessLogIsEchoedOnce) {
    // The log an earlier run watched: last written before this controller was made.
    TEMP_SLOT::write(src, "00:00:30.000000 VMMDev: Guest Log: 00:00:29.000000 main     old run\n");
    vm.vm_log_copy.echo_since_ns = INT64_MAX;
    std::string log = stderr_of([&] { vm.echo_guest_log(); });
    EXPECT_THAT(log, Not(HasSubstr("old run")));
    // The machine starts again: the old log moves aside, the new one counts from zero.
    ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0);
    TEMP_SLOT::write(src, "00:00:01.000000 VMMDev: Guest Log: 00:00:31.000000 main     new run\n");
    log = stderr_of([&] { vm.echo_guest_log(); });
    EXPECT_THAT(log, HasSubstr("main     new run"));
    EXPECT_THAT(log, Not(HasSubstr("old run")));
    EXPECT_EQ(vm.last_guest_log_time.seconds, 1);
}

TEST_F(Logs, DumpLogs) {
    std::string out = stderr_of([&] { vm.dump_logs(false); });
    EXPECT_EQ(out, "");

    TEMP_SLOT::write(src, "vm log line\n");
    TEMP_SLOT::write(vm.vbox_user_home + "/VBoxSVC.log", "service line\n");
    TEMP_SLOT::write(slot.dir + "/vbox_trace.txt", "trace line\n");
    out = stderr_of([&] { vm.dump_logs(true); });
    EXPECT_EQ(out,
              "\n    Hypervisor System Log:\n\nservice line\n"
              "\n    VM Execution Log:\n\nvm log line\n"
              "\n    VM Trace Log:\n\ntrace line\n");
}

TEST_F(Logs, FailureMarkers) {
    // The flags are the expected results of the six tests in the order they are called below.
    struct Case {
        const char* line;
        bool disabled, in_use, missing, power_up, host_oom, guest_oom;
    } cases[] = {
        {"HM: VERR_VMX_MSR_LOCKED_OR_DISABLED", true, false, false, false, false, false},
        {"AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)", true, false,
         false, false, false, false},
        {"VERR_VMX_MSR_VMXON_DISABLED", true, false, false, false, false, false},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", true, false, false, false, false, false},
        {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)", true,
         false, false, false, false, false},
        {"VT-x is disabled in the BIOS (VERR_VMX_MSR_VMX_DISABLED)", true, false, false, false,
         false, false},
        {"VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE)", false, true, false,
         false, false, false},
        {"AMD-V is being used by another hypervisor (VERR_SVM_IN_USE)", false, true, false, false,
         false, false},
        {"Power up failed (vrc=VERR_VMX_NO_VMX, hrc=NS_ERROR_FAILURE (0X80004005))", false, false,
         true, false, false, false},
        {"AMD-V is not available (VERR_SVM_NO_SVM)", false, false, true, false, false, false},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", false, false, false, true,
         false, false},
        {"EM: VERR_EM_NO_MEMORY", false, false, false, false, true, false},
        {"PGM: VERR_NO_MEMORY", false, false, false, false, true, false},
        {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", false, false, false, false, false, true},
        {"vt-x verr_vmx_no_vmx (case matters)", false, false, false, false, false, false},
        {"ordinary line", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The tests look at the tail as the last refresh read it.
        TEMP_SLOT::write(src, numbered_lines(100) + "00:00:02.000000 " + c.line + "\n");
        // The text is far below 8077 bytes, so no line is trimmed and the marker stays in the
        // tail.
        vm.read_vm_log(vm.vm_log_tail, true, 8192);
        // All six tests run on each line, so a marker that sets off the wrong diagnosis fails as
        // surely as one that is missed.
        EXPECT_EQ(vm.log_shows_vtx_disabled(), c.disabled) << c.line;
        EXPECT_EQ(vm.log_shows_vtx_in_use(), c.in_use) << c.line;
        EXPECT_EQ(vm.log_shows_vtx_missing(), c.missing) << c.line;
        // A failed power up that names VERR_VMX_NO_VMX counts as missing VT-x and not as a general
        // power up failure.
        EXPECT_EQ(vm.log_shows_power_up_failure(), c.power_up) << c.line;
        EXPECT_EQ(vm.log_shows_host_out_of_memory(), c.host_oom) << c.line;
        EXPECT_EQ(vm.log_shows_guest_out_of_memory(), c.guest_oom) << c.line;
    }
}

// The run's whole log counts, not only its tail: the line may sit far before the end.
TEST_F(Logs, MarkersOutsideTheLastBytesAreSeen) {
    TEMP_SLOT::write(src, "00:00:01.000000 VERR_NO_MEMORY\n" + numbered_lines(9000));
    vm.read_vm_log(vm.vm_log_tail, true, 8192);
    EXPECT_EQ(vm.vm_log_tail.find("VERR_NO_MEMORY"), std::string::npos);
    EXPECT_TRUE(vm.log_shows_host_out_of_memory());
    // Rewritten in place with more in it: read again from its start.
    TEMP_SLOT::write(src, numbered_lines(9001) + "\n");
    vm.read_vm_log(vm.vm_log_tail, true, 8192);
    EXPECT_FALSE(vm.log_shows_host_out_of_memory());
}

TEST_F(Logs, MarkersComeFromTheTailThePollRead) {
    TEMP_SLOT::write(src, numbered_lines(100));
    runner.on("showvminfo", "VMState=\"running\"\n");
    ASSERT_EQ(vm.poll_vm_state(false), 0);
    append(src, "00:00:02.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n");
    EXPECT_FALSE(vm.log_shows_guest_out_of_memory()) << "no poll since it was written";
    stderr_of([&] { ASSERT_EQ(vm.poll_vm_state(false), 0); });
    EXPECT_TRUE(vm.log_shows_guest_out_of_memory());
}

}  // namespace
