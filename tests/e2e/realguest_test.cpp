// A real Linux guest under QEMU through vmtender's whole lifecycle: the guest's clock
// stops while it is paused, and a job goes on from a saved state or a snapshot after a
// restart.
#include "realguest.h"

#include <gtest/gtest.h>

#include <string>

#include "guest_log_check.h"

namespace {

using realguest::LINE;

// Counts steps once a second into shared/state, with progress, then completes.
std::string ticker(int steps) {
    return "echo \"guest: job started\"\n"
           "steps=" +
           std::to_string(steps) +
           "\ni=0\n"
           "[ -f /shared/state ] && i=$(cat /shared/state)\n"
           "while [ \"$i\" -lt \"$steps\" ]; do\n"
           "  i=$((i + 1))\n"
           "  echo \"$i\" > /shared/state.tmp && mv /shared/state.tmp /shared/state\n"
           "  echo \"$i $steps\" | awk '{ printf \"%.3f\\n\", $1 / $2 }' >> /shared/progress\n"
           "  echo \"guest: step $i uptime $(cut -d' ' -f1 /proc/uptime)\"\n"
           "  sleep 1\n"
           "done\n"
           "printf '0\\n0\\nFinished after %d steps.\\n' \"$steps\" > /shared/done.tmp\n"
           "mv /shared/done.tmp /shared/done\n"
           "sleep 600\n";
}

const char* const TICKER_JOB =
    "<completion_trigger_file>done</completion_trigger_file>\n"
    "<fraction_done_filename>progress</fraction_done_filename>\n";

int state_of(const SCENARIO& s) { return atoi(s.slot_file("shared/state").c_str()); }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The first step the guest printed in a VBox.log (0 when none).
int first_step(const std::string& vbox_log) {
    for (const auto& l : realguest::guest_lines(vbox_log))
        if (l.text.rfind("guest: step ", 0) == 0) return atoi(l.text.c_str() + 12);
    return 0;
}

class RealGuest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = realguest::missing(); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(RealGuest, PauseStopsTheGuestClock) {
    SCENARIO s("rg_pause");
    realguest::use_real_guest(s, TICKER_JOB, ticker(12));
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(SCENARIO::wait_until([&] { return state_of(sc) >= 2; }, 90));
        sc.send("suspend");
        ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "pause"}));
        // Paused for a while, as the client's heartbeats count it.
        size_t before = sc.events().size();
        ASSERT_TRUE(SCENARIO::wait_until([&] {
            int n = 0;
            auto ev = sc.events();
            for (size_t i = before; i < ev.size(); ++i) n += ev[i].kind == "heartbeat";
            return n >= 6;
        }));
        sc.send("resume");
        ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "resume"}));
    });
    EXPECT_EQ(r.outcome().get("kind"), "finished") << r.outcome().get("message");
    EXPECT_EQ(s.count_log_lines("VM Completion Message: Finished after 12 steps."), 1);
    // Across the pause the host's time went on and the guest's uptime did not.
    std::vector<LINE> steps;
    for (const auto& l : realguest::guest_lines(s.slot + "/VBox.log"))
        if (l.text.rfind("guest: step ", 0) == 0) steps.push_back(l);
    ASSERT_GE(steps.size(), 12u);
    double gap = 0, uptime_gap = 0;
    for (size_t i = 1; i < steps.size(); ++i) {
        double g = steps[i].host - steps[i - 1].host;
        if (g <= gap) continue;
        gap = g;
        auto uptime = [](const LINE& l) {
            return atof(l.text.c_str() + l.text.find("uptime") + 7);
        };
        uptime_gap = uptime(steps[i]) - uptime(steps[i - 1]);
    }
    EXPECT_GE(gap, 4.0);
    EXPECT_LT(uptime_gap, gap - 2.5) << "host gap " << gap;
}

// Quit with savestate usage, then a restart: before the loop sampled CPU time the machine
// goes on from its saved state; after it, from the snapshot the quit took.
struct RESTART_CASE {
    const char* name;
    bool from_snapshot;
    bool floppy = false;  // the floppy data channel too, which a snapshot must leave out
};

class RealGuestRestart : public RealGuest, public ::testing::WithParamInterface<RESTART_CASE> {};

TEST_P(RealGuestRestart, QuitThenRestartGoesOnWhereItWas) {
    const RESTART_CASE& c = GetParam();
    SCENARIO s(c.name);
    realguest::use_real_guest(s,
                              std::string(TICKER_JOB) + "<enable_vm_savestate_usage/>\n" +
                                  (c.floppy ? "<enable_floppyio/>\n" : ""),
                              ticker(c.from_snapshot ? 14 : 8));
    int quit_at = 0;
    RUN_RESULT r = s.run({"--restart", "1"}, [&](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now", 90));
        ASSERT_TRUE(SCENARIO::wait_until(
            [&] {
                if (state_of(sc) < 1) return false;
                if (!c.from_snapshot) return true;
                for (const auto& e : sc.events())
                    if (e.kind == "status" && !e.get("cpu").empty() && std::stod(e.get("cpu")) > 0)
                        return state_of(sc) >= 2;
                return false;
            },
            90));
        quit_at = state_of(sc);
        sc.send("quit");
    });
    EXPECT_EQ(r.outcome(0).get("kind"), "temporary_exit");
    EXPECT_EQ(r.outcome(1).get("kind"), "finished") << r.outcome(1).get("message");
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 1);
    EXPECT_EQ(s.count_invocations({"snapshot", "restorecurrent"}), c.from_snapshot ? 1 : 0);
    // The second run's VM log (the slot's copy): the guest came back from memory, its job did
    // not start again and carried on from the step it had reached.
    std::string second = s.slot + "/VBox.log";
    std::string log2 = read_text_file(second);
    EXPECT_EQ(count(log2, "guest: job started"), 0);
    EXPECT_NE(log2.find(c.from_snapshot ? "SSM: Restoring the machine state (snapshot)"
                                        : "SSM: loaded the saved state"),
              std::string::npos);
    // A snapshot loads into a guest started stopped (-S), a saved state through -incoming.
    EXPECT_EQ(log2.find(" -S\n") != std::string::npos, c.from_snapshot);
    EXPECT_GE(first_step(second), quit_at);
    EXPECT_EQ(s.log().find("savevm: "), std::string::npos) << "a snapshot failed";
    EXPECT_GT(first_step(second), 1);
    EXPECT_EQ(s.count_log_lines(std::string("VM Completion Message: Finished after ") +
                                (c.from_snapshot ? "14" : "8") + " steps."),
              1);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, RealGuestRestart,
                         ::testing::Values(RESTART_CASE{"from_the_saved_state", false},
                                           RESTART_CASE{"from_the_snapshot", true},
                                           RESTART_CASE{"from_the_snapshot_with_floppy", true,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each start of the VM process begins a new VBox.log: every run's guest lines reach the
// job's log once, none of an earlier run is repeated under a later run.
class RealGuestLog : public RealGuest, public ::testing::WithParamInterface<int> {};

TEST_P(RealGuestLog, EveryRunsLinesAreEchoedOnce) {
    int quits = GetParam();
    SCENARIO s("rg_log_" + std::to_string(quits));
    realguest::use_real_guest(s, std::string(TICKER_JOB) + "<enable_vm_savestate_usage/>\n",
                              ticker(5 * quits + 5));
    RUN_RESULT r = guest_log::run_quitting(
        s, quits, [&] { return state_of(s); }, 120);
    ASSERT_EQ(r.all("start").size(), static_cast<size_t>(quits + 1));
    EXPECT_EQ(r.outcome(quits).get("kind"), "finished") << r.outcome(quits).get("message");
    guest_log::expect_each_step_once(s, quits + 1, 5 * quits + 5);
    EXPECT_EQ(count(s.log(), "guest: job started"), 1);
}

INSTANTIATE_TEST_SUITE_P(Restarts, RealGuestLog, ::testing::Values(1, 2),
                         [](const auto& info) { return "Quits" + std::to_string(info.param); });

}  // namespace
