// The start-up sequence against the controller double: its order, checks,
// names, restored counters and both failure tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "driver/driver.h"
#include "driver/driver_test_doubles_test_util.h"
#include "support/md5.h"
#include "support/stderr_capture_test_util.h"

namespace {

using CALLS = std::vector<std::string>;

// A root element without any setting, so every option keeps its default.
const char* const MINIMAL_JOB = "<vbox_job>\n</vbox_job>\n";

// One driver on doubles, ready for a start-up that brings the machine online.
struct RIG {
    // The driver is built from the three doubles, so they must be declared before it: members are
    // constructed in the order of their declaration.
    FAKE_VM vm;
    FAKE_RUNTIME rt;
    TEST_CLOCK clock;
    DRIVER d{vm, rt, clock};

    RIG() {
        vm.active = false;
        // The first poll finds the machine active, which lets wait_until_online leave its loop
        // without sleeping. Tests of that wait replace this hook.
        vm.on_poll = [](FAKE_VM& v) { v.active = true; };
        vm.version_banner = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
        // The result name feeds the digest in the machine name, and the slot number the name of
        // the floppy image.
        strcpy(d.aid.result_name, "job_1_0");
        d.aid.slot = 4;
    }

    // The start-up's result, or -1 with the end recorded.
    int start(JOB_END* end = nullptr) {
        // The ends of a job arrive here as a thrown JOB_END, so the driver code after such a call
        // does not run. The value -1 cannot be confused with the results of start_up, which are 0
        // and 197.
        try {
            return d.start_up();
        } catch (const JOB_END& e) {
            if (end) {
                *end = e;
            } else {
                // A test that passes no end expects the start-up to succeed, so the end is
                // reported as a failure with its value and reason.
                ADD_FAILURE() << "start-up ended the job: " << e.value << " " << e.reason;
            }
            return -1;
        }
    }
};

// The slot member is constructed before SetUp runs, so the job file is written with the slot in
// place. Tests that need other settings overwrite that file.
class Startup : public ::testing::Test {
  protected:
    TEMP_SLOT slot;
    void SetUp() override { TEMP_SLOT::write("vbox_job.xml", MINIMAL_JOB); }
};

// Compares the complete call list, so an added, missing or reordered controller call fails here.
TEST_F(Startup, CleanStartRunsEveryStepInOrder) {
    RIG rig;
    // A value other than zero, to see that it reaches the status report.
    rig.vm.vm_process_id = 321;
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.vm.calls,
              (CALLS{"setup_environment", "check_host_info", "prepare_and_start(false)",
                     "poll_vm_state(false)", "lower_priority", "poll_vm_state(true)"}));
    EXPECT_EQ(rig.rt.calls, CALLS{"report_status(321,0,0,0,0,0)"});
    EXPECT_TRUE(rig.rt.reread_flag);
    // The first checkpoint is written even for a fresh start, with zero counters and ports. The
    // text is compared exactly, including its indentation.
    EXPECT_EQ(TEMP_SLOT::read("vbox_checkpoint.xml"),
              "<vbox_checkpoint>\n    <elapsed_time>0.000000</elapsed_time>\n    "
              "<cpu_time>0.000000</cpu_time>\n"
              "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    EXPECT_TRUE(rig.vm.headless);
    EXPECT_EQ(rig.vm.cpu_count, "1");
    EXPECT_EQ(rig.vm.disk_image_file, "vm_image.vdi");
}

// Each case breaks one check and compares both the end and the controller calls made up to it. The
// three job file cases expect a permanent end with the parser's code, -108 for a missing file and
// -112 for a malformed one; the others are temporary exits of 86400 seconds.
TEST_F(Startup, ChecksBeforeTheMachineIsTouched) {
    struct CASE {
        const char* name;
        std::function<void(RIG&)> setup;
        JOB_END expected;
        CALLS calls;
    };
    // These two lists show how far the start-up came. The configuration and version checks stop it
    // before the host is asked for its details.
    const CALLS env{"setup_environment"};
    const CALLS host{"setup_environment", "check_host_info"};
    std::vector<CASE> cases = {
        {"no hypervisor",
         [](RIG& r) { r.vm.results["setup_environment"] = {-148}; },
         {true, 86400, "Detection of VM Hypervisor failed.", false},
         env},
        {"sandbox with window",
         [](RIG& r) {
             // The check needs both flags; neither of them is refused alone.
             r.d.aid.using_sandbox = true;
             r.d.aid.vbox_window = true;
         },
         {true, 86400, "Incompatible configuration detected.", false},
         env},
        {"4.2.60 contains 4.2.6",
         [](RIG& r) { r.vm.version_banner = "VirtualBox VboxManage Interface (Version: 4.2.60)"; },
         {true, 86400, "Incompatible version of VirtualBox detected; please upgrade.", true},
         env},
        {"4.2.18",
         [](RIG& r) { r.vm.version_banner = "VirtualBox VboxManage Interface (Version: 4.2.18)"; },
         {true, 86400, "Incompatible version of VirtualBox detected; please upgrade.", true},
         env},
        {"host info",
         [](RIG& r) {
             r.vm.host_info_ok = false;
             // This text must come back as the reason, which shows that the driver passes on the
             // controller's message and not one of its own.
             r.vm.host_info_message = "Communication with VM Hypervisor failed.";
         },
         {true, 86400, "Communication with VM Hypervisor failed.", false},
         host},
        {"job file missing",
         [](RIG&) { std::filesystem::remove("vbox_job.xml"); },
         {false, -108, "", false},
         host},
        {"job file truncated",
         [](RIG&) { TEMP_SLOT::write("vbox_job.xml", "<vbox_job>\n<job_duration>5"); },
         {false, -112, "", false},
         host},
        {"job file wrong root",
         [](RIG&) { TEMP_SLOT::write("vbox_job.xml", "<other/>\n"); },
         {false, -112, "", false},
         host},
    };
    for (auto& c : cases) {
        // Some cases delete or damage the job file, so each one begins with a good file.
        TEMP_SLOT::write("vbox_job.xml", MINIMAL_JOB);
        RIG rig;
        c.setup(rig);
        JOB_END end{};
        ASSERT_EQ(rig.start(&end), -1) << c.name;
        EXPECT_EQ(end.temporary, c.expected.temporary) << c.name;
        EXPECT_EQ(end.value, c.expected.value) << c.name;
        EXPECT_EQ(end.reason, c.expected.reason) << c.name;
        EXPECT_EQ(end.notice, c.expected.notice) << c.name;
        EXPECT_EQ(rig.vm.calls, c.calls) << c.name;
        // The checkpoint is written late in the start-up, so a refused start must leave no such
        // file behind.
        EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.xml")) << c.name;
    }
}

// The job file is the one the runtime names (a soft-link file's target), not
// whatever the slot's vbox_job.xml holds.
TEST_F(Startup, ReadsTheJobFileTheRuntimeNames) {
    // Both files are valid and differ in os_name, so the parsed name tells which one was read.
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><os_name>Slot</os_name></vbox_job>\n");
    TEMP_SLOT::write("linked_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>\n");
    RIG rig;
    rig.rt.job_file_path = "linked_job.xml";
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.vm.os_name, "Linked");
}

// Each setting is tried alone, on its own driver, because one of them must be enough.
TEST_F(Startup, WindowOrStandaloneTurnsHeadlessOff) {
    RIG window;
    window.d.aid.vbox_window = true;
    ASSERT_EQ(window.start(), 0);
    EXPECT_FALSE(window.vm.headless);

    // The first start left a checkpoint in the slot. Its counters are zero, so this one is still a
    // fresh start.
    RIG standalone;
    standalone.rt.standalone_flag = true;
    ASSERT_EQ(standalone.start(), 0);
    EXPECT_FALSE(standalone.vm.headless);
}

// The three options have to be enabled in the job file, because the floppy, cache disk and ISO
// names are set only then.
TEST_F(Startup, MachineAndFileNames) {
    TEMP_SLOT::write("vbox_job.xml",
                     "<vbox_job><enable_floppyio/><enable_cache_disk/><enable_isocontextualization/"
                     "></vbox_job>");
    RIG client;
    client.d.options.vmimage_index = 3;
    ASSERT_EQ(client.start(), 0);
    // 7 is the length of "job_1_0". The expected digest comes from the same function the driver
    // uses, so this checks the input, the prefix and the cut, not MD5 itself.
    std::string digest = md5_of_block(reinterpret_cast<const unsigned char*>("job_1_0"), 7);
    EXPECT_EQ(client.vm.machine_name, "quelk_" + digest.substr(0, 16));
    // Six characters of prefix plus 16 of the digest.
    EXPECT_EQ(client.vm.machine_name.size(), 22u);
    EXPECT_EQ(client.vm.machine_description, "job_1_0");
    EXPECT_EQ(client.vm.disk_image_file, "vm_image_3.vdi");
    // The 4 is the slot number set by RIG, while the 3 of the disk image comes from the option.
    EXPECT_EQ(client.vm.floppy_image_file, "vm_floppy_4.img");
    EXPECT_EQ(client.vm.cache_disk_file, "vm_cache.vdi");
    EXPECT_EQ(client.vm.iso_image_file, "vm_isocontext.iso");

    RIG standalone;
    standalone.rt.standalone_flag = true;
    // Set on purpose, to show that a standalone run keeps the plain vm_image.vdi.
    standalone.d.options.vmimage_index = 3;
    ASSERT_EQ(standalone.start(), 0);
    EXPECT_EQ(standalone.vm.machine_name, "quelk_standalone");
    EXPECT_EQ(standalone.vm.machine_description, "standalone");
    EXPECT_EQ(standalone.vm.disk_image_file, "vm_image.vdi");
    EXPECT_EQ(standalone.vm.floppy_image_file, "vm_floppy.img");
}

TEST_F(Startup, ProcessorCountAndMemory) {
    struct CASE {
        double ncpus, override_cpus;
        const char* count;
        double job_memory, override_memory, memory;
    };
    // The first row shows that the override decides even when it is the smaller value: 0.5 rounds
    // up to 1 processor although the job may use 4, and 1500.2 becomes 1501 MB in place of 2048.
    // The third rounds the job's own values up, 2.2 to 3 and 1023.4 to 1024. In the last two rows
    // no memory value is above 1, so 0 and 1 stay as they are.
    const CASE cases[] = {
        {4, 0.5, "1", 2048, 1500.2, 1501},
        {1, 0, "1", 2048, 0, 2048},
        {2.2, 0, "3", 1023.4, 0, 1024},
        {1, 2, "2", 0, 0, 0},
        {0, 0, "1", 1, 0, 1},
    };
    for (const CASE& c : cases) {
        char job[128];
        // %g keeps six significant digits, enough for values like 1023.4; a longer test value
        // would be rounded before the driver sees it.
        snprintf(job, sizeof job, "<vbox_job><memory_size_mb>%g</memory_size_mb></vbox_job>",
                 c.job_memory);
        TEMP_SLOT::write("vbox_job.xml", job);
        RIG rig;
        rig.d.aid.ncpus = c.ncpus;
        rig.d.options.ncpus_override = c.override_cpus;
        rig.d.options.memory_override = c.override_memory;
        ASSERT_EQ(rig.start(), 0);
        EXPECT_EQ(rig.vm.cpu_count, c.count) << c.ncpus << " " << c.override_cpus;
        EXPECT_EQ(rig.vm.memory_size_mb, c.memory) << c.job_memory << " " << c.override_memory;
    }
}

// Covers both kinds of restart: with CPU time recorded the machine is restored, and with elapsed
// time alone it starts afresh.
TEST_F(Startup, RestoredCountersAndSnapshotRestore) {
    TEMP_SLOT::write(
        "vbox_checkpoint.xml",
        "<vbox_checkpoint><elapsed_time>500</elapsed_time><cpu_time>120.5</cpu_time>"
        "<webapi_port>8123</webapi_port><remote_desktop_port>9001</remote_desktop_port>"
        "</vbox_checkpoint>");
    // Differs from the port in the checkpoint, so the check below shows which of the two wins.
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><pf_host_port>7777</pf_host_port></vbox_job>");
    RIG rig;
    ASSERT_EQ(rig.start(), 0);
    // Index 2 is the call after setup_environment and check_host_info. Its argument says whether a
    // restore was asked for.
    EXPECT_EQ(rig.vm.calls[2], "prepare_and_start(true)");
    EXPECT_EQ(rig.d.state.elapsed_time, 500);
    // 120.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(rig.d.state.cpu_time, 120.5);
    EXPECT_EQ(rig.d.state.base_cpu_time, 120.5);
    EXPECT_EQ(rig.d.state.checkpoint_cpu_time, 120.5);
    EXPECT_EQ(rig.d.state.checkpoint_elapsed_time, 500);
    EXPECT_EQ(rig.vm.pf_host_port, 8123);
    EXPECT_EQ(rig.vm.remote_desktop_port, 9001);
    // Announced once online.
    EXPECT_EQ(rig.rt.calls, (CALLS{"report_status(0,120.5,120.5,0,0,0)",
                                   "web:http://127.0.0.1:8123", "rdp:127.0.0.1:9001"}));

    // No CPU time recorded: no restore, elapsed time still continues.
    TEMP_SLOT::write("vbox_checkpoint.xml",
                     "<vbox_checkpoint><elapsed_time>500</elapsed_time><cpu_time>0</cpu_time></"
                     "vbox_checkpoint>");
    RIG fresh;
    ASSERT_EQ(fresh.start(), 0);
    // Elapsed time of 500 does not ask for a restore; that decision rests on cpu_time being above
    // zero.
    EXPECT_EQ(fresh.vm.calls[2], "prepare_and_start(false)");
    EXPECT_EQ(fresh.d.state.elapsed_time, 500);
    EXPECT_EQ(fresh.vm.pf_host_port, 0);  // the job's own port is always replaced
}

// Tests both sides of the limit. At 3600.5 of 3600 seconds the job is over; at exactly 3600 it
// still starts, because the comparison is strict.
TEST_F(Startup, JobAlreadyOverReturns197WithoutTouchingTheMachine) {
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><job_duration>3600</job_duration></vbox_job>");
    TEMP_SLOT::write("vbox_checkpoint.xml",
                     "<vbox_checkpoint><elapsed_time>3600.5</elapsed_time></vbox_checkpoint>");
    RIG over;
    EXPECT_EQ(over.start(), 197);
    EXPECT_EQ(over.vm.calls, (CALLS{"setup_environment", "check_host_info"}));
    // No status report either, since the start-up returns before there is a VM process to report.
    EXPECT_TRUE(over.rt.calls.empty());

    TEMP_SLOT::write("vbox_checkpoint.xml",
                     "<vbox_checkpoint><elapsed_time>3600</elapsed_time></vbox_checkpoint>");
    RIG exactly;
    EXPECT_EQ(exactly.start(), 0);
}

// Causes that can pass by themselves end in a temporary exit that keeps the
// machine and its disks, where the table's last row would finish the job and
// delete them.
TEST_F(Startup, TransientStartFailuresKeepTheMachine) {
    // The value does not fit a positive int, hence the cast: result codes travel through the
    // driver as int. It is the general failure code, so the cause has to be found in other
    // evidence.
    const int fail = static_cast<int>(0x80004005u);
    const std::string driver_text =
        "VBoxManage: error: VirtualBox kernel driver not Installed. (VERR_VM_DRIVER_NOT_INSTALLED)";
    // One case supplies the evidence through one or more of four ways: the code, the VM log, the
    // command output in the trace, or the error number from probing the slot.
    struct CASE {
        const char* name;
        int code;
        std::string vm_log, trace;
        // An errno value that the replaced slot probe returns; 0 means that the slot can be
        // written.
        int write_problem;
        // Only the beginning of the reason is compared, so the advice after it can be reworded
        // without touching the test.
        std::string reason_start;
    };
    // The last two cases carry the code of the session lock row. They pass only while
    // handle_start_failure looks for damaged media before it searches the table.
    const CASE cases[] = {
        {"service unreachable", VBOX_SERVICE_UNREACHABLE_CODE, "", "", 0,
         "VirtualBox's service could not be reached"},
        {"call time limit", -182, "", "", 0, "VirtualBox did not answer in time"},
        {"machine inaccessible", static_cast<int>(0x80070005u), "", "", 0,
         "VirtualBox cannot read the job's machine settings"},
        {"driver, VM log", fail,
         "Power up failed (vrc=VERR_VM_DRIVER_NOT_INSTALLED, hrc=NS_ERROR_FAILURE (0X80004005))",
         "", 0, "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig"},
        {"driver, command output", fail, "", driver_text, 0,
         "VirtualBox's kernel driver is not loaded"},
        {"slot full", static_cast<int>(0x80BB0004u), "", "", ENOSPC,
         "No space left on the slot's file system"},
        {"quota", fail, "", "", EDQUOT, "Disk quota exceeded"},
        {"read-only slot", fail, "", "", EROFS, "The slot's file system is mounted read-only"},
        {"slot not writable", fail, "", "", EACCES, "The slot directory cannot be written"},
        // The session lock's code, but a snapshot delete cut short: waiting mends nothing.
        {"media named but gone", VBOX_E_INVALID_OBJECT_STATE_CODE, "",
         "VBoxManage: error: Medium '/slot/m/Snapshots/{5d1c}.vdi' is not accessible. Could not "
         "open the medium '/slot/m/Snapshots/{5d1c}.vdi'. VD: error VERR_FILE_NOT_FOUND",
         0, "VirtualBox cannot open a disk image of the job's machine"},
        {"media no longer fit together", VBOX_E_INVALID_OBJECT_STATE_CODE, "",
         "VBoxManage: error: Parent UUID {1} of the medium '/slot/vm_image.vdi' does not match "
         "UUID {2} of its parent medium stored in the media registry",
         0, "VirtualBox cannot open a disk image of the job's machine"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("vbox_checkpoint.xml");
        RIG rig;
        // Static, so that the probe below can read it without a capture. It is set anew for every
        // case.
        static int problem;
        problem = c.write_problem;
        rig.d.slot_write_problem = [](const char*) { return problem; };
        rig.vm.results["prepare_and_start"] = {c.code};
        rig.vm.vm_log = c.vm_log;
        rig.vm.trace_log = c.trace;
        JOB_END end{};
        ASSERT_EQ(rig.start(&end), -1);
        EXPECT_TRUE(end.temporary);
        EXPECT_EQ(end.value, 86400);
        // rfind with position 0 tests only the start of the string, so a result of 0 means that
        // the reason begins with the expected words.
        EXPECT_EQ(end.reason.rfind(c.reason_start, 0), 0u) << end.reason;
        // The point of the test: neither a removal nor a deregistration may appear among the
        // controller calls, since either would cost the job its machine.
        for (const auto& call : rig.vm.calls) {
            EXPECT_NE(call, "shutdown_and_remove");
            EXPECT_EQ(call.rfind("deregister_vm", 0), std::string::npos) << call;
        }
        // Exactly one settling wait of 5 seconds, the mark of an exit through
        // exit_after_start_failure.
        EXPECT_EQ(rig.clock.sleeps, std::vector<double>{5});
    }
}

// 6.1's VM process ends before any VM log when the kernel driver is missing, and its
// message names no cause: only the host's own evidence makes it the driver's row.
TEST_F(Startup, SixOneWithoutItsDriverIsToldByEvidence) {
    const char* const v61 = "VirtualBox VboxManage Interface (Version: 6.1.36r152435)";
    const char* const v71 = "VirtualBox VboxManage Interface (Version: 7.1.6r167084)";
    // The output of a failed start that names no cause. By itself it fits a missing driver as well
    // as a fault of the job.
    const std::string early =
        "Command: VBoxManage -q startvm \"quelk_x\" --type headless\nExit Code: 1\nOutput:\n"
        "Waiting for VM \"quelk_x\" to power on...\n"
        "VBoxManage: error: The virtual machine 'quelk_x' has terminated unexpectedly during "
        "startup with exit code 1 (0x1)";
    const std::string details =
        "\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
        "MachineWrap, interface IMachine\n";
    // Goes between the two pieces above, because it continues the error sentence before the
    // details line begins.
    const std::string hardened =
        ".  More details may be available in '/slot/quelk_x/Logs/VBoxHardening.log'";
    // The fields vary the three kinds of evidence: the version in the banner, the words of the
    // last command, and the presence of the driver device.
    struct CASE {
        const char* name;
        const char* banner;
        std::string trace;
        bool device;
        const char* reason_start;  // nullptr: the job's own failure, finished
    };
    // Neighbouring cases differ in few points, so each shows what one piece of evidence decides.
    // The first and third share banner and trace and differ in the device; the first and fourth
    // differ only in the version.
    const CASE cases[] = {
        {"6.1, no device", v61, early + details, false,
         "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig"},
        {"6.1 hardened, device there", v61, early + hardened + details, true,
         "VirtualBox's VM process ended in its start-up checks (its VBoxHardening.log"},
        {"6.1, device there", v61, early + details, true, nullptr},
        // 7.x runs driverless too, and names a missing driver in its VM log.
        {"7.1, no device", v71, early + details, false, nullptr},
        // An earlier command's words are not this start's.
        {"6.1, no device, other failure", v61,
         early + details +
             "Command: VBoxManage -q startvm \"quelk_x\"\nExit Code: 1\nOutput:\nVBoxManage: "
             "error: Could not open the medium '/slot/vm_image.vdi'.\n",
         false, nullptr},
    };
    const int fail = static_cast<int>(0x80004005u);
    std::string present = std::filesystem::absolute("driver_device").string();
    // Creates an empty file and closes it at the end of the statement. It plays the part of a
    // driver device that exists.
    std::ofstream(present) << "";
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that finishes the job writes a checkpoint, so it is removed before the next one
        // starts.
        std::filesystem::remove("vbox_checkpoint.xml");
        RIG rig;
        rig.vm.version_banner = c.banner;
        // The driver looks for the device at this path, so the result does not depend on whether
        // the test host has VirtualBox installed.
        rig.d.vbox_driver_device = c.device ? present.c_str() : "/nonexistent/vboxdrv";
        rig.vm.results["prepare_and_start"] = {fail};
        rig.vm.trace_log = c.trace;
        JOB_END end{};
        ASSERT_EQ(rig.start(&end), -1);
        // A null reason_start stands for a permanent end, so the two must agree.
        EXPECT_EQ(end.temporary, c.reason_start != nullptr);
        if (c.reason_start) {
            EXPECT_EQ(end.reason.rfind(c.reason_start, 0), 0u) << end.reason;
            EXPECT_EQ(std::count(rig.vm.calls.begin(), rig.vm.calls.end(), "shutdown_and_remove"),
                      0);
        } else {
            // The catch-all row finishes with the start's own code and not with a fixed status.
            EXPECT_EQ(end.value, fail);
        }
    }
}

// Runs every row of the table and the catch-all, and checks the side effects along with the end.
// For each case these are the controller calls after the start, the status report, the settling
// wait and the checkpoint.
TEST_F(Startup, StartFailureTable) {
    const int lock = VBOX_E_INVALID_OBJECT_STATE_CODE;
    const int rpc = VBOX_RPC_SERVER_UNAVAILABLE_CODE;
    const int fail = static_cast<int>(0x80004005u);
    const int file_error = static_cast<int>(0x80BB0004u);
    struct CASE {
        const char* name;
        int code;
        const char* log;
        // Nonzero in one case only, where it must lead to a status report before the exit.
        int pid;
        JOB_END expected;
        CALLS after_start;  // controller calls after prepare_and_start
        bool status_report;
        bool slept;
        bool checkpoint_written;
    };
    // The search stops at the first log test that succeeds, so the length of the list shows which
    // row matched. read_vm_log stands once at the front of each list, because the tail is
    // refreshed a single time before the first test.
    const CALLS log_tests_1{"read_vm_log", "log_shows_vtx_disabled"};
    const CALLS log_tests_2{"read_vm_log", "log_shows_vtx_disabled", "log_shows_vtx_missing"};
    const CALLS log_tests_3{"read_vm_log", "log_shows_vtx_disabled", "log_shows_vtx_missing",
                            "log_shows_vtx_in_use"};
    const CALLS log_tests_4{"read_vm_log", "log_shows_vtx_disabled", "log_shows_vtx_missing",
                            "log_shows_vtx_in_use", "log_shows_host_out_of_memory"};
    // Takes its first list by value, so the shared lists above stay unchanged.
    auto plus = [](CALLS a, CALLS b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The service crash case puts VERR_NO_MEMORY in the log and still expects no log call at all:
    // its code matches before any log test is reached. In the last case all four tests fail and no
    // transient cause is found, so the job finishes with its own code, after the machine is
    // removed and the logs are dumped.
    const CASE cases[] = {
        {"clean-up",
         -1000,
         "",
         0,
         {true, 86400, "VM environment needed to be cleaned up.", false},
         {},
         false,
         true,
         false},
        {"clean-up with pid",
         -1000,
         "",
         77,
         {true, 86400, "VM environment needed to be cleaned up.", false},
         {},
         true,
         true,
         false},
        {"already running",
         -149,
         "",
         0,
         {true, 86400, "VM environment needed to be cleaned up.", false},
         {},
         false,
         true,
         false},
        {"invalid parameter",
         -178,
         "",
         0,
         {true, 86400, "Please upgrade QUELK to the latest version.", false},
         {},
         false,
         true,
         false},
        {"service crashed at the restore again",
         rpc,
         "VERR_NO_MEMORY",
         0,
         {false, -148, "", false},
         {},
         false,
         false,
         true},
        {"session lock",
         lock,
         "",
         0,
         {true, 86400, "VM environment needed to be cleaned up.", false},
         {},
         false,
         true,
         false},
        {"vt-x disabled",
         fail,
         "VERR_VMX_MSR_LOCKED_OR_DISABLED",
         0,
         {false, -148, "", false},
         plus(log_tests_1, {"shutdown_and_remove"}),
         false,
         false,
         true},
        {"vt-x missing",
         fail,
         "VERR_VMX_NO_VMX",
         0,
         {false, fail, "", false},
         plus(log_tests_2, {"shutdown_and_remove"}),
         false,
         false,
         true},
        {"vt-x in use",
         fail,
         "VERR_VMX_IN_VMX_ROOT_MODE",
         0,
         {true, 86400, "Forign VM Hypervisor locked hardware acceleration features.", false},
         log_tests_3,
         false,
         true,
         false},
        {"host memory",
         fail,
         "VERR_NO_MEMORY",
         0,
         {true, 86400, "VM Hypervisor was unable to allocate enough memory to start VM.", false},
         log_tests_4,
         false,
         true,
         false},
        {"anything else",
         file_error,
         "",
         0,
         {false, file_error, "", false},
         plus(log_tests_4, {"shutdown_and_remove", "dump_logs(true)"}),
         false,
         false,
         true},
    };
    for (const CASE& c : cases) {
        // Needed for the last check of the loop, which would otherwise see the file of an earlier
        // case.
        std::filesystem::remove("vbox_checkpoint.xml");
        // The service crash row as it ends the job: at the second crash in a row.
        TEMP_SLOT::write(RESTORE_CRASH_FILE, "");
        RIG rig;
        rig.vm.results["prepare_and_start"] = {c.code};
        rig.vm.vm_log = c.log;
        // With an empty tail the log tests can succeed only if the handler refreshes it from
        // vm_log first.
        rig.vm.vm_log_tail = "";  // nothing polled while the machine was active
        rig.vm.vm_process_id = c.pid;
        JOB_END end{};
        ASSERT_EQ(rig.start(&end), -1) << c.name;
        EXPECT_EQ(end.temporary, c.expected.temporary) << c.name;
        EXPECT_EQ(end.value, c.expected.value) << c.name;
        EXPECT_EQ(end.reason, c.expected.reason) << c.name;
        EXPECT_FALSE(end.notice) << c.name;
        CALLS expected = plus({"setup_environment", "check_host_info", "prepare_and_start(false)"},
                              c.after_start);
        EXPECT_EQ(rig.vm.calls, expected) << c.name;
        // The only runtime call that gets recorded on these paths is the status report, so an
        // empty list means there was none.
        EXPECT_EQ(!rig.rt.calls.empty(), c.status_report) << c.name;
        EXPECT_EQ(rig.clock.sleeps == std::vector<double>{5}, c.slept) << c.name;
        // The rows that finish the job save the counters; the temporary ones leave no checkpoint.
        EXPECT_EQ(TEMP_SLOT::exists("vbox_checkpoint.xml"), c.checkpoint_written) << c.name;
    }
}

TEST_F(Startup, MachineThatNeverComesOnlineIsATemporaryExit) {
    RIG rig;
    // Without the hook no poll changes the machine: it stays inactive and does not count as
    // stopped either, so the wait runs to its deadline.
    rig.vm.on_poll = nullptr;
    JOB_END end{};
    ASSERT_EQ(rig.start(&end), -1);
    EXPECT_TRUE(end.temporary);
    EXPECT_EQ(end.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
    // The loop polls hundreds of times, so only the last six calls are compared: the final poll of
    // the loop and what follows the deadline.
    CALLS tail(rig.vm.calls.end() - 6, rig.vm.calls.end());
    EXPECT_EQ(tail, (CALLS{"poll_vm_state(false)", "lower_priority", "poll_vm_state(true)",
                           "normal_priority", "poweroff_vm", "dump_logs(true)"}));
    // One poll and a one-second sleep per try for 300 s.
    EXPECT_GE(rig.clock.sleeps.size(), 300u);
    // The loop still runs when the time equals the deadline, which makes 301 sleeps with exact
    // steps. The bounds leave one to either side.
    EXPECT_LE(rig.clock.sleeps.size(), 302u);
}

TEST_F(Startup, OnlineWaitSkipsRestoringAndGoesOnWhenTheMachineStopsBetweenPolls) {
    RIG rig;
    int polls = 0;
    // Poll 1 finds the machine inactive and poll 2 finds it restoring, and each is followed by a
    // sleep. Poll 3 finds it online and ends the loop. Poll 4, the one after the loop, finds it
    // inactive again.
    rig.vm.on_poll = [&polls](FAKE_VM& v) {
        ++polls;
        v.active = polls >= 2 && polls <= 3;
        v.restoring = polls == 2;
    };
    // The start-up succeeds although the last poll saw no active machine, because the deadline has
    // not been reached.
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(rig.clock.sleeps, (std::vector<double>{1, 1}));
    EXPECT_FALSE(rig.vm.active);
}

TEST_F(Startup, OnlineWaitEndsAtOnceWhenTheMachineStoppedAfterItsStart) {
    // A dead process id: a child of ours, collected.
    pid_t dead = fork();
    // _exit skips the exit handlers and stream buffers the child inherited from the test program.
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is collected, an ended child still occupies its process id and would look alive to
    // a check by id.
    waitpid(dead, nullptr, 0);
    struct CASE {
        const char* name;
        std::vector<std::string> states;  // one per poll, the last one stays
        bool process_gone;
    } cases[] = {
        {"powered off", {"restoring", "poweroff"}, false},
        {"aborted", {"aborted"}, false},
        {"aborted with a saved state", {"restoring", "aborted-saved"}, false},
        {"saved", {"saved"}, false},
        {"guru meditation", {"gurumeditation"}, false},
        {"VM process gone, state not yet updated", {"restoring", "restoring"}, true},
    };
    for (const CASE& c : cases) {
        RIG rig;
        size_t polls = 0;
        rig.vm.on_poll = [&](FAKE_VM& v) {
            // Once the list is used up, its last state repeats for all later polls.
            const std::string& state = c.states[std::min(polls, c.states.size() - 1)];
            ++polls;
            v.vm_state = state;
            // In the case of the vanished process the machine turns inactive at the second poll
            // while its state text still says "restoring".
            v.active = state == "restoring" && !(c.process_gone && polls >= 2);
            v.restoring = v.active;
            v.in_error_state = state.starts_with("aborted") || state == "gurumeditation";
            // The dead id appears only now, so in this case it is the one sign that the machine
            // has stopped.
            if (c.process_gone && polls >= 2) {
                v.start_confirmed = true;
                v.vm_process_id = dead;
            }
        };
        ASSERT_EQ(rig.start(), 0) << c.name;
        // A wait that ran to its deadline would sleep about 300 times. Here "restoring" followed
        // by "poweroff" needs a single sleep.
        EXPECT_LE(rig.clock.sleeps.size(), c.states.size()) << c.name;
        // A machine that stopped by itself must not be taken for one that timed out, which would
        // be powered off.
        EXPECT_EQ(std::count(rig.vm.calls.begin(), rig.vm.calls.end(), "poweroff_vm"), 0) << c.name;
    }
}

// Each listed name stands for one outcome: input.txt is copied, kept.txt and linked.txt are
// already in the directory, missing.txt has no source, and ../escape.txt is refused while the job
// is parsed.
TEST_F(Startup, SharedDirectoryAndCopies) {
    TEMP_SLOT::write(
        "vbox_job.xml",
        "<vbox_job><enable_shared_directory/><copy_to_shared>input.txt</copy_to_shared>"
        "<copy_to_shared>kept.txt</copy_to_shared><copy_to_shared>linked.txt</copy_to_shared>"
        "<copy_to_shared>missing.txt</copy_to_shared><copy_to_shared>../escape.txt</copy_to_shared>"
        "<completion_trigger_file>..</completion_trigger_file>"
        "<trickle_trigger_file>a/b</trickle_trigger_file><trickle_trigger_file>ok</"
        "trickle_trigger_file>"
        "</vbox_job>");
    TEMP_SLOT::write("input.txt", "data");
    TEMP_SLOT::write("kept.txt", "new");
    TEMP_SLOT::write("linked.txt", "slot file");
    TEMP_SLOT::write("escape.txt", "x");
    // This also creates the directory beforehand, as on a restart, so the start-up has to accept
    // an existing one.
    TEMP_SLOT::write("shared/kept.txt", "guest's own");
    std::filesystem::create_symlink("../target.txt",
                                    "shared/linked.txt");  // dangling, placed by the guest
    RIG rig;
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(TEMP_SLOT::read("shared/input.txt"), "data");
    EXPECT_EQ(TEMP_SLOT::read("shared/kept.txt"), "guest's own");
    // The link points from the shared directory to this name in the slot. Had the copy followed
    // it, the file would now exist.
    EXPECT_FALSE(TEMP_SLOT::exists("target.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink("shared/linked.txt"));
    // A source that is missing costs only a log line; no empty file may be left in its place.
    EXPECT_FALSE(TEMP_SLOT::exists("shared/missing.txt"));
    // missing.txt stays in the list although its copy failed. Only the refused name is taken out.
    EXPECT_EQ(rig.vm.copy_to_shared,
              (std::vector<std::string>{"input.txt", "kept.txt", "linked.txt", "missing.txt"}));
    // A refused single name becomes empty, while a refused list entry such as "a/b" is removed and
    // its neighbour "ok" stays.
    EXPECT_EQ(rig.vm.completion_trigger_file, "");
    EXPECT_EQ(rig.vm.trickle_trigger_files, std::vector<std::string>{"ok"});
}

TEST_F(Startup, SharedDirectoryThatIsAFileIsLoggedAndStartUpGoesOn) {
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><enable_shared_directory/></vbox_job>");
    // Takes the name of the directory, so it can be neither created nor used. The job lists no
    // files to copy, which leaves only the log message.
    TEMP_SLOT::write("shared", "not a directory");
    RIG rig;
    EXPECT_EQ(rig.start(), 0);
}

// Three starts in the same slot: the init data file passed on unchanged, the line format that the
// job can ask for, and an init data file that cannot be read.
TEST_F(Startup, FloppyGetsInitDataOrTheKelbLines) {
    TEMP_SLOT::write("init_data.xml", "<app_init_data>\n</app_init_data>\n");
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><enable_floppyio/></vbox_job>");
    RIG xml;
    ASSERT_EQ(xml.start(), 0);
    EXPECT_EQ(xml.vm.floppy_data, "<app_init_data>\n</app_init_data>\n");

    TEMP_SLOT::write("vbox_job.xml",
                     "<vbox_job><enable_floppyio/><enable_kelb_dataformat/></vbox_job>");
    RIG kelb;
    strcpy(kelb.d.aid.user_name, "ann");
    strcpy(kelb.d.aid.authenticator, "k3y-s3cret");
    kelb.d.aid.userid = 12;
    kelb.d.aid.hostid = 34;
    kelb.d.aid.user_total_credit = 1234.5;
    // 0.1 has no exact binary form. The expected 0.10000000000000001 shows 17 significant digits,
    // enough to read back the same double, while 1234.5 prints short because it is exact.
    kelb.d.aid.host_total_credit = 0.1;
    capture_stderr();
    // The result is kept and checked after the capture has ended: a failing ASSERT_EQ returns from
    // the test at once and would leave stderr captured.
    int started = kelb.start();
    std::string log = captured_stderr();
    ASSERT_EQ(started, 0);
    EXPECT_EQ(
        kelb.vm.floppy_data,
        "QUELK_USERNAME=ann\nQUELK_AUTHENTICATOR=k3y-s3cret\nQUELK_USERID=12\nQUELK_HOSTID=34\n"
        "QUELK_USER_TOTAL_CREDIT=1234.5\nQUELK_HOST_TOTAL_CREDIT=0.10000000000000001\n");
    // The guest gets the authenticator; the log never does.
    EXPECT_NE(log.find("Reporting VM Process ID to QUELK."), std::string::npos);
    // Means something only together with the check before it, which proves that the log was
    // captured; an empty string would pass this one as well.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);

    std::filesystem::remove("init_data.xml");
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><enable_floppyio/></vbox_job>");
    RIG unreadable;
    // Old content, so that the empty result shows the data was replaced and not just left unset.
    unreadable.vm.floppy_data = "previous";
    ASSERT_EQ(unreadable.start(), 0);
    EXPECT_EQ(unreadable.vm.floppy_data, "");
}

TEST_F(Startup, WebApplicationNotAnnouncedWithGraphicsApp) {
    TEMP_SLOT::write("vbox_checkpoint.xml",
                     "<vbox_checkpoint><webapi_port>8123</webapi_port></vbox_checkpoint>");
    // An empty file is enough, since its presence is what counts.
    TEMP_SLOT::write("graphics_app", "");
    RIG rig;
    ASSERT_EQ(rig.start(), 0);
    // No web address is announced although the port is known. The remote desktop is absent for
    // another reason: the checkpoint gives it no port.
    EXPECT_EQ(rig.rt.calls, CALLS{"report_status(0,0,0,0,0,0)"});
    // Leaving out the announcement must not lose the port, which is still saved for the next
    // start.
    EXPECT_NE(TEMP_SLOT::read("vbox_checkpoint.xml").find("<webapi_port>8123</webapi_port>"),
              std::string::npos);
}

}  // namespace
