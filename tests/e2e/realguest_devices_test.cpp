// A real Linux guest under QEMU and its devices: the sample job (progress, floppy data,
// its web page through the forwarded port), the CPU cap and the network cable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "realguest.h"
#include "support/procinfo.h"

namespace {

// Skipping in SetUp keeps the test body from running at all, so without QEMU or the bundle the
// derived fixtures below report skipped tests, not failed ones.
class RealGuestDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = realguest::missing(); !why.empty()) GTEST_SKIP() << why;
    }
};

// The counter the guest's script keeps in the shared directory. Text that is not a number reads as
// 0, so a wait for a higher step just goes on until the guest has written one.
int state_of(const SCENARIO& s) { return atoi(s.slot_file("shared/state").c_str()); }

// Only differences between two calls mean anything. The steady clock keeps a change of the host's
// date out of the measured shares.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Port 0 means the forward is not known yet and counts as no page, without a connection attempt.
// One try may take up to 5 seconds for the answer, so callers that expect the page wrap this in a
// wait.
bool page_says(int port, const std::string& text) {
    return port > 0 && realguest::http_get(port, 5).find(text) != std::string::npos;
}

TEST_F(RealGuestDevices, SampleCompletesWithFloppyDataAndItsWebPage) {
    SCENARIO s("rg_sample");
    s.use_example("real_guest");
    realguest::add_bundle(s);
    s.write_slot_file("shared/steps", "8");
    bool served = false;
    RUN_RESULT r = s.run({}, [&](SCENARIO& sc) {
        // The page has to be caught while the machine runs, hence the wait inside the run's
        // callback. The port is read again on each try because it stays 0 until vmtender has
        // written it.
        served = SCENARIO::wait_until(
            [&] { return page_says(realguest::web_port(sc), "real guest sample: step"); }, 90);
    });
    EXPECT_EQ(r.outcome().get("kind"), "finished") << r.outcome().get("message");
    EXPECT_EQ(r.outcome().get("status"), "0");
    EXPECT_TRUE(served);
    EXPECT_EQ(s.count_log_lines("VM Completion Message: Finished after 8 steps."), 1);
    // The identity vmtender wrote to the floppy, as the guest read it.
    std::string log = s.log();
    EXPECT_NE(log.find("guest: floppy: QUELK_USERID=1"), std::string::npos);
    EXPECT_NE(log.find("guest: floppy: got an authenticator"), std::string::npos);
    // Status events may lack either field, so the loop keeps the last value that was given. The
    // bound of 0.75 rather than 1 allows for a last report sent before the final steps.
    double last_fraction = 0, cpu = 0;
    for (const auto& e : r.all("status")) {
        if (!e.get("fraction").empty()) last_fraction = std::stod(e.get("fraction"));
        if (!e.get("cpu").empty()) cpu = std::stod(e.get("cpu"));
    }
    EXPECT_GE(last_fraction, 0.75);
    EXPECT_GT(cpu, 0.5);  // a real machine's CPU time, QEMU's included
}

// The sample on the other versions the stand-in plays (the test above is the default one).
class RealGuestVersions : public RealGuestDevices,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(RealGuestVersions, SampleCompletes) {
    std::string profile = GetParam();
    // The profile is part of the scenario's name, which keeps the four instances apart.
    SCENARIO s("rg_version_" + profile);
    s.use_example("real_guest");
    realguest::add_bundle(s);
    s.write_slot_file("shared/steps", "3");
    s.fault("profile " + profile);
    RUN_RESULT r = s.run({});
    EXPECT_EQ(r.outcome().get("kind"), "finished") << r.outcome().get("message");
    EXPECT_EQ(r.outcome().get("status"), "0");
    EXPECT_EQ(s.count_log_lines("VM Completion Message: Finished after 3 steps."), 1);
    EXPECT_EQ(s.log().find("Error in "), std::string::npos) << s.log();
}

// Test names may hold only letters, digits and underscores, so the dots are replaced: "7.2.0"
// becomes "7_2_0".
INSTANTIATE_TEST_SUITE_P(RealGuestDevices, RealGuestVersions,
                         ::testing::Values("6.1", "7.1", "7.2.0", "7.2.6"), [](const auto& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

// A CPU-bound guest, then the cap: its process tree's share of a core drops to about it,
// through a cgroup's quota where the stand-in can make one, and by stopping and continuing
// the machine in short periods.
class CpuCap : public RealGuestDevices, public ::testing::WithParamInterface<const char*> {};

TEST_P(CpuCap, LimitsTheGuest) {
    SCENARIO s(std::string("rg_cpucap_") + GetParam());
    // The background loop keeps the processor busy, while the foreground one counts about once a
    // second. The counter shows that the guest still makes progress under the cap and serves to
    // time the measurements.
    realguest::use_real_guest(s, "",
                              "(while :; do :; done) &\n"
                              "i=0\n"
                              "while :; do i=$((i + 1)); echo \"$i\" > /shared/state; sleep 1; "
                              "done\n");
    // A failed ASSERT inside the callback leaves just the callback, so the checks after the run
    // still execute; -1 then shows in the recorded properties that a share was never measured.
    double uncapped = -1, capped = -1;
    RUN_RESULT r =
        s.run({},
              [&](SCENARIO& sc) {
                  ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now", 90));
                  ASSERT_TRUE(SCENARIO::wait_until([&] { return state_of(sc) >= 2; }, 90));
                  int pid = realguest::vm_pid(sc);
                  ASSERT_GT(pid, 0);
                  // CPU seconds of the whole process tree divided by host seconds, over a window
                  // that lasts until the guest has counted the given steps. If 4 steps take 5 host
                  // seconds and the tree used 1 CPU second, the share is 0.2. Dividing by host
                  // time keeps the result right when a capped guest counts more slowly.
                  auto share_over = [&](int guest_seconds) {
                      int from = state_of(sc);
                      double c0 = process_tree_cpu_time(pid), t0 = now_seconds();
                      EXPECT_TRUE(SCENARIO::wait_until(
                          [&] { return state_of(sc) >= from + guest_seconds; }, 90));
                      return (process_tree_cpu_time(pid) - c0) / (now_seconds() - t0);
                  };
                  uncapped = share_over(4);
                  sc.send("pref:cpu_usage_limit=20+reread");
                  ASSERT_TRUE(sc.wait_for_invocations({"controlvm", "cpuexecutioncap", "20"}));
                  // One more step after the command was seen, so that the capped window starts
                  // with the guest running under the new limit and not in the middle of the
                  // change.
                  int at = state_of(sc);
                  ASSERT_TRUE(SCENARIO::wait_until([&] { return state_of(sc) > at; }, 90));
                  capped = share_over(4);
                  sc.send("quit");
              },
              {std::string("VBOX_STANDIN_CPU_CAP=") + GetParam()});
    RecordProperty("uncapped_share", std::to_string(uncapped));
    RecordProperty("capped_share", std::to_string(capped));
    EXPECT_EQ(r.outcome().get("kind"), "temporary_exit");
    // The cap is 20 percent of a core; 0.35 leaves room for QEMU's own work and for short windows.
    // The second check is relative, so a slow host cannot pass by being slow throughout: a capped
    // share of 0.3 needs more than 0.45 before it.
    EXPECT_LT(capped, 0.35) << "uncapped " << uncapped;
    EXPECT_GT(uncapped, capped * 1.5) << "capped " << capped;
}

INSTANTIATE_TEST_SUITE_P(RealGuestDevices, CpuCap, ::testing::Values("cgroup", "duty"),
                         [](const auto& info) { return std::string(info.param); });

// With the cable out the forwarded port gets no answer from the guest; plugged in again,
// it does.
TEST_F(RealGuestDevices, CableOffAndOn) {
    SCENARIO s("rg_cable");
    // The guest serves one fixed page on port 80 and then sleeps forever. The job never completes
    // by itself, which is why the run ends with a quit and a temporary exit.
    realguest::use_real_guest(s, "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n",
                              "mkdir -p /job/www\n"
                              "echo 'guest page' > /job/www/index.html\n"
                              "httpd -p 80 -h /job/www\n"
                              "while :; do sleep 1; done\n");
    // Each flag starts at the value that fails its check, so a callback that returns early cannot
    // look like a success.
    bool before = false, while_off = true, after = false;
    RUN_RESULT r = s.run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now", 90));
        before = SCENARIO::wait_until(
            [&] { return page_says(realguest::web_port(sc), "guest page"); }, 90);
        sc.send("network_suspend");
        ASSERT_TRUE(sc.wait_for_invocations({"setlinkstate1", "off"}));
        // A single try, since here the missing answer is the expected result. It comes after the
        // link command was seen; an earlier request could still be answered through the plugged
        // cable.
        while_off = page_says(realguest::web_port(sc), "guest page");
        sc.send("network_resume");
        ASSERT_TRUE(sc.wait_for_invocations({"setlinkstate1", "on"}));
        // Polled again because the guest's network may need a moment after the cable is back.
        after = SCENARIO::wait_until(
            [&] { return page_says(realguest::web_port(sc), "guest page"); }, 60);
        sc.send("quit");
    });
    EXPECT_EQ(r.outcome().get("kind"), "temporary_exit");
    EXPECT_TRUE(before);
    EXPECT_FALSE(while_off);
    EXPECT_TRUE(after);
}

}  // namespace
