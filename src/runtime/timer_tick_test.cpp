// The timer thread's work, driven tick by tick without the thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "runtime/runtime_test_util.h"

// Drives timer_tick by hand, so the number of ticks is exact and no clock is involved. A test
// plays the client: it puts a message on a channel of the mapped segment, runs some ticks, then
// looks at quelk_status and at whether the channel was emptied. Inbound channels are looked at on
// every tick, but the countdown, the client check and the notices only on ticks divisible by ten,
// so counts such as 49 and 50 sit on either side of a boundary. The runtime state is shared by the
// whole process and is therefore reset around each test.
class TimerTick : public ::testing::Test {
  protected:
    void SetUp() override { reset_runtime(); }
    void TearDown() override { runtime_reset_for_test(); }

    // The init data has to be written before setup_runtime runs. The standalone check protects the
    // tests that expect a message to be left alone: without an attached segment the tick skips the
    // channels, and they would pass for the wrong reason.
    void start(const std::string& extra = "", int watch_heartbeat = 1, int obey = 1) {
        write_init_data("<shm_key>-1</shm_key>\n" + extra);
        ASSERT_EQ(setup_runtime(0, watch_heartbeat, obey), 0);
        ASSERT_EQ(quelk_standalone(), 0);
    }
    // Declared before client, so it is constructed first and destroyed last; both exist by the
    // time SetUp runs.
    ScratchSlot slot;
    FakeClient client;
};

TEST_F(TimerTick, ControlWords) {
    struct Case {
        const char* msg;
        int suspended, quit, abort, reread;
    };
    const Case cases[] = {
        {"<suspend/>", 1, 0, 0, 0},
        {"<resume/>", 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0},  // resume is handled after suspend
        {"<resume/><suspend/>", 0, 0, 0, 0},  // whatever their order in the text
        {"<quit/>", 0, 1, 0, 0},
        {"<abort/>", 0, 0, 1, 0},
        {"<reread_app_info/>", 0, 0, 0, 1},
        {"<network_available/>", 0, 0, 0, 0},
        {"<suspend/>\n<quit/>\n", 1, 1, 0, 0},
        {"garbage <suspend> <quit> no words", 0, 0, 0, 0},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        // The handler changes only the flags whose words it finds, so without this reset a quit
        // from one row would still show in the next.
        quelk_status.suspended = 0;
        quelk_status.quit_request = 0;
        quelk_status.abort_request = 0;
        quelk_status.reread_app_info = 0;
        ASSERT_TRUE(client.send(client.shm->control_in, c.msg));
        timer_tick();
        EXPECT_FALSE(channel_is_full(&client.shm->control_in));
        EXPECT_EQ(quelk_status.suspended, c.suspended);
        EXPECT_EQ(quelk_status.quit_request, c.quit);
        EXPECT_EQ(quelk_status.abort_request, c.abort);
        EXPECT_EQ(quelk_status.reread_app_info, c.reread);
    }
}

// A resume clears only suspended; no control word takes a quit or an abort back.
TEST_F(TimerTick, QuitAndAbortStayOnceSet) {
    start();
    client.send(client.shm->control_in, "<quit/><abort/>");
    timer_tick();
    client.send(client.shm->control_in, "<resume/>");
    timer_tick();
    EXPECT_EQ(quelk_status.quit_request, 1);
    EXPECT_EQ(quelk_status.abort_request, 1);
}

TEST_F(TimerTick, ControlMessagesIgnoredWhenNotObeyed) {
    start("", 1, 0);
    client.send(client.shm->control_in, "<suspend/>");
    // With obey off, the tick's condition stops before take_msg, so the message is neither read
    // nor removed.
    ticks(10);
    EXPECT_EQ(quelk_status.suspended, 0);
    EXPECT_TRUE(channel_is_full(&client.shm->control_in));  // left for nobody
}

// The rows depend on their order: a figure that is absent or rejected keeps the value of the row
// before, while network_suspended starts from 0 with every message.
TEST_F(TimerTick, HeartbeatItems) {
    struct Case {
        const char* msg;
        double wss, max_wss;
        int network_suspended;
    };
    const Case cases[] = {
        {"<heartbeat/><wss>1048576</wss><max_wss>2e9</max_wss>", 1048576, 2e9, 0},
        {"<heartbeat/><suspend_network/>", 1048576, 2e9, 1},
        {"<heartbeat/><suspend_network />", 1048576, 2e9, 1},
        {"<heartbeat/><suspend_network>1</suspend_network>", 1048576, 2e9, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 1048576, 2e9, 0},
        {"<heartbeat/>", 1048576, 2e9, 0},
        {"<wss>1e999</wss>", 1048576, 2e9, 0},            // out of range: value kept
        {"<wss>nan</wss>", 1048576, 2e9, 0},              // not finite: kept
        {"<wss>lots</wss><max_wss></max_wss>", 0, 0, 0},  // no number: 0
        {"<wss>", 0, 0, 0},
    };
    start();
    // Set beforehand so that the first row, which has no suspend_network tag, shows the flag being
    // cleared.
    quelk_status.network_suspended = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        ASSERT_TRUE(client.send(client.shm->heartbeat_in, c.msg));
        timer_tick();
        EXPECT_FALSE(channel_is_full(&client.shm->heartbeat_in));
        EXPECT_DOUBLE_EQ(quelk_status.wss, c.wss);
        EXPECT_DOUBLE_EQ(quelk_status.max_wss, c.max_wss);
        EXPECT_EQ(quelk_status.network_suspended, c.network_suspended);
    }
}

TEST_F(TimerTick, MissingHeartbeatEndsAfter300Ticks) {
    start();
    StderrCapture err;
    ticks(300);
    EXPECT_EQ(quelk_status.no_heartbeat, 0);
    client.send(client.shm->heartbeat_in, "<heartbeat/>");
    // The heartbeat is read on tick 301 and moves the deadline to 601. Tick 600 is not past it;
    // the next client check is on tick 610, which is.
    ticks(300);  // the deadline moved on with the heartbeat
    EXPECT_EQ(quelk_status.no_heartbeat, 0);
    ticks(10);
    EXPECT_EQ(quelk_status.no_heartbeat, 1);
    std::string text = err.text();
    EXPECT_NE(text.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos);
    EXPECT_NE(text.find(" timer handler: client dead, exiting\n"), std::string::npos);
}

TEST_F(TimerTick, KnownClientPidIsWatchedInsteadOfTheHeartbeat) {
    // The child must be reaped as well as ended: a zombie still has its pid, and kill with signal
    // 0 would find it.
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);  // a pid that no longer exists

    start("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    StderrCapture err;
    ticks(1000);  // no heartbeat at all, but the client process is there
    EXPECT_EQ(quelk_status.no_heartbeat, 0);

    // A fresh state puts the tick count back to its start, which the 99 and 100 below rely on.
    reset_runtime();
    start("<client_pid>" + std::to_string(child) + "</client_pid>\n");
    ticks(99);
    EXPECT_EQ(quelk_status.no_heartbeat, 0);  // checked every 10 s only
    ticks(1);
    EXPECT_EQ(quelk_status.no_heartbeat, 1);
    EXPECT_NE(err.text().find(" QUELK client no longer exists - exiting\n"), std::string::npos);
}

TEST_F(TimerTick, NoHeartbeatWatchMeansNoClientCheck) {
    // Without the watch heartbeat_in is not read either, so the wss figure stays 0 and the message
    // stays put. 400 ticks is well beyond the 300-tick timeout.
    start("", 0, 1);
    client.send(client.shm->heartbeat_in, "<wss>5</wss>");
    ticks(400);
    EXPECT_EQ(quelk_status.no_heartbeat, 0);
    EXPECT_DOUBLE_EQ(quelk_status.wss, 0);
    EXPECT_TRUE(channel_is_full(&client.shm->heartbeat_in));
}

TEST_F(TimerTick, CheckpointCountdown) {
    start("<client_pid>" + std::to_string(getpid()) +
          "</client_pid>\n"
          "<checkpoint_period>5</checkpoint_period>\n");
    // The countdown drops by one on every tenth tick: after 49 ticks it has gone from 5 to 1, and
    // tick 50 brings it to 0.
    ticks(49);
    EXPECT_EQ(quelk_checkpoint_due(), 0);
    ticks(1);
    EXPECT_EQ(quelk_checkpoint_due(), 1);
    ticks(100);
    EXPECT_EQ(quelk_checkpoint_due(), 1);  // stays due until done
    // While the checkpoint is due the countdown stands still, so the new period is counted from
    // this call at tick 150 and ends at tick 200.
    EXPECT_EQ(quelk_checkpoint_done(), 0);
    EXPECT_EQ(quelk_checkpoint_due(), 0);
    ticks(49);
    EXPECT_EQ(quelk_checkpoint_due(), 0);
    ticks(1);
    EXPECT_EQ(quelk_checkpoint_due(), 1);
}

TEST_F(TimerTick, StandaloneTouchesNoChannelAndNeverLosesTheClient) {
    write_init_data("<shm_key>-1</shm_key>\n<checkpoint_period>2</checkpoint_period>\n");
    unlink(MMAPPED_FILE_NAME);  // the client's own mapping stays readable
    StderrCapture err;
    ASSERT_EQ(setup_runtime(), 0);
    ASSERT_EQ(quelk_standalone(), 1);
    // This reaches the test's own mapping only; the runtime has no segment attached, so the quit
    // is not seen.
    client.send(client.shm->control_in, "<quit/>");
    quelk_announce_web_graphics("http://localhost:1");
    ticks(1000);
    EXPECT_EQ(quelk_status.no_heartbeat, 0);
    EXPECT_EQ(quelk_status.quit_request, 0);
    EXPECT_EQ(quelk_checkpoint_due(), 1);  // the countdown still runs
    EXPECT_FALSE(channel_is_full(&client.shm->graphics_out));
}

TEST_F(TimerTick, QuietAfterFinishBegins) {
    start();
    runtime_state().finish_requested = true;
    // This tick sees finish_requested, sets timer_quiet and returns before counting itself, which
    // is why tick_count is compared with its value after the call.
    timer_tick();
    EXPECT_TRUE(runtime_state().timer_quiet);
    int before = runtime_state().tick_count;
    quelk_announce_web_graphics("http://localhost:2");
    client.send(client.shm->control_in, "<suspend/>");
    ticks(100);
    EXPECT_EQ(runtime_state().tick_count, before);
    EXPECT_EQ(quelk_status.suspended, 0);
    EXPECT_FALSE(channel_is_full(&client.shm->graphics_out));
}
