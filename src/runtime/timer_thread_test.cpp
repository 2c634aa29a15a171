// The runtime with its real timer thread, against a client played by the
// test through a mapped segment. Waits poll for an outcome with a generous
// limit; nothing here measures time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "runtime/runtime_test_util.h"
#include "support/files.h"

namespace {

bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; i++) {  // up to about 30 s on a loaded machine
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

void start_runtime_in_slot(int owns_slot) {
    write_init_data("<shm_key>-1</shm_key>\n<checkpoint_period>1</checkpoint_period>\n");
    RUNTIME_OPTIONS opts{owns_slot, 1, 1};
    if (quelk_start(&opts) != 0) _exit(80);
    if (quelk_standalone()) _exit(81);
}

}  // namespace

// Static thread-local storage is carved out of every thread's stack; this
// much would leave nothing of a bare 32 KiB request.
thread_local char big_thread_local[256 * 1024];

// These fork before any timer thread exists in the test process.
TEST(TimerThreadExit, StartsBesideLargeThreadLocalStorage) {
    ScratchSlot slot;
    FakeClient client;
    ChildResult r = run_in_child([] {
        big_thread_local[0] = 1;
        quelk_diag_setup(0);
        start_runtime_in_slot(0);  // exits 80 when the thread cannot start
        if (!wait_until([] { return runtime_state().tick_count > 3; })) _exit(82);
        _exit(0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TimerThreadExit, FinishWhileTheTimerRuns) {
    ScratchSlot slot;
    FakeClient client;
    ChildResult r = run_in_child([] {
        quelk_diag_setup(0);
        start_runtime_in_slot(1);
        quelk_announce_web_graphics("http://localhost:9");
        quelk_finish_with_message(4, "done\n", false);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(read_file("quelk_finish_called"), "4\ndone\n\n");
    EXPECT_FALSE(path_exists("quelk_lockfile"));
}

TEST(TimerThreadExit, TemporaryExitMidTickNeverCrashes) {
    ScratchSlot slot;
    FakeClient client;
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        unlink("quelk_temporary_exit");
        ChildResult r = run_in_child([i] {
            quelk_diag_setup(0);
            start_runtime_in_slot(0);
            // Keep the thread busy with messages while the exit runs.
            CLIENT_SHM* shm = app_client_shm->shm;
            put_msg(&shm->heartbeat_in, "<heartbeat/>");
            put_msg(&shm->control_in, "<suspend/>");
            quelk_upload_file("f.dat");
            usleep(static_cast<useconds_t>(i * 23000));
            quelk_exit_temporarily(86400, "later", false);
            _exit(70);
        });
        ASSERT_TRUE(r.exited) << "signal " << r.status << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("quelk_temporary_exit"), "86400\nlater\n");
    }
}

TEST(TimerThread, ClientConversation) {
    ScratchSlot slot;
    FakeClient client;
    quelk_diag_setup(0);
    start_runtime_in_slot(0);
    CLIENT_SHM* shm = client.shm;

    // Control requests, one message with both suspend and resume included.
    ASSERT_TRUE(client.send(shm->control_in, "<suspend/>"));
    EXPECT_TRUE(wait_until([] { return quelk_status.suspended == 1; }));
    ASSERT_TRUE(wait_until([&] { return !channel_is_full(&shm->control_in); }));
    ASSERT_TRUE(client.send(shm->control_in, "<resume/><suspend/><quit/>"));
    EXPECT_TRUE(wait_until([] { return quelk_status.quit_request == 1; }));
    EXPECT_EQ(quelk_status.suspended, 0);

    // Heartbeats with figures, while the main thread reports status.
    std::atomic<bool> stop{false};
    std::thread heart([&] {
        while (!stop) {
            put_msg(&shm->heartbeat_in, "<heartbeat/><wss>2048</wss><suspend_network/>");
            usleep(20000);
        }
    });
    EXPECT_TRUE(
        wait_until([] { return quelk_status.wss == 2048 && quelk_status.network_suspended == 1; }));
    for (int i = 0; i < 50; i++) {
        quelk_report_progress(i, 0, i / 50.0);
        client.take(shm->status_out);
    }

    // The checkpoint countdown (1 s period) and its restart.
    EXPECT_TRUE(wait_until([] { return quelk_checkpoint_due() == 1; }));
    quelk_checkpoint_done();
    EXPECT_TRUE(wait_until([] { return quelk_checkpoint_due() == 1; }));

    // Trickle-up and upload: one notice, then the upload's status.
    ASSERT_EQ(quelk_send_trickle_up("v", "text"), 0);
    ASSERT_EQ(quelk_upload_file("out.dat"), 0);
    std::string notice;
    EXPECT_TRUE(wait_until([&] {
        notice += client.take(shm->trickle_out);
        return notice.find("<have_new_upload_file/>") != std::string::npos;
    }));
    EXPECT_NE(notice.find("<have_new_trickle_up/>\n"), std::string::npos);
    write_file("quelk_ufs_out.dat", "<status>0</status>\n");
    ASSERT_TRUE(client.send(shm->trickle_in, "<upload_file_status/>"));
    EXPECT_TRUE(wait_until([] { return quelk_upload_result("out.dat") == 0; }));

    // Announcements.
    quelk_announce_web_graphics("http://localhost:8080");
    std::string msg;
    EXPECT_TRUE(wait_until([&] { return !(msg = client.take(shm->graphics_out)).empty(); }));
    EXPECT_EQ(msg, "<web_graphics_url>http://localhost:8080</web_graphics_url>");

    stop = true;
    heart.join();
    EXPECT_EQ(quelk_status.no_heartbeat, 0);
    // Let the thread go idle before the test process ends.
    runtime_state().timer_quiet = true;
}

TEST(TimerThread, VersionMarkerAndHandlerAreInTheExecutable) {
    // Built from pieces so this test's own text is not what is found.
    std::string marker = std::string("API_VERSION_") + "7.5.1";
    std::string self = read_file("/proc/self/exe");
    EXPECT_NE(self.find(marker), std::string::npos);
    EXPECT_NE(self.find(std::string("quelk_catch") + "_signal"), std::string::npos);
    // Exported: found by name at run time, not only in the symbol table.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "quelk_catch_signal"),
              reinterpret_cast<void*>(&quelk_catch_signal));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "quelk_failed_file"), static_cast<void*>(quelk_failed_file));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "quelk_api_version"),
              static_cast<const void*>(quelk_api_version));
}
