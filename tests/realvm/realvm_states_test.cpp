// What a running machine can turn into on a real VirtualBox, and what the job
// makes of each: paused and running again, aborted (its VM process killed), in a
// guru meditation (a guest that triple-faults), powered off by the guest itself,
// and off because VirtualBox's service died under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "realvm.h"

using ::testing::HasSubstr;

namespace realvm {
namespace {

using RealVmStates = REAL_VM;

const char* const SERVICE_GONE = "VBoxHeadless: VBoxSVC became unavailable, exiting.";
const char* const COMPLETION =
    "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n";

// Seconds on a VBox.log line ("HH:MM:SS.ffffff ..."), -1 when it has none.
double log_seconds(const std::string& line) {
    int h = 0, m = 0;
    double sec = 0;
    return sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &sec) == 3 ? h * 3600 + m * 60 + sec : -1;
}

// The time of the first VBox.log line holding the text (-1 when there is none).
double log_time_of(const std::string& vbox_log, const std::string& text) {
    size_t at = vbox_log.find(text);
    if (at == std::string::npos) return -1;
    size_t start = vbox_log.rfind('\n', at);
    return log_seconds(vbox_log.substr(start == std::string::npos ? 0 : start + 1));
}

int heartbeats(const SCENARIO& sc) {
    int n = 0;
    for (const EVENT& e : sc.events()) n += e.kind == "heartbeat";
    return n;
}

TEST_F(RealVmStates, SuspendPausesTheGuestAndResumeGoesOn) {
    use_guest("ticker", job_xml(COMPLETION));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        sc.send("suspend");
        ASSERT_TRUE(wait_for_state("paused"));
        // Paused for a few of the client's heartbeats, a second apart.
        int beats = heartbeats(sc);
        ASSERT_TRUE(SCENARIO::wait_until([&] { return heartbeats(sc) >= beats + 4; }));
        EXPECT_EQ(vm_state(), "paused");
        sc.send("resume");
        ASSERT_TRUE(wait_for_state("running"));
        std::string after = "ticker: tick " +
                            std::to_string(last_tick(guest_lines_of(machine_log()), "ticker") + 1);
        ASSERT_TRUE(SCENARIO::wait_until([&] {
            std::string vbox_log = machine_log();
            return log_time_of(vbox_log, "from 'RESUMING' to 'RUNNING'") > 0 &&
                   vbox_log.find("Guest Log: " + after) != std::string::npos;
        })) << "the guest did not go on";
        guest_writes("quelk_job_done", "0\n0\n");
    });
    expect_finished(r, 0);
    // No guest line between the pause and the resume.
    std::string vbox_log = s->slot_file("VBox.log");
    double paused = log_time_of(vbox_log, "from 'SUSPENDING' to 'SUSPENDED'");
    double resumed = log_time_of(vbox_log, "from 'SUSPENDED' to 'RESUMING'");
    ASSERT_GT(paused, 0) << vbox_log;
    ASSERT_GT(resumed, paused + 3);
    std::istringstream in(vbox_log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Guest Log: ticker") == std::string::npos) continue;
        double t = log_seconds(line);
        EXPECT_FALSE(t > paused && t < resumed) << "the paused guest ran: " << line;
    }
    EXPECT_THAT(s->log(), HasSubstr("(old = 'running', new = 'paused')"));
    EXPECT_THAT(s->log(), HasSubstr("(old = 'paused', new = 'running')"));
    expect_removed();
}

// The machine stops under the job: by the guest's own doing, or as the host kills
// its VM process; each outcome on a real machine.
struct STOP_CASE {
    const char* name;
    const char* guest;
    std::string job_extra;
    bool kill_vm_process;
    const char* state_seen;
    int status;
    const char* log_line;
};

class RealVmStops : public REAL_VM, public ::testing::WithParamInterface<STOP_CASE> {};

TEST_P(RealVmStops, EndTheJobAndRemoveTheMachine) {
    const STOP_CASE& c = GetParam();
    use_guest(c.guest, job_xml(COMPLETION + c.job_extra));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest(std::string(c.guest) + ": tick 2")) << sc.log();
        if (!c.kill_vm_process) return;
        std::vector<int> vms = vm_processes();
        ASSERT_EQ(vms.size(), 1u);
        kill(vms[0], SIGKILL);
    });
    expect_finished(r, c.status);
    std::string log = s->log();
    EXPECT_THAT(log, HasSubstr(std::string("new = '") + c.state_seen + "')"));
    EXPECT_EQ(s->count_log_lines(c.log_line), 1) << log;
    expect_removed();
}

INSTANTIATE_TEST_SUITE_P(
    Real, RealVmStops,
    ::testing::Values(STOP_CASE{"guest_powers_off", "poweroff", "", false, "poweroff", 0,
                                "Virtual machine exited."},
                      STOP_CASE{"guest_powers_off_before_its_duration", "poweroff",
                                "<job_duration>3600</job_duration>\n", false, "poweroff", 194,
                                "VM Premature Shutdown Detected."},
                      // The VM process left in a guru meditation lives on until it is powered off.
                      STOP_CASE{"guest_triple_faults", "crash", "", false, "gurumeditation", 194,
                                "VM Premature Shutdown Detected."},
                      STOP_CASE{"vm_process_killed", "ticker", "", true, "aborted", 194,
                                "VM Premature Shutdown Detected."}),
    [](const auto& info) { return std::string(info.param.name); });

// The service killed under a running machine: the VM process sees it gone, powers
// the machine off and exits, and the next service shows "poweroff", as if the guest
// had ended. It is the host's doing: a temporary exit that keeps machine and disk.
TEST_F(RealVmStates, ServiceKilledUnderTheMachineIsATemporaryExit) {
    use_guest("ticker", job_xml(COMPLETION));
    RUN_RESULT r = run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
        std::vector<PROCESS> services = processes("VBoxSVC");
        ASSERT_EQ(services.size(), 1u);
        kill(services[0].pid, SIGKILL);
        // The VM process's own account (its log goes with the machine when the job
        // removes it; the slot's copy keeps it then).
        EXPECT_TRUE(SCENARIO::wait_until([&] {
            return (machine_log() + s->slot_file("VBox.log")).find(SERVICE_GONE) !=
                   std::string::npos;
        })) << "the VM process did not see the service go";
    });
    expect_temporary(r, 86400);
    EXPECT_EQ(s->count_log_lines("Virtual machine exited."), 0);
    expect_kept("poweroff");
}

}  // namespace
}  // namespace realvm
