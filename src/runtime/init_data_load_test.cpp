// Loading the runtime's init data, attaching the segment, soft links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "runtime/runtime_test_util.h"
#include "support/filled_fifo_test_util.h"

// These tests run the set-up in the test process itself, so the process-wide runtime state has to
// be reset on both sides of each one.
class RuntimeSetup : public ::testing::Test {
  protected:
    void SetUp() override { reset_runtime(); }
    void TearDown() override { runtime_reset_for_test(); }
    ScratchSlot slot;
};

TEST_F(RuntimeSetup, MissingInitDataMeansStandalone) {
    StderrCapture err;
    // Standalone mode is not an error: set-up still returns 0.
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_standalone(), 1);
    EXPECT_NE(err.text().find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    EXPECT_EQ(app_client_shm, nullptr);
    // The default is filled in before the file is opened, so it holds without one.
    EXPECT_DOUBLE_EQ(quelk_init_data().checkpoint_period, 300);
    EXPECT_EQ(runtime_state().watch_heartbeat, 0);
}

TEST_F(RuntimeSetup, UnparsableInitDataMeansStandaloneWithAClearedRecord) {
    // The closing app_init_data tag is missing, so parsing fails although a slot of 5 was already
    // readable.
    write_file("init_data.xml", "<app_init_data><slot>5</slot>");
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_standalone(), 1);
    EXPECT_NE(err.text().find("Can't parse init data file - running in standalone mode"),
              std::string::npos);
    APP_INIT_DATA copy;
    quelk_copy_init_data(copy);
    // A 5 here would mean that a half-read record had reached the application.
    EXPECT_EQ(copy.slot, 0);
    EXPECT_DOUBLE_EQ(copy.checkpoint_period, 300);
}

// Tests share one process: nothing of one test's run may reach the next.
TEST_F(RuntimeSetup, ResetForgetsTheInitDataAndTheCounters) {
    write_init_data("<slot>5</slot><checkpoint_period>20</checkpoint_period>");
    ASSERT_EQ(setup_runtime(1, 1, 1), 0);
    ticks(3);
    ASSERT_EQ(quelk_init_data().slot, 5);
    quelk_status.quit_request = 1;
    runtime_reset_for_test();
    EXPECT_EQ(quelk_init_data().slot, 0);
    EXPECT_EQ(runtime_state().checkpoint_period, 300);
    EXPECT_EQ(runtime_state().tick_count, 0);
    EXPECT_EQ(runtime_state().owns_slot, 0);
    EXPECT_FALSE(runtime_state().lock_file.locked);
    EXPECT_EQ(app_client_shm, nullptr);
    EXPECT_EQ(quelk_status.quit_request, 0);
}

TEST_F(RuntimeSetup, FifoAsInitDataIsNotRead) {
    // The content is a complete, valid record, so only the refusal to open a fifo can keep the
    // slot at 0.
    FILLED_FIFO fifo("init_data.xml", "<app_init_data><slot>5</slot></app_init_data>\n");
    ASSERT_TRUE(fifo.ok());
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_standalone(), 1);
    EXPECT_NE(err.text().find("Can't open init data file"), std::string::npos);
    EXPECT_EQ(quelk_init_data().slot, 0);
}

TEST_F(RuntimeSetup, MappedFileIsAttachedWhenTheKeyIsMinusOne) {
    // Must exist before the set-up, which maps the client's segment while it runs.
    FakeClient client;
    // A key of -1 selects the mapped file; any other value goes to attach_shmem.
    write_init_data("<shm_key>-1</shm_key><slot>2</slot>\n");
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_standalone(), 0);
    ASSERT_NE(app_client_shm, nullptr);
    APP_INIT_DATA copy;
    quelk_copy_init_data_p(&copy);
    EXPECT_EQ(copy.slot, 2);
    // The runtime's mapping and the client's are the same segment.
    EXPECT_EQ(quelk_report_progress(1, 2, 0.5), 0);
    // The report was written through the runtime's mapping and is read here through the client's.
    EXPECT_NE(client.take(client.shm->status_out), "");
}

TEST_F(RuntimeSetup, AMissingOrShortSegmentMeansStandalone) {
    write_init_data("<shm_key>-1</shm_key>\n");
    // The file exists but is empty, so it is too short to hold the segment.
    write_file(MMAPPED_FILE_NAME, "");
    {
        StderrCapture err;
        ASSERT_EQ(setup_runtime(), 0);
        // The logged number is a fixed -1, not the error from the failed attach.
        EXPECT_NE(err.text().find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
                  std::string::npos);
    }
    EXPECT_EQ(quelk_standalone(), 1);
    EXPECT_EQ(app_client_shm, nullptr);

    // The first half left standalone mode on, which would make the check after the second half
    // meaningless.
    reset_runtime();
    write_init_data("<shm_key>12345678</shm_key>\n");  // no such SysV segment
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    EXPECT_EQ(quelk_standalone(), 1);
    // This message shows that the key led to attach_shmem and not to the mapped file.
    EXPECT_NE(err.text().find("shmget in attach_shmem"), std::string::npos);
}

TEST_F(RuntimeSetup, CheckpointPeriodInWholeSeconds) {
    struct Case {
        const char* value;
        int seconds;
    };
    // 0 selects the default, 45.9 loses its fraction, 1e300 is bounded to INT_MAX before the
    // conversion, and -5 passes through because only 0 is replaced.
    const Case cases[] = {{"0", 300}, {"45.9", 45}, {"1e300", 2147483647}, {"-5", -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        reset_runtime();
        write_init_data(std::string("<checkpoint_period>") + c.value + "</checkpoint_period>\n");
        StderrCapture err;  // no segment: standalone, which is fine here
        ASSERT_EQ(setup_runtime(), 0);
        // The countdown starts from the whole-second period computed by quelk_load_init_data.
        EXPECT_EQ(runtime_state().checkpoint_countdown, c.seconds);
    }
}

TEST(SoftLinks, FollowLinkCases) {
    ScratchSlot slot;
    write_file("linked", "<soft_link>../../projects/p/real_file.dat</soft_link>\n");
    // Only the first line is examined, so the tag on the second has no effect.
    write_file("plain", "just data\n<soft_link>not on the first line</soft_link>\n");
    write_file("empty", "");
    // It leads to a file that does hold a soft link, so following it would give the real_file.dat
    // path instead of "symlink".
    ASSERT_EQ(symlink("linked", "symlink"), 0);
    FILLED_FIFO fifo("fifo", "<soft_link>/etc/passwd</soft_link>\n");
    ASSERT_TRUE(fifo.ok());
    struct Case {
        const char* logical;
        const char* physical;
    };
    const Case cases[] = {
        {"linked", "../../projects/p/real_file.dat"},
        {"plain", "plain"},
        {"empty", "empty"},
        {"missing", "missing"},
        {"symlink", "symlink"},  // a symbolic link is used as it is
        {"fifo", "fifo"},        // never read: it could hang the job
    };
    // Both variants go through the same table, as they must agree whenever the target fits the
    // buffer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logical);
        char buf[256];
        EXPECT_EQ(quelk_follow_link(c.logical, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.physical);
        std::string s;
        EXPECT_EQ(quelk_follow_link_s(c.logical, s), 0);
        EXPECT_EQ(s, c.physical);
    }
    char buf[256];
    std::string s;
    // A null name is rejected before the output is touched.
    EXPECT_EQ(quelk_follow_link(nullptr, buf, sizeof(buf)), -116);
    EXPECT_EQ(quelk_follow_link_s(nullptr, s), -116);
    // A target longer than the caller's buffer is not cut into another path.
    char small[10];
    // The target has 30 characters and the buffer holds 10, so 30 < 10 fails and the logical name
    // copied at the start remains. The std::string variant has no such limit.
    EXPECT_EQ(quelk_follow_link("linked", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "linked");
}
