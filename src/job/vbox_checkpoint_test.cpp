/*
 * Checks the checkpoint and port files by their exact bytes on disk and by reading them back. Each
 * test runs in a directory of its own, which is also the current one, so the relative file names
 * stay apart between tests. Values go in through update(), which stores the counters and writes
 * the files. The failure tests first write a good checkpoint, make the next write fail, and expect
 * the earlier values to survive.
 */
#include "job/vbox_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "job/slot_dir_test_util.h"
#include "support/errors.h"
#include "support/filled_fifo_test_util.h"
#include "support/stderr_capture_test_util.h"

namespace {

class CheckpointFiles : public SLOT_DIR_TEST {
  protected:
    static std::string read(const char* name) {
        std::ifstream in(name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const char* name, const std::string& text) { std::ofstream(name) << text; }
};

const char* const kCheckpoint1234 =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>1234.500000</elapsed_time>\n"
    "    <cpu_time>99.000000</cpu_time>\n"
    "    <webapi_port>8080</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "</vbox_checkpoint>\n";

TEST_F(CheckpointFiles, UpdateWritesTheThreeExactFormats) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 8080;
    c.remote_desktop_port = 0;
    c.update(1234.5, 99);
    EXPECT_EQ(read(CHECKPOINT_FILENAME), kCheckpoint1234);
    EXPECT_EQ(read(WEBAPI_FILENAME), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(read(REMOTE_DESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_FALSE(access(CHECKPOINT_FILENAME ".tmp", F_OK) == 0);  // no temporary left behind
}

TEST_F(CheckpointFiles, PortFilesAreWrittenOnce) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 8080;
    c.update(1, 1);
    c.webapi_port = 9090;
    c.remote_desktop_port = 5000;
    c.update(2, 2);
    EXPECT_NE(read(CHECKPOINT_FILENAME).find("<webapi_port>9090</webapi_port>"), std::string::npos);
    EXPECT_NE(read(CHECKPOINT_FILENAME).find("<elapsed_time>2.000000</elapsed_time>"),
              std::string::npos);
    // Only the checkpoint follows the new ports: write() leaves a port file alone once it exists,
    // so 8080 and 0 stay.
    EXPECT_EQ(read(WEBAPI_FILENAME), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(read(REMOTE_DESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
}

// The fractions .25 and .125 are exact in binary and fit the six decimals of %f, so plain equality
// holds after the trip through text.
TEST_F(CheckpointFiles, RoundTrip) {
    VBOX_CHECKPOINT c;
    c.webapi_port = 31416;
    c.remote_desktop_port = 5901;
    c.update(86399.25, 4321.125);
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 86399.25);
    EXPECT_EQ(back.cpu_time, 4321.125);
    EXPECT_EQ(back.webapi_port, 31416);
    EXPECT_EQ(back.remote_desktop_port, 5901);
}

TEST_F(CheckpointFiles, ParseKeepsAbsentValuesAndReportsProblems) {
    // One object serves all the steps: parse() does not clear, so what one step leaves is what the
    // next is checked against.
    VBOX_CHECKPOINT c;
    write(CHECKPOINT_FILENAME, "<vbox_checkpoint><cpu_time>10</cpu_time></vbox_checkpoint>");
    ASSERT_EQ(c.parse(), 0);
    EXPECT_EQ(c.cpu_time, 10);
    EXPECT_EQ(c.elapsed_time, 0);
    EXPECT_EQ(c.webapi_port, 0);

    // A wrong root element is refused before any field is read.
    write(CHECKPOINT_FILENAME, "<other><cpu_time>20</cpu_time></other>");
    EXPECT_EQ(c.parse(), ERR_XML_SYNTAX);
    EXPECT_EQ(c.cpu_time, 10);  // unchanged

    write(CHECKPOINT_FILENAME,
          "<vbox_checkpoint>\n    <elapsed_time>55.5</elapsed_time>\n    <cpu_ti");
    EXPECT_EQ(c.parse(), ERR_XML_SYNTAX);
    EXPECT_EQ(c.elapsed_time, 55.5);  // read before the cut, and kept

    write(CHECKPOINT_FILENAME, "<vbox_checkpoint>junk<extra>1</extra></vbox_checkpoint>");
    capture_stderr();
    EXPECT_EQ(c.parse(), 0);
    std::string log = captured_stderr();
    // An unknown element yields its opening tag, its text and its closing tag as three separate
    // items. The newline in the pattern makes the whole item match, not just its beginning.
    for (const char* item : {"junk", "extra", "1", "/extra"}) {
        EXPECT_NE(log.find(std::string("VBOX_CHECKPOINT::parse(): unexpected text ") + item + "\n"),
                  std::string::npos)
            << item << "\n"
            << log;
    }

    unlink(CHECKPOINT_FILENAME);
    EXPECT_EQ(c.parse(), ERR_FOPEN);
}

TEST_F(CheckpointFiles, UnwritableDirectoryIsSkippedAndOldFileKept) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    VBOX_CHECKPOINT c;
    c.update(10, 5);
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    capture_stderr();
    c.update(20, 6);  // cannot create its temporary file: skipped, no crash
    captured_stderr();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 10);
}

TEST_F(CheckpointFiles, FailedWriteLeavesThePreviousFileWhole) {
    VBOX_CHECKPOINT c;
    c.update(10, 5);
    const std::string before = read(CHECKPOINT_FILENAME);

    // A file size limit makes the writes fail part way, as a full disk would.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered, so it can be raised again afterwards.
    struct rlimit small = old_limit;
    // The new checkpoint text is 196 bytes, over the 120 allowed. The port files exist since the
    // first update(), so the second one writes only the checkpoint.
    small.rlim_cur = 120;  // room for the log line, not for the checkpoint
    // SIGXFSZ would otherwise end the test process instead of letting the write fail.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    capture_stderr();
    c.update(20, 6);
    std::string log = captured_stderr();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read(CHECKPOINT_FILENAME), before);
    EXPECT_NE(access(CHECKPOINT_FILENAME ".tmp", F_OK), 0);
    EXPECT_NE(log.find("vbox_checkpoint.xml"), std::string::npos) << log;
}

// unlink() does not remove a directory and O_EXCL refuses an existing name, so replace_file()
// gives up before it touches the checkpoint. Unlike the permission test, this one works for root
// too.
TEST_F(CheckpointFiles, UncreatableTemporaryIsSkipped) {
    VBOX_CHECKPOINT c;
    c.update(10, 5);
    // A directory where the temporary file would go cannot be replaced.
    ASSERT_EQ(mkdir(CHECKPOINT_FILENAME ".tmp", 0755), 0);
    capture_stderr();
    c.update(20, 6);
    captured_stderr();
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 10);
}

}  // namespace

namespace {

// The fifo is filled with a complete, valid checkpoint, so the zeros afterwards show that the file
// was refused for its kind and not for its content.
TEST_F(CheckpointFiles, FifoAsCheckpointFileIsNotRead) {
    FILLED_FIFO fifo(CHECKPOINT_FILENAME, kCheckpoint1234);
    ASSERT_TRUE(fifo.ok());
    VBOX_CHECKPOINT c;
    EXPECT_EQ(c.parse(), ERR_FOPEN);
    EXPECT_EQ(c.elapsed_time, 0);
    EXPECT_EQ(c.webapi_port, 0);
}

TEST_F(CheckpointFiles, EndlessUnknownTagsAreLoggedWithinABound) {
    std::string text = "<vbox_checkpoint>";
    for (int i = 0; i < 5000; ++i) text += "<x/>";
    text += "<cpu_time>10</cpu_time></vbox_checkpoint>\n";
    write(CHECKPOINT_FILENAME, text);
    VBOX_CHECKPOINT c;
    capture_stderr();
    EXPECT_EQ(c.parse(), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(c.cpu_time, 10);
    // PARSE_LOG::MAX_LINES is 20, and one more line is expected, for 5000 unknown tags. The
    // cpu_time after them is still read: the bound limits the log, not the parse.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 21) << log.substr(0, 2000);
}

}  // namespace
