// Side channels on real files in a temporary slot, against the doubles.
#include "driver/side_channels.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "driver/driver_test_doubles_test_util.h"
#include "driver/shared_files.h"
#include "support/errors.h"
#include "support/filled_fifo_test_util.h"
#include "support/stderr_capture_test_util.h"

namespace {

using CALLS = std::vector<std::string>;

// Counts matches by restarting the search one character after each hit, so overlapping matches
// count separately. The log checks use it to tell "reported once" from "reported at every scan".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether anything opened the watched path between watch() and opened().
class OPEN_WATCH {
  public:
    // inotify ties the watch to the file itself rather than to its name, so it keeps working when
    // a test renames the file. An lstat raises no IN_OPEN event, which lets the code under test
    // look at the type unnoticed.
    explicit OPEN_WATCH(const char* path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, path, IN_OPEN);
    }
    ~OPEN_WATCH() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Events are queued by the open itself, so there is nothing to wait for.
    bool opened() const {
        char buf[4096];
        // The descriptor is non-blocking: with no event queued, read returns -1 at once and the
        // answer is false. Reading consumes the events, so a second call would tell only about
        // opens since the first.
        return read(fd_, buf, sizeof buf) > 0;
    }

  private:
    int fd_;
};

// Gives each test its own slot, machine double and runtime double. The code under test uses the
// relative path "shared", so the tests reach the same files through relative paths.
class SideChannels : public ::testing::Test {
  protected:
    TEMP_SLOT slot;
    FAKE_VM vm;
    FAKE_RUNTIME rt;
    // Declared after vm and rt because it keeps references to both: members are built in this
    // order and destroyed in reverse, so the doubles outlive it.
    SIDE_CHANNELS side{vm, rt};

    void SetUp() override { std::filesystem::create_directory("shared"); }
};

TEST_F(SideChannels, TrickleTriggerBecomesATrickleAndIsRemoved) {
    // Nothing is created for "absent", so it takes the missing branch and must add no trickle; the
    // size check below covers both names.
    vm.trickle_trigger_files = {"status", "absent"};
    TEMP_SLOT::write("shared/status", "<progress>5</progress>\n");
    side.scan_trickle_triggers();
    ASSERT_EQ(rt.trickles.size(), 1u);
    EXPECT_EQ(rt.trickles[0].first, "status");
    EXPECT_EQ(rt.trickles[0].second, "<progress>5</progress>\n");
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));
}

// A refusal and a busy client differ in what happens to the trigger: ERR_WRITE drops it after one
// try, while ERR_IN_PROGRESS leaves the file so that the next scan sends it again.
TEST_F(SideChannels, RefusedTrickleIsStillRemovedButABusyOneIsKept) {
    vm.trickle_trigger_files = {"status"};
    TEMP_SLOT::write("shared/status", "x");
    rt.trickle_result = ERR_WRITE;
    side.scan_trickle_triggers();
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));

    TEMP_SLOT::write("shared/status", "y");
    rt.trickle_result = ERR_IN_PROGRESS;
    side.scan_trickle_triggers();
    EXPECT_TRUE(TEMP_SLOT::exists("shared/status"));
    rt.trickle_result = 0;
    side.scan_trickle_triggers();
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));
    // The runtime double records failed sends as well: "x" refused, "y" while busy, and "y" again
    // once accepted. Index 2 is therefore the retry.
    ASSERT_EQ(rt.trickles.size(), 3u);
    EXPECT_EQ(rt.trickles[2].second, "y");
}

TEST_F(SideChannels, TriggerThatIsALinkIsRemovedUnread) {
    vm.trickle_trigger_files = {"status"};
    TEMP_SLOT::write("secret", "host data");
    // The target is relative to the directory holding the link, so it resolves to the "secret"
    // file in the slot. A read that followed the link would find real content there.
    std::filesystem::create_symlink("../secret", "shared/status");
    capture_stderr();
    side.scan_trickle_triggers();
    std::string log = captured_stderr();
    EXPECT_NE(log.find("trickle trigger file status is a symbolic link"), std::string::npos) << log;
    EXPECT_TRUE(rt.trickles.empty());
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));
    // Removal has to act on the link alone; the file it points to must survive with its content.
    EXPECT_EQ(TEMP_SLOT::read("secret"), "host data");
}

TEST_F(SideChannels, UnreadableTriggerIsRemovedWithoutATrickle) {
    vm.trickle_trigger_files = {"status"};
    // A directory is classified as `other`, reading it gives ERR_FOPEN, and since it is empty the
    // rmdir fallback of remove_shared_entry can take it away.
    std::filesystem::create_directory("shared/status");
    side.scan_trickle_triggers();
    EXPECT_TRUE(rt.trickles.empty());
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));
}

// Covers the two ways a trigger can outlast a scan: one that cannot be removed and one the client
// is too busy to take. Both stay in reported_triggers, so three scans still give one log line of
// each kind.
TEST_F(SideChannels, TriggerThatStaysIsReportedOnce) {
    vm.trickle_trigger_files = {"status", "busy"};
    // A directory with something in it cannot be removed.
    std::filesystem::create_directories("shared/status/inside");
    TEMP_SLOT::write("shared/busy", "b");
    rt.trickle_result = ERR_IN_PROGRESS;
    capture_stderr();
    for (int scan = 0; scan < 3; ++scan) side.scan_trickle_triggers();
    std::string log = captured_stderr();
    EXPECT_EQ(count_of(log, "Reporting a trickle. (status)"), 1) << log;
    EXPECT_EQ(count_of(log, "can't read trickle trigger file status"), 1) << log;
    EXPECT_EQ(count_of(log, "Reporting a trickle. (busy)"), 1) << log;
    EXPECT_EQ(count_of(log, "Trickle-up busy waits"), 1) << log;
    EXPECT_TRUE(TEMP_SLOT::exists("shared/busy"));

    // Once taken, a new trigger of the same name is reported again.
    std::filesystem::remove_all("shared/status");
    // The next scan finds "status" missing and forgets it, then sends and removes the waiting "b".
    // That send logs no new report, because "busy" was still marked as reported from the earlier
    // scans.
    rt.trickle_result = 0;
    capture_stderr();
    side.scan_trickle_triggers();
    TEMP_SLOT::write("shared/busy", "again");
    side.scan_trickle_triggers();
    log = captured_stderr();
    // The single line belongs to the trigger written between the two scans, as removing the first
    // one cleared its mark.
    EXPECT_EQ(count_of(log, "Reporting a trickle. (busy)"), 1) << log;
    ASSERT_GE(rt.trickles.size(), 2u);
    // Earlier busy attempts are recorded too, so the last two entries are looked at instead of
    // fixed positions.
    EXPECT_EQ(rt.trickles[rt.trickles.size() - 2].second, "b");
    EXPECT_EQ(rt.trickles.back().second, "again");
}

TEST_F(SideChannels, GuestFilesAreReadWithinLimits) {
    vm.trickle_trigger_files = {"big"};
    // 300 KiB is well over the 64 KiB trickle limit, so the trickle must hold exactly the first
    // 65536 bytes and the log must say that it was cut.
    TEMP_SLOT::write("shared/big", std::string(300 * 1024, 't'));
    capture_stderr();
    side.scan_trickle_triggers();
    std::string log = captured_stderr();
    ASSERT_EQ(rt.trickles.size(), 1u);
    EXPECT_EQ(rt.trickles[0].second, std::string(64 * 1024, 't'));
    EXPECT_EQ(count_of(log, "Trickle-up big was cut to 65536 bytes."), 1) << log;
    EXPECT_FALSE(TEMP_SLOT::exists("shared/big"));

    std::string lines;
    // Each line is 22 bytes, 220000 in all. The limit falls inside a line: 186 whole lines make
    // 4092 bytes and 4 bytes of the next complete the 4096.
    for (int i = 0; i < 10000; ++i) lines += "a line of the message\n";
    vm.completion_trigger_file = "done";
    TEMP_SLOT::write("shared/done", "3\n1\n" + lines);
    unsigned long status = 0;
    bool notice = false;
    std::string message;
    capture_stderr();
    side.load_completion_request(status, notice, message);
    log = captured_stderr();
    EXPECT_EQ(status, 3u);
    // The two number lines are not part of the message and do not count towards its limit.
    EXPECT_EQ(message, lines.substr(0, 4096));
    EXPECT_EQ(count_of(log, "The message in done was cut to 4096 bytes."), 1) << log;

    // A short file is taken whole and nothing is logged.
    vm.temporary_exit_trigger_file = "later";
    TEMP_SLOT::write("shared/later", "60\n0\nback soon\n");
    int delay = 0;
    capture_stderr();
    // message still holds the 4096 bytes from the completion file, so the exact match below also
    // shows that the old text is cleared first.
    side.load_temporary_exit_request(delay, notice, message);
    log = captured_stderr();
    EXPECT_EQ(message, "back soon\n");
    EXPECT_EQ(log, "");
}

// A hard link looks like a regular file to lstat except for its link count. With three extra names
// the count here is 4, so each channel has to refuse the entry on that number alone.
TEST_F(SideChannels, HardLinkIsNeitherReadNorUploaded) {
    TEMP_SLOT::write("secret", "host data");
    ASSERT_EQ(link("secret", "shared/status"), 0);
    ASSERT_EQ(link("secret", "shared/result.dat"), 0);
    ASSERT_EQ(link("secret", "shared/done"), 0);
    vm.trickle_trigger_files = {"status"};
    vm.intermediate_upload_files = {{"result.dat", false, false}};
    vm.completion_trigger_file = "done";
    capture_stderr();
    side.scan_trickle_triggers();
    side.scan_intermediate_uploads();
    unsigned long status = 7;
    bool notice = false;
    std::string message;
    side.load_completion_request(status, notice, message);
    std::string log = captured_stderr();
    EXPECT_TRUE(rt.trickles.empty());
    EXPECT_EQ(rt.calls, CALLS{});
    // The completion file could not be read, so there is no message; its presence would still
    // count as a request.
    EXPECT_EQ(message, "");
    EXPECT_EQ(log.find("host data"), std::string::npos) << log;
    // The trigger's name is gone from "shared"; the host file stays.
    EXPECT_FALSE(TEMP_SLOT::exists("shared/status"));
    EXPECT_EQ(TEMP_SLOT::read("secret"), "host data");
}

// Leads each special file through the direct reads, the progress channel and the completion
// channel, and checks that none of them opened it, since opening a device can itself have an
// effect.
TEST_F(SideChannels, SpecialFilesAreNotOpened) {
    ASSERT_EQ(mkfifo("shared/fifo", 0600), 0);
    std::vector<std::string> names = {"fifo"};
    // A device node can only be made with privileges (as in CI).
    if (mknod("shared/device", S_IFCHR | 0600, makedev(1, 3)) == 0) names.push_back("device");
    vm.fraction_done_filename = "progress";
    vm.completion_trigger_file = "done";
    for (const std::string& name : names) {
        std::string path = "shared/" + name;
        OPEN_WATCH watch(path.c_str());
        ASSERT_TRUE(watch.ok());
        std::string text;
        bool cut = false;
        EXPECT_EQ(read_shared_file(name, text, 100, cut), ERR_FOPEN) << name;
        EXPECT_EQ(open_shared_file(name), nullptr) << name;
        // Renaming puts the same file behind the progress and completion names in turn, and the
        // watch set up above stays attached to it throughout.
        std::filesystem::rename(path, "shared/progress");
        double fraction = 0.5;
        side.load_fraction_done(fraction);
        std::filesystem::rename("shared/progress", "shared/done");
        unsigned long status = 0;
        bool notice = false;
        side.load_completion_request(status, notice, text);
        // The original name is restored before the final check, so the directory is left as it was
        // for the next round.
        std::filesystem::rename("shared/done", path);
        EXPECT_FALSE(watch.opened()) << name;
    }
}

TEST_F(SideChannels, FifoAsInitDataGivesAnEmptyFloppy) {
    vm.enable_floppyio = true;
    // The fifo is given the text of an init file, so a reader that skipped the type check would
    // get valid-looking data instead of failing. An empty floppy shows that the check came first.
    FILLED_FIFO fifo("init_data.xml", "<app_init_data/>\n");
    ASSERT_TRUE(fifo.ok());
    capture_stderr();
    side.send_floppy_init_data(APP_INIT_DATA());
    std::string log = captured_stderr();
    EXPECT_EQ(vm.floppy_data, "");
    EXPECT_NE(log.find("WARNING: Cannot write init_data.xml to floppy abstration device"),
              std::string::npos);
}

// Init data larger than the floppy's area, or a failed write, is named in the log.
TEST_F(SideChannels, FloppyCutOrFailureIsLogged) {
    // The length is 15 + 20000 + 17 = 20032 bytes, the number expected in the warning of the "cut"
    // case.
    const std::string init_data =
        "<app_init_data>" + std::string(20000, 'x') + "</app_init_data>\n";
    struct CASE {
        const char* name;
        int sent;             // what the controller reports; 0: all of it
        const char* warning;  // null: none
    };
    const CASE cases[] = {
        {"whole", 0, nullptr},
        {"cut", 14334, "WARNING: The floppy holds 14334 bytes; the init data (20032) was cut"},
        {"failed", -1, "WARNING: Sending the init data on the floppy failed (-1)"},
    };
    TEMP_SLOT::write("init_data.xml", init_data);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine double for each case keeps a result queued for one from reaching the
        // next.
        FAKE_VM v;
        v.enable_floppyio = true;
        if (c.sent) v.results["floppy_send"] = {c.sent};
        SIDE_CHANNELS s{v, rt};
        capture_stderr();
        s.send_floppy_init_data(APP_INIT_DATA());
        std::string log = captured_stderr();
        // The double keeps the whole text it was handed, whatever count it reports, so this checks
        // what was sent and not what fitted.
        EXPECT_EQ(v.floppy_data, init_data);
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        }
    }
}

// Follows one upload through its states: the first scan requests it, the second finds it
// unanswered, and the third sees result 0 and marks it done. The second file does not exist, so it
// must stay unrequested.
TEST_F(SideChannels, IntermediateUploadIsRequestedThenConfirmed) {
    vm.intermediate_upload_files = {{"result.dat", false, false}, {"later.dat", false, false}};
    TEMP_SLOT::write("shared/result.dat", "r");
    side.scan_intermediate_uploads();
    EXPECT_EQ(rt.calls, CALLS{"upload_file(result.dat)"});
    EXPECT_TRUE(vm.intermediate_upload_files[0].upload_requested);
    side.scan_intermediate_uploads();  // still pending: asked again later
    EXPECT_FALSE(vm.intermediate_upload_files[0].done);
    rt.upload_results["result.dat"] = 0;
    side.scan_intermediate_uploads();
    EXPECT_TRUE(vm.intermediate_upload_files[0].done);
    side.scan_intermediate_uploads();
    // Still one call after four scans: neither a pending nor a finished upload is requested again.
    EXPECT_EQ(rt.calls, CALLS{"upload_file(result.dat)"});
    EXPECT_FALSE(vm.intermediate_upload_files[1].upload_requested);
}

// A failed request sets done without upload_requested, and that pair of flags keeps the second
// scan from asking again.
TEST_F(SideChannels, RefusedUploadRequestIsNeverRetried) {
    vm.intermediate_upload_files = {{"result.dat", false, false}};
    TEMP_SLOT::write("shared/result.dat", "r");
    rt.upload_file_result = ERR_FOPEN;
    side.scan_intermediate_uploads();
    side.scan_intermediate_uploads();
    EXPECT_EQ(rt.calls, CALLS{"upload_file(result.dat)"});
    EXPECT_TRUE(vm.intermediate_upload_files[0].done);
    EXPECT_FALSE(vm.intermediate_upload_files[0].upload_requested);
}

// The link is judged by lstat, so the outcome does not depend on whether its target exists on the
// host. The second scan checks that the refusal holds.
TEST_F(SideChannels, UploadThroughALinkIsNotRequested) {
    vm.intermediate_upload_files = {{"result.dat", false, false}};
    std::filesystem::create_symlink("/etc/hostname", "shared/result.dat");
    side.scan_intermediate_uploads();
    side.scan_intermediate_uploads();
    EXPECT_TRUE(rt.calls.empty());
}

TEST_F(SideChannels, Throttles) {
    struct CASE {
        double cpu, up, down;
        CALLS calls;
    };
    // A preference of 0 means no limit: the first case sets no network throttle, and in the second
    // the download limit alone counts, 102400 / 1024 = 100. With both set, the smaller one wins in
    // either order.
    const CASE cases[] = {
        {0, 0, 0, {"set_cpu_throttle(100)"}},
        {0.5, 0, 102400, {"set_cpu_throttle(1)", "set_network_throttle(100)"}},
        {75, 51200, 102400, {"set_cpu_throttle(75)", "set_network_throttle(50)"}},
        {75, 102400, 51200, {"set_cpu_throttle(75)", "set_network_throttle(50)"}},
        {100, 2048, 0, {"set_cpu_throttle(100)", "set_network_throttle(2)"}},
        // Under 1 KB/s stays a limit: 0 would lift it.
        {100, 500, 0, {"set_cpu_throttle(100)", "set_network_throttle(1)"}},
        {100, 0, 1023, {"set_cpu_throttle(100)", "set_network_throttle(1)"}},
    };
    for (const CASE& c : cases) {
        // The machine double is shared by the cases, so calls from the previous one have to go
        // before the exact comparison.
        vm.calls.clear();
        APP_INIT_DATA aid;
        aid.global_preferences.cpu_usage_limit = c.cpu;
        aid.global_preferences.max_bytes_sec_up = c.up;
        aid.global_preferences.max_bytes_sec_down = c.down;
        side.apply_throttles(aid);
        EXPECT_EQ(vm.calls, c.calls) << c.cpu << " " << c.up << " " << c.down;
    }
}

TEST_F(SideChannels, PeriodicTrickleAfterEachInterval) {
    double interval = 600;
    // The first trickle comes at 600, because 600 - 0 reaches the interval. At 1199 only 599
    // seconds have passed since then, and 1200 brings the second.
    for (double e : {100.0, 599.0, 600.0, 700.0, 1199.0, 1200.0})
        side.periodic_trickle(e, interval);
    ASSERT_EQ(rt.trickles.size(), 2u);
    EXPECT_EQ(rt.trickles[0].second, "<cpu_time>600.000000</cpu_time>");
    EXPECT_EQ(rt.trickles[1].second, "<cpu_time>1200.000000</cpu_time>");
}

TEST_F(SideChannels, FractionDoneFile) {
    vm.fraction_done_filename = "progress";
    struct CASE {
        const char* text;
        double expected;
    };
    // Values are clamped to 0..1, NaN becomes 0, and a last line without a number leaves the
    // previous value standing. The long case is 46 bytes, so reading starts at byte 14 with the
    // fragment "4", which the later lines replace with 0.96.
    const CASE cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"1.7\n", 1},
        {"", 0},
        {"-3\n", 0},
        {"nan\n", 0},
        {"0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n0.8\n0.9\n0.95\n0.96\n", 0.96},
        {"0.5\npartial", 0.5},
    };
    for (const CASE& c : cases) {
        TEMP_SLOT::write("shared/progress", c.text);
        // A starting value that no case expects shows that the result comes from the file, even
        // for the empty one. Once the file is removed, the same value has to remain.
        double f = 0.42;
        side.load_fraction_done(f);
        EXPECT_DOUBLE_EQ(f, c.expected) << c.text;
    }
    std::filesystem::remove("shared/progress");
    double f = 0.42;
    side.load_fraction_done(f);
    EXPECT_DOUBLE_EQ(f, 0.42);
}

TEST_F(SideChannels, TriggerFiles) {
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    EXPECT_FALSE(side.completion_requested());
    EXPECT_FALSE(side.temporary_exit_requested());
    TEMP_SLOT::write("shared/later", "600\n1\none line\n");
    EXPECT_TRUE(side.temporary_exit_requested());
    // The outputs start with wrong values on purpose, so the checks fail if the loader leaves one
    // of them untouched.
    int delay = -1;
    bool notice = false;
    std::string message = "old";
    side.load_temporary_exit_request(delay, notice, message);
    EXPECT_EQ(delay, 600);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "one line\n");
    side.remove_temporary_exit_trigger();
    EXPECT_FALSE(side.temporary_exit_requested());

    // With no name configured there is nothing to ask for, although "shared/" with an empty name
    // added would exist as a directory.
    vm.completion_trigger_file.clear();
    EXPECT_FALSE(side.completion_requested());
}

TEST_F(SideChannels, OnlyRegularFilesAreReadFromShared) {
    TEMP_SLOT::write("secret", "host data");
    // The explicit length of 9 keeps the NUL and the "tail" after it, which a plain string literal
    // would lose. The reader must then stop at "text".
    TEMP_SLOT::write("shared/plain", std::string("text\0tail", 9));
    std::filesystem::create_symlink("../secret", "shared/link");
    std::filesystem::create_directory("shared/dir");
    ASSERT_EQ(mkfifo("shared/fifo", 0600), 0);  // opening it for reading must not wait for a writer
    struct CASE {
        const char* name;
        int result;
        const char* text;
    };
    const CASE cases[] = {
        {"plain", 0, "text"},    {"link", ERR_FOPEN, ""},        {"dir", ERR_FOPEN, ""},
        {"fifo", ERR_FOPEN, ""}, {"missing", ERR_NOT_FOUND, ""},
    };
    for (const CASE& c : cases) {
        // Both outputs start stale, so every case, failures included, has to show that
        // read_shared_file resets them.
        std::string text = "stale";
        bool cut = true;
        EXPECT_EQ(read_shared_file(c.name, text, 100, cut), c.result) << c.name;
        EXPECT_FALSE(cut) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        // Opening and reading must agree on what is acceptable: a stream is returned exactly for
        // the entry that reads with result 0.
        EXPECT_EQ(open_shared_file(c.name) != nullptr, c.result == 0) << c.name;
    }
    // A guest's fifo as the progress or completion file is not read either.
    vm.fraction_done_filename = "fifo";
    double fraction = 0.3;
    side.load_fraction_done(fraction);
    EXPECT_EQ(fraction, 0.3);
    vm.completion_trigger_file = "fifo";
    unsigned long status = 9;
    bool notice = false;
    std::string message;
    side.load_completion_request(status, notice, message);
    // The unread fifo still yields a defined status: the loader replaces the 9 with 0 before it
    // looks at the entry.
    EXPECT_EQ(status, 0u);
}

TEST(SharedNames, PlainFileNamesOnly) {
    EXPECT_TRUE(shared_name_ok("done"));
    EXPECT_TRUE(shared_name_ok(".hidden"));
    // Only "." and ".." are special to the file system; three dots make an ordinary name.
    EXPECT_TRUE(shared_name_ok("..."));
    EXPECT_FALSE(shared_name_ok(""));
    EXPECT_FALSE(shared_name_ok("."));
    EXPECT_FALSE(shared_name_ok(".."));
    EXPECT_FALSE(shared_name_ok("a/b"));
    EXPECT_FALSE(shared_name_ok("/etc/passwd"));
    // 256 and 255 bytes lie on either side of the length limit.
    EXPECT_FALSE(shared_name_ok(std::string(256, 'x')));
    EXPECT_TRUE(shared_name_ok(std::string(255, 'x')));
}

TEST(SharedNames, UnsafeNamesAreDroppedFromTheJob) {
    // Five names are unusable: "../done", ".", "x/y", ".." and "/abs". Each list also holds a good
    // name, which must remain after its neighbour is dropped.
    VBOX_JOB job;
    job.completion_trigger_file = "../done";
    job.temporary_exit_trigger_file = "later";
    job.fraction_done_filename = ".";
    job.trickle_trigger_files = {"ok", "x/y"};
    job.intermediate_upload_files = {{"..", false, false}, {"up", false, false}};
    job.copy_to_shared = {"in", "/abs"};
    capture_stderr();
    refuse_unsafe_shared_names(job);
    std::string log = captured_stderr();
    // One line for each refused name.
    size_t lines = 0;
    for (size_t at = log.find("ERROR: Refusing"); at != std::string::npos;
         at = log.find("ERROR: Refusing", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u) << log;
    EXPECT_NE(log.find("'../done'"), std::string::npos) << log;
    EXPECT_EQ(job.completion_trigger_file, "");
    EXPECT_EQ(job.temporary_exit_trigger_file, "later");
    EXPECT_EQ(job.fraction_done_filename, "");
    EXPECT_EQ(job.trickle_trigger_files, std::vector<std::string>{"ok"});
    ASSERT_EQ(job.intermediate_upload_files.size(), 1u);
    EXPECT_EQ(job.intermediate_upload_files[0].file_name, "up");
    EXPECT_EQ(job.copy_to_shared, std::vector<std::string>{"in"});
}

}  // namespace
