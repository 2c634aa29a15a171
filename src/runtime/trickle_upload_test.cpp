// Trickle-ups, upload requests and results, announcements, graphics status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/runtime_test_util.h"
#include "support/files.h"

// Checks both directions of the trickle and upload exchange, using real files in a scratch slot
// and a client played through the mapped segment. A typical test calls the application function,
// runs ticks by hand, and takes the message from the outbound channel as the client would.
// Outbound notices leave only on every tenth tick, while trickle_in is read on any tick once an
// upload has been requested. That is why some tests need ten ticks and others a single one.
// Expected error codes are written as numbers, so a changed constant would be noticed too.
class Notices : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_runtime();
        write_init_data("<shm_key>-1</shm_key>\n");
        // The heartbeat watch is off, so no client check interferes however many ticks a test
        // runs.
        ASSERT_EQ(setup_runtime(0, 0, 1), 0);
        ASSERT_EQ(quelk_standalone(), 0);
    }
    void TearDown() override { runtime_reset_for_test(); }
    ScratchSlot slot;
    FakeClient client;
};

TEST_F(Notices, TrickleUpFileAndNotice) {
    ASSERT_EQ(quelk_send_trickle_up("cpu_time", "<cpu_time>12.000000</cpu_time>"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>");
    ticks(9);
    EXPECT_FALSE(channel_is_full(&client.shm->trickle_out));  // notices go once a second
    ticks(1);
    EXPECT_EQ(client.take(client.shm->trickle_out), "<have_new_trickle_up/>\n");
}

TEST_F(Notices, EmptyTrickleTextWritesOnlyTheVariety) {
    ASSERT_EQ(quelk_send_trickle_up("v", ""), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>v</variety>\n");
}

// Walks through both halves of trickle_up_pending: first the flag is still set, then the notice
// lies unread in the channel. Only the client's take ends the wait, and the file keeps the first
// text until then.
TEST_F(Notices, AnUnannouncedTrickleUpIsNeverReplaced) {
    ASSERT_EQ(quelk_send_trickle_up("a", "first"), 0);
    EXPECT_EQ(quelk_send_trickle_up("b", "second"), -204);  // not yet placed on trickle_out
    ticks(10);
    EXPECT_EQ(quelk_send_trickle_up("b", "second"), -204);  // placed, not yet taken
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\nfirst");
    ASSERT_EQ(client.take(client.shm->trickle_out), "<have_new_trickle_up/>\n");
    EXPECT_EQ(quelk_send_trickle_up("b", "second"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>b</variety>\nsecond");
}

TEST_F(Notices, UploadNoticeInTheChannelDoesNotBlockATrickleUp) {
    ASSERT_EQ(quelk_upload_file("result.dat"), 0);
    ticks(10);
    ASSERT_TRUE(channel_is_full(&client.shm->trickle_out));
    // The channel is full, but the last notice carried no trickle-up, so trickle_notice_sent is
    // false and the call goes through.
    EXPECT_EQ(quelk_send_trickle_up("a", "x"), 0);
}

TEST_F(Notices, TrickleAndUploadShareOneNoticeAndWaitForAFullChannel) {
    // Occupies the channel with a message the runtime did not send, so the trickle-up below is
    // still accepted.
    ASSERT_TRUE(client.send(client.shm->trickle_out, "old notice"));
    ASSERT_EQ(quelk_upload_file("out_1.dat"), 0);
    ASSERT_EQ(quelk_send_trickle_up("t", "x"), 0);
    EXPECT_TRUE(path_exists("quelk_ufr_out_1.dat"));
    // Ticks 10, 20 and 30 each try to send and find the channel full. Both flags survive, and tick
    // 40 sends them together once the old notice is gone.
    ticks(30);
    EXPECT_EQ(client.take(client.shm->trickle_out), "old notice");
    ticks(10);
    EXPECT_EQ(client.take(client.shm->trickle_out),
              "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    ticks(10);
    EXPECT_FALSE(channel_is_full(&client.shm->trickle_out));  // sent once only
}

TEST_F(Notices, UploadNamesThatCannotBeARequestFileAreRefused) {
    // The last entry is one character too long: 10 for the prefix and 246 for the name make 256.
    // The 245 used further down gives exactly 255.
    const std::string bad[] = {"", ".", "..", "a/b", "../escape", "/abs", std::string(246, 'n')};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(quelk_upload_file(name), -225);
    }
    ticks(10);
    EXPECT_FALSE(channel_is_full(&client.shm->trickle_out));
    // Refused names return before anything is changed, so neither a notice nor the reading of
    // trickle_in is started.
    EXPECT_FALSE(runtime_state().trickle_in_enabled);
    std::string longest(245, 'n');
    EXPECT_EQ(quelk_upload_file(longest), 0);
    EXPECT_TRUE(path_exists(("quelk_ufr_" + longest).c_str()));
}

TEST_F(Notices, UploadRequestFileCannotBeCreated) {
    // A directory with the request file's name makes opening it for writing fail, whatever the
    // user's permissions.
    ASSERT_EQ(mkdir("quelk_ufr_dir.dat", 0755), 0);
    EXPECT_EQ(quelk_upload_file("dir.dat"), -108);
}

TEST_F(Notices, UploadStatusFiles) {
    // Needed to switch on the reading of trickle_in; without it the message below would stay in
    // the channel.
    ASSERT_EQ(quelk_upload_file("a.dat"), 0);
    write_file("quelk_ufs_a.dat", "<status>0</status>\n");
    write_file("quelk_ufs_hex.dat", "<status>0x10</status>\n");
    write_file("quelk_ufs_neg.dat", "<status>-127</status>\n");
    write_file("quelk_ufs_bare.dat", "<status>\n");
    write_file("quelk_ufs_junk.dat", "no status here\n");
    write_file("quelk_ufs_empty.dat", "");
    write_file("quelk_ufs_huge.dat", "<status>99999999999999999999999</status>\n");
    write_file("unrelated_file", "<status>5</status>\n");
    ASSERT_TRUE(client.send(client.shm->trickle_in, "<upload_file_status/>"));
    StderrCapture err;
    timer_tick();
    EXPECT_EQ(quelk_upload_result("a.dat"), 0);
    EXPECT_EQ(quelk_upload_result("hex.dat"), 16);
    EXPECT_EQ(quelk_upload_result("neg.dat"), -127);
    // With no digits after the tag the conversion gives 0 without an error, so this counts as
    // status 0 and not as unreadable.
    EXPECT_EQ(quelk_upload_result("bare.dat"), 0);
    EXPECT_EQ(quelk_upload_result("junk.dat"), -161);
    EXPECT_EQ(quelk_upload_result("empty.dat"), -161);
    // The number does not fit a long, so no entry is stored and the lookup reports not found.
    EXPECT_EQ(quelk_upload_result("huge.dat"), -161);
    // Cutting the 10 prefix characters off unrelated_file would leave this name. It must be
    // unknown, because the prefix is compared before the name is cut.
    EXPECT_EQ(quelk_upload_result("file"), -161);
    EXPECT_EQ(quelk_upload_result("never.dat"), -161);
    std::string text = err.text();
    EXPECT_NE(text.find(" handle_upload_file_status: can't parse no status here\n"),
              std::string::npos);
    EXPECT_NE(text.find(" handle_upload_file_status: can't parse quelk_ufs_empty.dat\n"),
              std::string::npos);

    // The status learned first stays the answer.
    write_file("quelk_ufs_a.dat", "<status>-1</status>\n");
    // The second scan adds an entry of -1 for a.dat behind the first one of 0, and the lookup
    // stops at the first.
    ASSERT_TRUE(client.send(client.shm->trickle_in, "<have_trickle_down/><upload_file_status/>"));
    timer_tick();
    EXPECT_EQ(quelk_upload_result("a.dat"), 0);
}

// The status file and the message are both there, but no upload was requested, so the message
// stays unread and no result is stored.
TEST_F(Notices, TrickleInIsReadOnlyAfterTheFirstUploadRequest) {
    write_file("quelk_ufs_a.dat", "<status>0</status>\n");
    ASSERT_TRUE(client.send(client.shm->trickle_in, "<upload_file_status/>"));
    ticks(10);
    EXPECT_TRUE(channel_is_full(&client.shm->trickle_in));
    EXPECT_EQ(quelk_upload_result("a.dat"), -161);
}

TEST_F(Notices, AnnouncementsOneAtATime) {
    quelk_announce_web_graphics("http://localhost:8080");
    quelk_announce_remote_desktop("localhost:5901");
    // Both addresses are pending at tick 10. The web address fills the channel, so the other one
    // waits for tick 20, after the client has taken the first.
    ticks(10);
    EXPECT_EQ(client.take(client.shm->graphics_out),
              "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    ticks(9);
    EXPECT_FALSE(channel_is_full(&client.shm->graphics_out));
    ticks(1);
    EXPECT_EQ(client.take(client.shm->graphics_out),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ticks(10);
    EXPECT_FALSE(channel_is_full(&client.shm->graphics_out));
}

// The update time differs on every run, so the text is compared up to that number and after it,
// and the number is checked separately.
TEST_F(Notices, GraphicsStatusFile) {
    quelk_status.suspended = 1;
    quelk_status.network_suspended = 1;
    ASSERT_EQ(quelk_save_graphics_status(12.5, 30, 0.25), 0);
    std::string text = read_file("graphics_status.xml");
    size_t cut = text.find("</updated_time>");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(text.substr(0, 36), "<graphics_status>\n    <updated_time>");
    EXPECT_EQ(text.substr(cut),
              "</updated_time>\n"
              "    <cpu_time>12.500000</cpu_time>\n"
              "    <elapsed_time>30.000000</elapsed_time>\n"
              "    <fraction_done>0.250000</fraction_done>\n"
              "    <quelk_status>\n"
              "        <no_heartbeat>0</no_heartbeat>\n"
              "        <suspended>1</suspended>\n"
              "        <quit_request>0</quit_request>\n"
              "        <abort_request>0</abort_request>\n"
              "        <network_suspended>1</network_suspended>\n"
              "    </quelk_status>\n"
              "</graphics_status>\n");
    // 36 is the length of the text before the number, 18 characters for each of the two lines;
    // atof stops at the closing tag.
    double updated = atof(text.c_str() + 36);
    EXPECT_GT(updated, 1.6e9);
}

// Does not use the fixture, whose FakeClient provides a segment to attach to. Without a client the
// pending check is skipped, so a second trickle-up replaces the first, and an announcement returns
// before its flag is set.
TEST(NoticesStandalone, FilesWrittenNoticesNever) {
    ScratchSlot slot;
    reset_runtime();
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    ASSERT_EQ(quelk_standalone(), 1);
    EXPECT_EQ(quelk_send_trickle_up("a", "one"), 0);
    EXPECT_EQ(quelk_send_trickle_up("a", "two"), 0);  // no client to lose it to
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\ntwo");
    quelk_announce_web_graphics("http://x");
    EXPECT_FALSE(runtime_state().have_new_web_graphics_url);
    ticks(20);
    // Done by hand here, as there is no TearDown to clear the shared state for the tests that
    // follow.
    runtime_reset_for_test();
}
