// The real_guest sample on a real VirtualBox that runs machines, end to end through
// quelk-client and vmtender: scripts/build-guest's VirtualBox disk boots the Debian kernel,
// whose own drivers mount the shared folder; the guest reads the floppy, serves its page
// through the forwarded port, writes progress, trickle-ups and its completion into the
// share, and a quit and a restart go on where the guest was.
//
// VMT_REAL_VM names the directory of that VirtualBox's VBoxManage; without it, or without
// the built disk (build/guest/guest-vbox.vdi, or VMT_GUEST_VBOX_DISK), the test skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "realguest.h"
#include "realvbox.h"

namespace fs = std::filesystem;

namespace {

const int STEPS = 40;

std::string disk_path() {
    const char* d = getenv("VMT_GUEST_VBOX_DISK");
    return d && *d ? d : std::string(VMT_SOURCE_DIR) + "/build/guest/guest-vbox.vdi";
}

// The machines registered in this test's VirtualBox home, by UUID.
std::vector<std::string> machines(const realvbox::SERVICE_SCOPE& service) {
    std::vector<std::string> ids;
    std::istringstream in(service.run({"list", "vms"}).out);
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.rfind('{'), close = line.rfind('}');
        if (open != std::string::npos && close > open)
            ids.push_back(line.substr(open + 1, close - open - 1));
    }
    return ids;
}

// The VM processes of this test's service.
std::vector<int> vm_processes(const std::string& socket_id) {
    std::vector<int> out;
    for (int pid : realvbox::service_processes(socket_id)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "VBoxHeadless") out.push_back(pid);
    }
    return out;
}

// Whatever a failed run left behind, taken away before the service is waited for: every
// machine powered off (or its saved state discarded) and unregistered, every VM process gone.
class LEFTOVERS {
  public:
    explicit LEFTOVERS(const realvbox::SERVICE_SCOPE& service) : service_(service) {}
    ~LEFTOVERS() {
        for (const std::string& id : machines(service_)) {
            service_.run({"controlvm", id, "poweroff"});
            SCENARIO::wait_until(
                [&] {
                    return service_.run({"showvminfo", id, "--machinereadable"})
                               .out.find("VMState=\"running\"") == std::string::npos;
                },
                60);
            service_.run({"discardstate", id});
            service_.run({"unregistervm", id, "--delete"});
        }
        if (!SCENARIO::wait_until([&] { return vm_processes(service_.socket_id).empty(); }, 60))
            for (int pid : vm_processes(service_.socket_id)) kill(pid, SIGKILL);
    }
    LEFTOVERS(const LEFTOVERS&) = delete;
    LEFTOVERS& operator=(const LEFTOVERS&) = delete;

  private:
    const realvbox::SERVICE_SCOPE& service_;
};

// The steps the guest printed, per vmtender run (in the order the runs wrote the log).
std::vector<std::vector<int>> steps_per_run(const std::string& log) {
    std::vector<std::vector<int>> runs;
    std::map<int, size_t> run_of_pid;
    std::istringstream in(log);
    std::string line;
    const std::string mark = "): Guest Log: guest: step ";
    while (std::getline(in, line)) {
        size_t open = line.find(" (");
        if (open == std::string::npos) continue;
        int pid = atoi(line.c_str() + open + 2);
        if (line.find("): vmtender (") != std::string::npos && !run_of_pid.count(pid)) {
            run_of_pid[pid] = runs.size();
            runs.emplace_back();
        }
        size_t at = line.find(mark);
        if (at != std::string::npos && run_of_pid.count(pid))
            runs[run_of_pid[pid]].push_back(atoi(line.c_str() + at + mark.size()));
    }
    return runs;
}

bool page_says(int port, const std::string& text) {
    return port > 0 && realguest::http_get(port, 5).find(text) != std::string::npos;
}

// The step the guest's page names (0 without an answer).
int page_step(int port) {
    std::string page = port > 0 ? realguest::http_get(port, 5) : "";
    size_t at = page.find(": step ");
    return at == std::string::npos ? 0 : atoi(page.c_str() + at + 7);
}

int state_of(const SCENARIO& s) { return atoi(s.slot_file("shared/state").c_str()); }

size_t starts(const SCENARIO& s) {
    size_t n = 0;
    for (const auto& e : s.events()) n += e.kind == "start";
    return n;
}

TEST(RealGuestOnVirtualBox, SampleRunsQuitsAndGoesOnToItsEnd) {
    const char* dir = getenv("VMT_REAL_VM");
    if (!dir || !*dir)
        GTEST_SKIP() << "no real VirtualBox that runs machines given (VMT_REAL_VM names the "
                        "directory of its VBoxManage)";
    std::string bin = dir;
    ASSERT_TRUE(bin[0] == '/' && access((bin + "/VBoxManage").c_str(), X_OK) == 0)
        << "VMT_REAL_VM=" << bin << " is no absolute directory holding VBoxManage";
    if (!fs::exists(disk_path()))
        GTEST_SKIP() << "no VirtualBox guest disk at " << disk_path()
                     << " (scripts/build-guest makes it)";

    SCENARIO s("realvm_guest");
    realvbox::SERVICE_SCOPE service(bin, s.home);
    LEFTOVERS leftovers(service);
    s.use_example("real_guest");
    // A copy of its own with a UUID of its own: the machine writes to its disk.
    std::string disk = s.job + "/vm_image.vdi";
    fs::copy_file(disk_path(), disk, fs::copy_options::overwrite_existing);
    realvbox::ANSWER a = service.run({"internalcommands", "sethduuid", disk});
    ASSERT_EQ(a.exit_status, 0) << a.out << a.err;
    s.write_slot_file("shared/steps", std::to_string(STEPS));

    int quit_at = 0, state_at_restart = 0, second_page = 0;
    auto t0 = std::chrono::steady_clock::now();
    RUN_RESULT r = s.run(
        {"--restart", "1", "--timeout", "900"},
        [&](SCENARIO& sc) {
            // Booting takes about half a minute here; a loaded host may need far longer.
            ASSERT_TRUE(SCENARIO::wait_until(
                [&] { return page_says(realguest::web_port(sc), "real guest sample: step"); }, 400))
                << sc.log();
            ASSERT_TRUE(SCENARIO::wait_until([&] { return state_of(sc) >= 5; }, 200)) << sc.log();
            quit_at = state_of(sc);
            sc.send("quit");
            ASSERT_TRUE(SCENARIO::wait_until([&] { return starts(sc) >= 2; }, 200)) << sc.log();
            // Between the runs the guest is stopped: its last step stays in the share.
            state_at_restart = state_of(sc);
            ASSERT_TRUE(SCENARIO::wait_until(
                [&] { return (second_page = page_step(realguest::web_port(sc))) > quit_at; }, 200))
                << sc.log();
        },
        service.environment());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds_start_to_end", std::to_string(seconds));
    printf("the sample ran %.1f s from the first start to its end (%d steps, one restart)\n",
           seconds, STEPS);

    std::string log = s.log();
    ASSERT_EQ(r.outcome(0).get("kind"), "temporary_exit") << log;
    EXPECT_EQ(r.outcome(1).get("kind"), "finished") << r.outcome(1).get("message") << log;
    EXPECT_EQ(r.outcome(1).get("status"), "0");
    EXPECT_EQ(s.count_log_lines("VM Completion Message: Finished after " + std::to_string(STEPS) +
                                " steps."),
              1)
        << log;

    // The kernel's own drivers for VirtualBox's guest device and shared folders.
    EXPECT_NE(log.find("Guest Log: vboxguest: host-version: 7."), std::string::npos) << log;
    EXPECT_EQ(s.count_log_lines("Guest Log: guest: shared folder mounted at /shared, uptime"), 1);
    // The identity vmtender wrote to the floppy, as the guest read it.
    EXPECT_NE(log.find("Guest Log: guest: floppy: QUELK_USERID=1"), std::string::npos);
    EXPECT_NE(log.find("Guest Log: guest: floppy: got an authenticator"), std::string::npos);
    EXPECT_GT(second_page, quit_at);

    // Progress and trickle-ups, as the client got them.
    double fraction = 0;
    for (const auto& e : r.all("status"))
        if (!e.get("fraction").empty()) fraction = std::stod(e.get("fraction"));
    EXPECT_GE(fraction, 0.95);
    std::vector<std::string> trickles;
    for (const auto& e : r.all("trickle_up"))
        if (e.get("variety") == "trickle") trickles.push_back(e.get("text"));
    ASSERT_EQ(trickles.size(), 2u) << log;
    EXPECT_NE(trickles[0].find("<step>1</step>"), std::string::npos) << trickles[0];
    EXPECT_NE(trickles[1].find("<step>21</step>"), std::string::npos) << trickles[1];

    // The restart went on from the guest's memory: no second boot, no second job, and its
    // first step is where the quit left it (the step the snapshot caught, or the next).
    auto runs = steps_per_run(log);
    ASSERT_EQ(runs.size(), 2u) << log;
    ASSERT_FALSE(runs[0].empty());
    ASSERT_FALSE(runs[1].empty()) << log;
    EXPECT_EQ(runs[0].front(), 1);
    EXPECT_GE(runs[1].front(), quit_at);
    EXPECT_LE(runs[1].front(), state_at_restart + 1);
    EXPECT_EQ(runs[1].back(), STEPS);
    for (size_t i = 1; i < runs[1].size(); ++i) EXPECT_EQ(runs[1][i], runs[1][i - 1] + 1);
    EXPECT_EQ(s.count_log_lines("Guest Log: guest: init running on"), 1) << log;
    EXPECT_EQ(s.count_log_lines("Guest Log: guest: job started at step 0 of"), 1) << log;

    // vmtender took its machine away, and with it the VM process.
    EXPECT_TRUE(machines(service).empty());
    EXPECT_TRUE(SCENARIO::wait_until([&] { return vm_processes(service.socket_id).empty(); }, 60));
}

}  // namespace
