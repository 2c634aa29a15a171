// However the job ends once a start was tried (a failed start, a fault that passes, an
// exit of the loop, a shutdown signal), no VM process of the job runs on after vmtender
// is gone, unless the exit saved the machine on purpose. The stand-in's VM process and
// guest are real processes carrying the scenario's VirtualBox home: none may be left.
#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "e2e_harness.h"

namespace {

const char* const IDLE_GUEST = E2E_IDLE_GUEST;
const char* const SHORT_GUEST = "#!/bin/sh\necho guest: up\nsleep 3\n";

// Processes that run with the scenario's VirtualBox home: VM processes and guests.
int processes_of(const SCENARIO& s) {
    std::string needle = "VBOX_USER_HOME=" + s.home;
    needle.push_back('\0');
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_text_file("/proc/" + name + "/environ").find(needle) != std::string::npos) ++n;
    }
    return n;
}

bool loop_running(SCENARIO& s) { return s.wait_for_log("Checkpoint Interval is now"); }

struct EXIT_PATH {
    const char* name;
    std::string job;  // extra job file lines
    std::string guest;
    std::string faults;      // stand-in rules before the run, one a line
    std::string late_fault;  // a rule added once the loop runs
    const char* action;      // sent to the client once the loop runs, or null
    int signal;              // sent to vmtender once the loop runs, or 0
    const char* kind;        // "finished" or "temporary_exit"
    const char* log_text;    // the job's log shows the path taken
};

class NoVmLeft : public ::testing::TestWithParam<EXIT_PATH> {};

TEST_P(NoVmLeft, WhenVmtenderEnds) {
    const EXIT_PATH& c = GetParam();
    SCENARIO s(std::string("no_vm_left_") + c.name);
    s.write_job(e2e_job_xml(c.job));
    s.write_guest(c.guest);
    if (c.job.find("minimum_checkpoint_interval") != std::string::npos) {
        // A disk image dated 0 fixes the first checkpoint's offset: srand(0) draws 18 s.
        s.write_slot_file("vm_image.vdi", c.guest);
        struct utimbuf epoch = {0, 0};
        ASSERT_EQ(utime((s.slot + "/vm_image.vdi").c_str(), &epoch), 0);
    }
    if (!c.faults.empty()) s.fault(c.faults);
    bool steered = !c.late_fault.empty() || c.action || c.signal;
    RUN_RESULT r = s.run({"--checkpoint-period", "1"}, [&c, steered](SCENARIO& sc) {
        if (!steered) return;
        ASSERT_TRUE(loop_running(sc)) << sc.log();
        if (!c.late_fault.empty()) sc.fault(c.late_fault);
        if (c.action) sc.send(c.action);
        if (c.signal) kill(sc.job_pid(), c.signal);
    });
    EXPECT_EQ(r.outcome().get("kind"), c.kind) << r.outcome().get("message") << "\n" << s.log();
    EXPECT_NE(s.log().find(c.log_text), std::string::npos) << s.log();
    // The stand-in's VM process goes within moments of its machine's end.
    EXPECT_TRUE(SCENARIO::wait_until([&s] { return processes_of(s) == 0; }, 20))
        << processes_of(s) << " processes of the job run on\n"
        << s.log();
    s.stop_leftover_vms();
}

const char* const MIN_INTERVAL = "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n";

INSTANTIATE_TEST_SUITE_P(
    Exits, NoVmLeft,
    ::testing::Values(
        // The start-failure table and the faults that pass.
        EXIT_PATH{"start_without_process_id", "", IDLE_GUEST, "no-process-id count=1", "", nullptr,
                  0, "temporary_exit", "named no VM process"},
        EXIT_PATH{"start_vtx_disabled", "", IDLE_GUEST,
                  "powerup-fail count=1 VERR_VMX_MSR_ALL_VMX_DISABLED", "", nullptr, 0, "finished",
                  "ERR_CPU_VM_EXTENSIONS_DISABLED"},
        EXIT_PATH{"start_vtx_missing", "", IDLE_GUEST, "powerup-fail count=1 VERR_VMX_NO_VMX", "",
                  nullptr, 0, "finished", "improperly configured virtual machine"},
        EXIT_PATH{"start_vtx_in_use", "", IDLE_GUEST,
                  "powerup-fail count=1 VERR_VMX_IN_VMX_ROOT_MODE", "", nullptr, 0,
                  "temporary_exit", "another hypervisor has locked"},
        EXIT_PATH{"start_host_memory", "", IDLE_GUEST, "powerup-fail count=1 VERR_NO_MEMORY", "",
                  nullptr, 0, "temporary_exit", "failed to allocate enough memory to start"},
        EXIT_PATH{"start_no_driver", "", IDLE_GUEST,
                  "powerup-fail count=1 VERR_VM_DRIVER_NOT_INSTALLED", "", nullptr, 0,
                  "temporary_exit", "kernel driver (vboxdrv) is not loaded"},
        EXIT_PATH{"start_session_lock", "", IDLE_GUEST, "error startvm VBOX_E_INVALID_OBJECT_STATE",
                  "", nullptr, 0, "temporary_exit", "VM session lock error encountered"},
        EXIT_PATH{"start_other_failure", "", IDLE_GUEST, "error startvm count=1 0x80004005", "",
                  nullptr, 0, "finished", "VM failed to start."},
        // The loop's exits.
        EXIT_PATH{"poll_fails", "", IDLE_GUEST, "", "error showvminfo count=1 0x80004005", nullptr,
                  0, "temporary_exit", "lost communication with VirtualBox"},
        EXIT_PATH{"quit", "", IDLE_GUEST, "", "", "quit", 0, "temporary_exit",
                  "Successfully stopped VM."},
        EXIT_PATH{"quit_with_savestate", "<enable_vm_savestate_usage/>\n", IDLE_GUEST, "", "",
                  "quit", 0, "temporary_exit", "Stopping VM."},
        EXIT_PATH{"abort", "", IDLE_GUEST, "", "", "abort", 0, "finished",
                  "Removing VM from VirtualBox."},
        EXIT_PATH{"completion_file", "<completion_trigger_file>done</completion_trigger_file>\n",
                  "#!/bin/sh\nsleep 3\nprintf '0\\n' > done\nwhile :; do sleep 1; done\n", "", "",
                  nullptr, 0, "finished", "VM Completion File Detected."},
        EXIT_PATH{"temporary_exit_file",
                  "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
                  "#!/bin/sh\nsleep 3\nprintf '60\\n' > later\nwhile :; do sleep 1; done\n", "", "",
                  nullptr, 0, "temporary_exit", "VM Temporary Exit File Detected."},
        EXIT_PATH{"guest_powers_off", "", SHORT_GUEST, "", "", nullptr, 0, "finished",
                  "Virtual machine exited."},
        EXIT_PATH{"stopped_early", "<job_duration>3600</job_duration>\n", SHORT_GUEST, "", "",
                  nullptr, 0, "finished", "VM Premature Shutdown Detected."},
        EXIT_PATH{"host_out_of_memory", "", SHORT_GUEST, "vmlog count=1 PGM: VERR_NO_MEMORY", "",
                  nullptr, 0, "temporary_exit", "failed to allocate enough memory to continue"},
        EXIT_PATH{"guest_out_of_memory", "",
                  "#!/bin/sh\nsleep 3\necho EXIT_OUT_OF_MEMORY\nwhile :; do sleep 1; done\n", "",
                  "", nullptr, 0, "finished", "not enough memory to finish the task"},
        EXIT_PATH{"checkpoint_fails", MIN_INTERVAL, IDLE_GUEST, "",
                  "error snapshot:take VBOX_E_INVALID_VM_STATE", nullptr, 0, "temporary_exit",
                  "Checkpoint maintenance failed"},
        EXIT_PATH{"pause_fails", "", IDLE_GUEST, "",
                  "error controlvm:pause VBOX_E_INVALID_OBJECT_STATE", "suspend", 0,
                  "temporary_exit", "VM task failed to pause"},
        EXIT_PATH{"job_duration_reached", "<job_duration>4</job_duration>\n", IDLE_GUEST, "", "",
                  nullptr, 0, "finished", "Removing VM from VirtualBox."},
        EXIT_PATH{"guru_meditation", "", IDLE_GUEST, "guru-meditation count=1 3", "", nullptr, 0,
                  "finished", "VM Premature Shutdown Detected."},
        EXIT_PATH{"service_gone", "", IDLE_GUEST, "service-gone count=1 3", "", nullptr, 0,
                  "temporary_exit", "VirtualBox's service was restarted while the VM ran"},
        // Shutdown signals.
        EXIT_PATH{"sigterm_with_savestate", "<enable_vm_savestate_usage/>\n", IDLE_GUEST, "", "",
                  nullptr, SIGTERM, "temporary_exit", "SIGTERM received"},
        EXIT_PATH{"sigint", "", IDLE_GUEST, "", "", nullptr, SIGINT, "temporary_exit",
                  "SIGINT received"},
        EXIT_PATH{"sighup", "", IDLE_GUEST, "", "", nullptr, SIGHUP, "temporary_exit",
                  "SIGHUP received"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
