// quelk-client and a job linked against the runtime, as two processes on real
// shared memory (a SysV segment and the mapped file): what each side saw is
// read from the client's event log and the job's "app_events.txt".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "event_log.h"
#include "slot.h"
#include "support/temp_dir_test_util.h"

using namespace quelk_client;

namespace {

// What one run of quelk-client left behind, copied into memory after the process ended. The event
// queries return pointers into the client and app vectors, so a result has to outlive what was
// selected from it, and the vectors must not change meanwhile.
struct SESSION_RESULT {
    int exit_code = -1;
    std::string dir, slot, outbox;
    std::vector<EVENT> client, app;
    std::string stderr_txt;

    std::vector<const EVENT*> client_events(const std::string& kind) const {
        return select(client, kind);
    }
    std::vector<const EVENT*> app_events(const std::string& kind) const {
        return select(app, kind);
    }
    // The last outcome wins, since a session with restarts logs one for each run of the job. It is
    // null when none was logged, so tests assert on it before reading fields.
    const EVENT* outcome() const {
        auto all = client_events("outcome");
        return all.empty() ? nullptr : all.back();
    }
    // The values the job saw a status flag take, in order.
    std::vector<std::string> flag_values(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto* e : app_events("flag"))
            if (e->get("name") == name) values.push_back(e->get("value"));
        return values;
    }
    // Reads a file from the slot. The success of the read is dropped, so tests that need to know
    // whether a file exists call read_regular_file or access themselves.
    std::string file(const std::string& name) const {
        std::string text;
        read_regular_file(slot + "/" + name, text);
        return text;
    }

  private:
    static std::vector<const EVENT*> select(const std::vector<EVENT>& events,
                                            const std::string& kind) {
        std::vector<const EVENT*> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(&e);
        return out;
    }
};

class ClientProtocol : public ::testing::Test {
  protected:
    // Also called by hand between two runs of one test, because run() overwrites dir_ and the
    // earlier directory would otherwise stay behind. HasFailure covers the whole test, so after
    // one failed check the directories of later runs are kept too. The directory is emptied first
    // because rmdir refuses one with entries.
    void TearDown() override {
        if (HasFailure()) {
            std::printf("kept for inspection: %s\n", dir_.c_str());
            return;
        }
        if (!dir_.empty()) {
            empty_directory(dir_);
            rmdir(dir_.c_str());
        }
    }

    // quelk-client run job ... --app quelk_test_app -- APP_ARGS, in a fresh directory.
    SESSION_RESULT run(std::vector<std::string> client_args, std::vector<std::string> app_args,
                       double timeout = 30) {
        // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
        std::string name = test_temp_dir() + "/quelk_client_e2e.XXXXXX";
        dir_ = mkdtemp(name.data());
        SESSION_RESULT r;
        r.dir = dir_;
        r.slot = dir_ + "/slot";
        r.outbox = dir_ + "/slot.out";
        // A bare job description is enough here, as --no-check below turns off the client's look
        // at the job before the start.
        mkdir((dir_ + "/job").c_str(), 0755);
        std::ofstream(dir_ + "/job/vbox_job.xml") << "<vbox_job/>\n";

        // The relative names resolve inside dir_, because the child changes into it before the
        // exec. --no-keys stops the client from deciding by whether the inherited standard input
        // is a terminal, so a run behaves the same from a shell and from a script.
        std::vector<std::string> args{
            QUELK_CLIENT, "run",        "job",   "--slot",    "slot",      "--events",
            "events.txt", "--progress", "lines", "--no-keys", "--timeout", std::to_string(timeout),
            "--no-check"};
        // The test's client options must come before "--"; what follows it goes to the job. Both
        // sides know an --at option, so its position decides whether the client or the job acts on
        // it.
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--app");
        args.push_back(QUELK_TEST_APP);
        args.push_back("--");
        args.insert(args.end(), app_args.begin(), app_args.end());
        // argv holds pointers into the strings of args, so args must not change from here until
        // the exec. execv finds the end of the list by the null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            // The child leaves through _exit on failure, so it neither runs the test program's
            // exit handlers nor flushes output buffers copied from the parent. 120 and 121 lie
            // outside the statuses in CLIENT_EXIT, which tells a failed chdir or exec from an
            // answer of the client.
            if (chdir(dir_.c_str()) != 0) _exit(120);
            int out = open("client_out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            _exit(121);
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; any other error ends the
        // loop.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A client killed by a signal is mapped as shells do it: signal 9 gives 137, which matches
        // none of the client's own exit statuses.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Both logs are read after the wait, when the client has finished writing its own.
        r.client = read_event_file(dir_ + "/events.txt");
        r.app = read_event_file(r.slot + "/app_events.txt");
        read_regular_file(r.slot + "/stderr.txt", r.stderr_txt);
        // Whatever the test checks, no sanitizer may have complained in the job.
        EXPECT_EQ(r.stderr_txt.find("Sanitizer"), std::string::npos) << r.stderr_txt;
        return r;
    }

    std::string dir_;
};

// Without IPC_CREAT shmget looks a segment up and creates none for an ordinary key, and size 0
// matches an existing segment of whatever size. Any failure counts as absent.
bool segment_exists(int key) { return shmget(key, 0, 0) >= 0; }

// The tests pass no key, so the one in use has to be read back from the log. The setup event must
// be the first one logged; otherwise the result is 0.
int setup_key(const SESSION_RESULT& r) {
    auto setup = r.client.empty() ? nullptr : &r.client.front();
    return setup != nullptr && setup->kind == "setup" ? std::atoi(setup->get("shm_key").c_str())
                                                      : 0;
}

// The kind is the value given to --shm. A SysV segment is looked up by its key, while the mapped
// one is a file in the slot, which is still there after the session.
void expect_segment_removed(const SESSION_RESULT& r, const std::string& kind) {
    if (kind == "sysv") {
        EXPECT_FALSE(segment_exists(setup_key(r)));
    } else {
        EXPECT_EQ(access((r.slot + "/quelk_mmap_file").c_str(), F_OK), -1);
    }
}

class BothSegmentKinds : public ClientProtocol,
                         public ::testing::WithParamInterface<const char*> {};

// Each TEST_P below runs once per value, and the value itself is passed on as the argument of
// --shm, so it must be a word the client accepts.
INSTANTIATE_TEST_SUITE_P(Shm, BothSegmentKinds, ::testing::Values("sysv", "mmap"));

TEST_P(BothSegmentKinds, HeartbeatsStatusAndFinish) {
    auto r = run({"--shm", GetParam(), "--wss", "1000", "--max-wss", "2000"},
                 {"--duration", "2.5", "--finish", "0"});
    EXPECT_EQ(r.exit_code, 0);
    auto init = r.app_events("init_data");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]->get("standalone"), "0");
    // The mapped file has no key, and the job is told -1 instead. The parameter is a const char*,
    // so one side is made a std::string to compare the text and not the addresses.
    EXPECT_EQ(init[0]->get("shm_key"),
              GetParam() == std::string("mmap") ? "-1" : std::to_string(setup_key(r)));

    auto heartbeats = r.client_events("heartbeat");
    // With the default period of 1 s, a job of 2.5 s leaves room for at least two heartbeats.
    ASSERT_GE(heartbeats.size(), 2u);
    EXPECT_EQ(heartbeats[0]->get("text"),
              "<heartbeat/>\n<wss>1000.000000</wss>\n<max_wss>2000.000000</max_wss>\n");
    auto wss = r.app_events("wss");
    ASSERT_FALSE(wss.empty());
    EXPECT_EQ(wss.back()->get("wss"), "1000.000000");
    EXPECT_EQ(wss.back()->get("max_wss"), "2000.000000");
    // The flag shows up in the job's log when it takes a value, so an empty list means that the
    // job did not miss the heartbeats.
    EXPECT_TRUE(r.flag_values("no_heartbeat").empty());

    // The status message exactly: three lines, the fraction passed through.
    auto status = r.client_events("status");
    ASSERT_GE(status.size(), 2u);
    for (const auto* s : status) {
        std::string t = s->get("text");
        // rfind with position 0 can match at the very start alone, which makes it a prefix test.
        EXPECT_EQ(t.rfind("<current_cpu_time>", 0), 0u) << t;
        EXPECT_NE(t.find("</current_cpu_time>\n<checkpoint_cpu_time>"), std::string::npos) << t;
        EXPECT_NE(t.find("</checkpoint_cpu_time>\n<fraction_done>"), std::string::npos) << t;
        // 17 is the length of the closing tag with its newline: 16 characters for </fraction_done>
        // and one for the line end. Nothing may follow it in the message.
        EXPECT_EQ(t.substr(t.size() - 17), "</fraction_done>\n") << t;
        EXPECT_EQ(t.find("other_pid"), std::string::npos);
    }
    // Compared as numbers, since the fields are text. The fraction has to grow between the first
    // and the last report, which a constant value would not pass.
    EXPECT_GT(std::atof(status.back()->get("fraction").c_str()),
              std::atof(status.front()->get("fraction").c_str()));

    const EVENT* o = r.outcome();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->get("kind"), "finished");
    EXPECT_EQ(o->get("status"), "0");
    // A finish without a message leaves just the status line; the test of messages below shows the
    // longer form.
    EXPECT_EQ(r.file("quelk_finish_called"), "0\n");
    EXPECT_NE(r.stderr_txt.find("called quelk_finish(0)"), std::string::npos);
    // The segment is gone once the session is over.
    expect_segment_removed(r, GetParam());
}

TEST_P(BothSegmentKinds, CrashIsReportedAndTheSegmentStillRemoved) {
    auto r = run({"--shm", GetParam()}, {"--at", "1:segv"});
    EXPECT_EQ(r.exit_code, 3);  // no finish or temporary-exit file
    const EVENT* o = r.outcome();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->get("kind"), "no_outcome");
    // The job's crash handling prints its trace and ends the process with status 193, so the
    // client logs an exit status here. The killed job further down is logged with a signal
    // instead.
    EXPECT_EQ(o->get("exit_status"), "193");
    EXPECT_NE(r.stderr_txt.find("SIGSEGV: segmentation violation\n"), std::string::npos);
    EXPECT_NE(r.stderr_txt.find("Stack trace ("), std::string::npos);
    EXPECT_NE(r.stderr_txt.find("\nExiting...\n"), std::string::npos);
    expect_segment_removed(r, GetParam());
}

TEST_P(BothSegmentKinds, SegmentSmallerThanTheJobNeedsMeansStandalone) {
    // 4096 is half of the client's default size of 8192. The job still finishes and the client
    // still returns 0, so the outcome does not depend on the segment; what is lost are the
    // messages, as the missing status events show.
    auto r = run({"--shm", GetParam(), "--shm-size", "4096"}, {"--duration", "1"});
    EXPECT_EQ(r.exit_code, 0);
    auto init = r.app_events("init_data");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]->get("standalone"), "1");
    EXPECT_NE(r.stderr_txt.find("Can't set up shared mem: -1. Will run in standalone mode."),
              std::string::npos)
        << r.stderr_txt;
    EXPECT_TRUE(r.client_events("status").empty());
}

// Each control word, alone or combined, as the job's status flags show it.
TEST_F(ClientProtocol, ControlWordsReachTheJob) {
    // One row is one whole session: the schedule goes to the client as --at options, and values is
    // compared with everything the job logged for that flag.
    struct CASE {
        const char* what;
        std::vector<std::string> schedule;
        std::string flag;
        std::vector<std::string> values;  // what the job saw, in order
    };
    // In the second row both words form one group and so one message, and the job is expected to
    // log no change at all. In the last row pref stands before reread so that init_data.xml holds
    // the new value when the job is asked to read it again.
    const std::vector<CASE> cases = {
        {"suspend then resume", {"0.5:suspend", "1.5:resume"}, "suspended", {"1", "0"}},
        {"suspend+resume in one message leaves it running",
         {"0.5:suspend+resume"},
         "suspended",
         {}},
        {"network suspension rides on heartbeats",
         {"0.5:network_suspend", "1.5:network_resume"},
         "network_suspended",
         {"1", "0"}},
        {"re-read request", {"0.5:pref:cpu_usage_limit=40+reread"}, "reread_app_info", {"1", "0"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& s : c.schedule) {
            args.push_back("--at");
            args.push_back(s);
        }
        auto r = run(args, {"--duration", "3"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.flag_values(c.flag), c.values) << c.what;
        // Seeing the flag rise and fall does not prove that new data was read. The job's first
        // view must hold 100 and the view after the request 40, the value set by the schedule.
        if (c.flag == "reread_app_info") {
            auto reread = r.app_events("reread");
            ASSERT_EQ(reread.size(), 1u) << c.what;
            EXPECT_EQ(reread[0]->get("cpu_usage_limit"), "40.000000");
            EXPECT_EQ(r.app_events("init_data")[0]->get("cpu_usage_limit"), "100.000000");
        }
        // An empty list of flag values would also result if nothing had been sent, so the client's
        // log must show that the combined message went out.
        if (c.values.empty()) {
            auto control = r.client_events("control");
            ASSERT_EQ(control.size(), 1u);
            EXPECT_EQ(control[0]->get("text"), "<suspend/><resume/>");
        }
        // The next row makes a new directory and overwrites dir_, so this one is cleaned up first.
        TearDown();
    }
}

TEST_F(ClientProtocol, QuitEndsInATemporaryExitAndAbortInAFinish) {
    // Suspending in the same message checks that a suspended job still acts on a quit request. The
    // delay it then asks for, 86400 s, is one day.
    auto quit = run({"--at", "0.5:suspend+quit"}, {});
    EXPECT_EQ(quit.exit_code, 2);
    EXPECT_EQ(quit.flag_values("suspended"), std::vector<std::string>{"1"});
    EXPECT_EQ(quit.flag_values("quit_request"), std::vector<std::string>{"1"});
    ASSERT_NE(quit.outcome(), nullptr);
    EXPECT_EQ(quit.outcome()->get("kind"), "temporary_exit");
    EXPECT_EQ(quit.outcome()->get("delay"), "86400");
    EXPECT_EQ(quit.file("quelk_temporary_exit"), "86400\n");
    TearDown();

    auto abort = run({"--at", "0.5:abort"}, {});
    // The abort is reported as a finish with status 194. Any nonzero finish status makes the
    // client return 1, and the job's own number is found in the outcome event.
    EXPECT_EQ(abort.exit_code, 1);
    EXPECT_EQ(abort.flag_values("abort_request"), std::vector<std::string>{"1"});
    ASSERT_NE(abort.outcome(), nullptr);
    EXPECT_EQ(abort.outcome()->get("status"), "194");
    EXPECT_EQ(abort.outcome()->get("exit_status"), "194");
}

TEST_F(ClientProtocol, FinishAndTemporaryExitCarryTheirMessages) {
    auto done = run({}, {"--at", "0.5:finish:3:all done:notice"});
    // The client returns 1 for the job's status 3. A 3 from the client itself would mean that
    // there was no outcome.
    EXPECT_EQ(done.exit_code, 1);
    ASSERT_NE(done.outcome(), nullptr);
    EXPECT_EQ(done.outcome()->get("status"), "3");
    EXPECT_EQ(done.outcome()->get("message"), "all done");
    EXPECT_EQ(done.outcome()->get("notice"), "1");
    EXPECT_EQ(done.file("quelk_finish_called"), "3\nall done\nnotice\n");
    TearDown();

    auto later = run({}, {"--at", "0.5:temp:120:waiting for data"});
    EXPECT_EQ(later.exit_code, 2);
    ASSERT_NE(later.outcome(), nullptr);
    EXPECT_EQ(later.outcome()->get("delay"), "120");
    EXPECT_EQ(later.outcome()->get("message"), "waiting for data");
    EXPECT_EQ(later.outcome()->get("notice"), "0");
    // The process ended with 0, just as a normal finish may, so the client must have told the
    // temporary exit from the file the job left and not from the exit status.
    EXPECT_EQ(later.outcome()->get("exit_status"), "0");
}

TEST_F(ClientProtocol, RestartAfterATemporaryExit) {
    // Two restarts are allowed but one is needed, as the job leaves early once: two starts, one
    // restart and two outcomes. The client's exit status follows the last outcome. With a
    // checkpoint period of 1 s there is time for a checkpoint before the exit at 2.5 s.
    auto r = run({"--restart", "2", "--restart-wait", "0.2", "--checkpoint-period", "1"},
                 {"--at", "2.5:temp_once:30"});
    EXPECT_EQ(r.exit_code, 0);
    auto outcomes = r.client_events("outcome");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0]->get("kind"), "temporary_exit");
    EXPECT_EQ(outcomes[1]->get("kind"), "finished");
    EXPECT_EQ(r.client_events("restart").size(), 1u);
    EXPECT_EQ(r.client_events("start").size(), 2u);
    // The second run starts from the checkpoint the first one reported.
    auto init = r.app_events("init_data");
    // The job's log carries on across the restart, so the first entry belongs to the first run and
    // the second to the restarted one.
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[0]->get("checkpoint_period"), "1.000000");
    EXPECT_EQ(init[0]->get("starting_elapsed_time"), "0.000000");
    EXPECT_GT(std::atof(init[1]->get("starting_elapsed_time").c_str()), 0);
    EXPECT_FALSE(r.app_events("checkpoint").empty());
}

TEST_F(ClientProtocol, TrickleUpsUploadsAndAnnouncements) {
    // The client is told to answer forced.txt with -127, which shows that a failure status reaches
    // the job unchanged. The other uploads get the result the client arrives at itself.
    auto r = run({"--upload-result", "forced.txt=-127"},
                 {"--duration", "4.5", "--at", "0.5:trickle:news:hello\nworld", "--at",
                  "0.5:upload:result.txt", "--at", "0.5:upload_bad:missing.txt", "--at",
                  "0.5:upload:forced.txt", "--at", "0.5:upload_bad:../escape", "--at",
                  "0.5:web:http://127.0.0.1:8080/", "--at", "0.5:rdp:127.0.0.1:3390"});
    EXPECT_EQ(r.exit_code, 0);
    auto trickles = r.client_events("trickle_up");
    ASSERT_EQ(trickles.size(), 1u);
    EXPECT_EQ(trickles[0]->get("variety"), "news");
    EXPECT_EQ(trickles[0]->get("text"), "hello\nworld");
    std::string saved;
    ASSERT_TRUE(read_regular_file(r.outbox + "/trickle_up_1.xml", saved));
    // The saved trickle-up is the variety line followed by the text as it was sent, with its inner
    // newline kept and none added at the end.
    EXPECT_EQ(saved, "<variety>news</variety>\nhello\nworld");
    // Collected: the job's file is gone from the slot.
    EXPECT_EQ(access((r.slot + "/trickle_up.xml").c_str(), F_OK), -1);

    // Keyed by name because the order of the results does not matter. A name with no result yields
    // an empty string, so its check fails instead of crashing.
    std::map<std::string, std::string> results;
    for (const auto* e : r.app_events("upload_result")) results[e->get("name")] = e->get("status");
    EXPECT_EQ(results["result.txt"], "0");
    EXPECT_EQ(results["missing.txt"], "-163");
    EXPECT_EQ(results["forced.txt"], "-127");
    EXPECT_EQ(r.file("quelk_ufs_result.txt"), "<status>0</status>\n");
    EXPECT_EQ(access((r.slot + "/quelk_ufr_result.txt").c_str(), F_OK), -1);
    std::string uploaded;
    ASSERT_TRUE(read_regular_file(r.outbox + "/result.txt", uploaded));
    EXPECT_EQ(uploaded, "contents of result.txt\n");
    for (const auto* e : r.app_events("upload_asked"))
        if (e->get("name") == "../escape") {
            EXPECT_EQ(e->get("result"), "-225");
        }
    // Three uploads get a result, yet the client sends one trickle_in message in the whole
    // session.
    EXPECT_EQ(r.client_events("trickle_in").size(), 1u);

    auto web = r.client_events("web_graphics_url");
    auto rdp = r.client_events("remote_desktop_addr");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(rdp.size(), 1u);
    EXPECT_EQ(web[0]->get("url"), "http://127.0.0.1:8080/");
    EXPECT_EQ(rdp[0]->get("addr"), "127.0.0.1:3390");
    EXPECT_LT(web[0]->time, rdp[0]->time);
}

TEST_F(ClientProtocol, NoticesWaitWhileTheClientTakesNothing) {
    // The times place the three trickle-ups around the hold from 0 to 3.5 s: the first at 0.3 s
    // fills the channel, the second at 2.5 s finds it still full, and the third at 5 s comes after
    // the release.
    auto r = run({"--at", "0:hold", "--at", "3.5:release"},
                 {"--duration", "8", "--at", "0.3:trickle:first:1", "--at", "0.3:upload:out.txt",
                  "--at", "0.3:web:http://u/", "--at", "0.3:rdp:a:1", "--at",
                  "2.5:trickle:second:2", "--at", "5:trickle:third:3"});
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> sent;
    for (const auto* e : r.app_events("trickle_sent"))
        sent.push_back(e->get("variety") + "=" + e->get("result"));
    // While the first notice waits, a second trickle-up is refused as busy.
    EXPECT_EQ(sent, (std::vector<std::string>{"first=0", "second=-204", "third=0"}));
    // Status reports found the channel full and were dropped.
    auto dropped = r.app_events("status_dropped");
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped[0]->get("result"), "-103");

    std::vector<std::string> varieties;
    for (const auto* e : r.client_events("trickle_up")) varieties.push_back(e->get("variety"));
    // The refused trickle-up is not queued for later, so the client sees the first and the third.
    EXPECT_EQ(varieties, (std::vector<std::string>{"first", "third"}));
    // at(0) throws if no release was logged, which fails the test instead of reading past the end.
    // Both times compared below come from the client's log and so share one clock.
    double release = r.client_events("release").at(0)->time;
    for (const auto* e : r.client_events("trickle_notice")) {
        EXPECT_GE(e->time, release);
    }
    auto uploads = r.client_events("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]->get("name"), "out.txt");
    auto results = r.app_events("upload_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->get("status"), "0");
    auto web = r.client_events("web_graphics_url");
    auto rdp = r.client_events("remote_desktop_addr");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(rdp.size(), 1u);
    EXPECT_GE(web[0]->time, release);
    EXPECT_LT(web[0]->time, rdp[0]->time);
}

TEST_F(ClientProtocol, ClientDeathByProcessId) {
    // With a process id the job ignores missing heartbeats and watches the pid.
    auto r = run({"--client-pid", "dead", "--no-heartbeat"}, {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.flag_values("no_heartbeat"), std::vector<std::string>{"1"});
    EXPECT_NE(r.stderr_txt.find("QUELK client no longer exists - exiting"), std::string::npos);
    EXPECT_NE(r.stderr_txt.find("timer handler: client dead, exiting"), std::string::npos);
    // The absence of this text shows that the process id ended the job and not the heartbeats,
    // which were missing as well.
    EXPECT_EQ(r.stderr_txt.find("No heartbeat"), std::string::npos);
    EXPECT_TRUE(r.client_events("heartbeat").empty());
}

TEST_F(ClientProtocol, ClientDeathByMissingHeartbeat) {
    // With process id 0 the job falls back on heartbeats. They stop at 1 s and the job waits 30 s
    // more, so it leaves at about 31 s; the default timeout of 30 s would end the session first,
    // hence 60.
    auto r = run({"--client-pid", "0", "--at", "1:heartbeat_off"}, {}, 60);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(r.client_events("heartbeat").empty());
    EXPECT_EQ(r.flag_values("no_heartbeat"), std::vector<std::string>{"1"});
    EXPECT_NE(r.stderr_txt.find("No heartbeat from client for 30 sec - exiting"),
              std::string::npos);
    // The job noticed no sooner than 30 s after the last heartbeat.
    double last_heartbeat = r.client_events("heartbeat").back()->time;
    double gone = r.client_events("outcome").back()->time;
    // The bound is 29 to leave a second of slack between the times in the client's log and the
    // job's own count.
    EXPECT_GT(gone - last_heartbeat, 29);
}

TEST_F(ClientProtocol, WithoutInitDataTheJobRunsStandalone) {
    auto r = run({"--no-init-data"}, {"--duration", "1", "--at", "0.2:trickle:x:y"});
    EXPECT_EQ(r.exit_code, 0);
    auto init = r.app_events("init_data");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]->get("standalone"), "1");
    EXPECT_NE(r.stderr_txt.find("Can't open init data file - running in standalone mode"),
              std::string::npos);
    // The job did ask for a trickle-up at 0.2 s, but standalone it must not send anything over the
    // channels.
    EXPECT_TRUE(r.client_events("trickle_notice").empty());
    EXPECT_TRUE(r.client_events("status").empty());
}

TEST_F(ClientProtocol, AKilledJobAndABadProgram) {
    auto killed = run({"--at", "0.5:kill"}, {});
    // SIGKILL can't be caught, so the job has no chance to record an outcome and the client
    // returns 3. Removing the segment is then up to the client.
    EXPECT_EQ(killed.exit_code, 3);
    ASSERT_NE(killed.outcome(), nullptr);
    EXPECT_EQ(killed.outcome()->get("signal"), "9");
    EXPECT_FALSE(segment_exists(setup_key(killed)));
    TearDown();

    // A job that never ends is killed at the timeout.
    auto stuck = run({"--at", "0.2:suspend"}, {}, 1.5);
    EXPECT_EQ(stuck.exit_code, 4);
    TearDown();

    // A result name of 300 characters is refused while the session is being set up. That gives
    // exit status 5, and no start event may appear because the job must not have been launched.
    auto bad = run({"--init", "result_name=" + std::string(300, 'x')}, {});
    EXPECT_EQ(bad.exit_code, 5);
    EXPECT_TRUE(bad.client_events("start").empty());
}

}  // namespace
