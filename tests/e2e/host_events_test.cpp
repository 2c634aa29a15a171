// What volunteers' hosts do to a running job, with real processes: a
// shutdown signal, a second copy in the same slot, a slot that cannot be
// written, VirtualBox's kernel driver missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "e2e_harness.h"

namespace {

std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

const char* const IDLE_GUEST = "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

bool loop_running(SCENARIO& s) { return s.wait_for_log("Checkpoint Interval is now"); }

void expect_temporary(const RUN_RESULT& r, int delay, const std::string& reason) {
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "temporary_exit");
    EXPECT_EQ(o.get("delay"), std::to_string(delay));
    EXPECT_EQ(o.get("message"), reason);
}

struct SIGNAL_CASE {
    const char* name;
    int sig;
    bool savestate;
};

class Shutdown : public ::testing::TestWithParam<SIGNAL_CASE> {};

// The signal a shutting-down host sends is a quit request: the same steps,
// the same exit, one line naming it.
TEST_P(Shutdown, SignalIsAQuitRequest) {
    const SIGNAL_CASE& c = GetParam();
    SCENARIO s(std::string("shutdown_") + c.name);
    s.write_job(job_xml(c.savestate ? "<enable_vm_savestate_usage/>\n" : ""));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({}, [&c](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        ASSERT_GT(sc.job_pid(), 0);
        kill(sc.job_pid(), c.sig);
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_log_lines(std::string(c.name) + " received"), 1) << s.log();
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), c.savestate ? 1 : 0);
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), c.savestate ? 0 : 1);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Host, Shutdown,
                         ::testing::Values(SIGNAL_CASE{"SIGTERM", SIGTERM, true},
                                           SIGNAL_CASE{"SIGINT", SIGINT, false},
                                           SIGNAL_CASE{"SIGHUP", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// VBoxManage calls of this scenario still running: processes with its
// VirtualBox home whose arguments hold every word.
int running_calls(const SCENARIO& s, const std::vector<std::string>& words) {
    std::string home = "VBOX_USER_HOME=" + s.home;
    home.push_back('\0');
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string dir = entry.path().string();
        if (read_text_file(dir + "/environ").find(home) == std::string::npos) continue;
        std::string args = read_text_file(dir + "/cmdline");
        bool all = args.find("VBoxManage") != std::string::npos;
        for (const std::string& w : words)
            all = all && args.find('\0' + w + '\0') != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// A second signal of the same kind while the quit steps run ends the process
// at once; the machine stays registered for the next run. The VBoxManage call
// it interrupts runs in a group of its own and gets the signal too: left
// alone, it would hang on with nobody to stop it at its time limit.
TEST(Shutdown, SecondSignalEndsAtOnce) {
    SCENARIO s("shutdown_twice");
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    s.fault("hang snapshot:take");
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        int pid = sc.job_pid();
        ASSERT_GT(pid, 0);
        kill(pid, SIGTERM);
        ASSERT_TRUE(sc.wait_for_invocations({"snapshot", "take"}));
        kill(pid, SIGTERM);
    });
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("signal"), std::to_string(SIGTERM));
    EXPECT_NE(s.log().find("SIGTERM received again: exiting at once"), std::string::npos)
        << s.log();
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 0);
    EXPECT_TRUE(SCENARIO::wait_until([&s] {
        return running_calls(s, {"snapshot", "take"}) == 0;
    })) << "the interrupted snapshot take is still running";
    s.stop_leftover_vms();
}

// A signal to vmtender's whole process group (a terminal's Ctrl-C, a host
// that signals the group) while the quit takes its snapshot: the VBoxManage
// call is in a group of its own, so the snapshot is taken once, whole, and
// the quit saves the machine as asked.
TEST(Shutdown, GroupSignalLeavesTheQuitsSnapshotToFinish) {
    SCENARIO s("shutdown_group");
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    s.fault("delay snapshot:take 3");
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        int pid = sc.job_pid();
        ASSERT_GT(pid, 0);
        sc.send("quit");
        ASSERT_TRUE(sc.wait_for_invocations({"snapshot", "take"}));
        // The client made vmtender the leader of its own group.
        ASSERT_EQ(getpgid(pid), pid);
        kill(-pid, SIGTERM);
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_invocations({"snapshot", "take"}), 1) << s.invocations();
    EXPECT_EQ(s.count_log_lines("Checkpoint completed."), 1) << s.log();
    EXPECT_EQ(s.count_invocations({"controlvm", "savestate"}), 1);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
}

// A SIGTERM while the machine is being made stops the creation at its next step: no
// start, the quit's temporary exit at once, and the half-built machine left for the next
// run, which completes it.
TEST(Shutdown, SignalDuringCreationStopsAtTheNextStep) {
    SCENARIO s("shutdown_in_creation");
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    // Each configuration step takes a moment, as on a busy host.
    s.fault("delay modifyvm 0.3");
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_invocations({"createvm"}));
        kill(sc.job_pid(), SIGTERM);
    });
    expect_temporary(r, 86400, "");
    EXPECT_EQ(s.count_log_lines("SIGTERM received"), 1) << s.log();
    EXPECT_NE(s.log().find("stopped for a shutdown"), std::string::npos) << s.log();
    EXPECT_EQ(s.count_invocations({"startvm"}), 0);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_LT(s.count_invocations({"modifyvm"}), 5);
    // The next run repairs what is half built and runs the job.
    std::string before = s.log();
    RUN_RESULT again = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
        sc.send("quit");
    });
    expect_temporary(again, 86400, "");
    EXPECT_NE(s.log().find("is incomplete", before.size()), std::string::npos) << s.log();
    EXPECT_EQ(s.count_invocations({"startvm"}), 1);
    s.stop_leftover_vms();
}

// A second vmtender started by hand in a slot whose job runs: it waits, and
// although the first job finishes during the wait, it runs nothing there.
TEST(SecondCopy, WaitsAndExitsWithoutTouchingTheSlotsJob) {
    SCENARIO s("second_copy");
    s.write_job(job_xml("<completion_trigger_file>done</completion_trigger_file>\n"));
    // The guest completes once the test says so.
    s.write_guest(
        "#!/bin/sh\necho guest: up\nwhile [ ! -e go ]; do sleep 0.2; done\n"
        "printf '0\\n0\\n' > done\nsleep 600\n");
    std::string second_log = s.root + "/second.txt";
    pid_t second = -1;
    RUN_RESULT r = s.run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        second = fork();
        if (second == 0) {
            if (chdir(sc.slot.c_str()) != 0) _exit(126);
            int fd = open(second_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            std::string path = std::string(VMT_STANDIN_BIN) + ":/usr/bin:/bin";
            setenv("PATH", path.c_str(), 1);
            setenv("VBOX_USER_HOME", sc.home.c_str(), 1);
            std::string exe = std::string(VMT_BIN) + "/vmtender";
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(SCENARIO::wait_until([&] {
            return read_text_file(second_log).find("Can't acquire lockfile") != std::string::npos ||
                   read_text_file(sc.slot + "/stderr.txt").find("Can't acquire lockfile") !=
                       std::string::npos;
        }));
        write_text_file(sc.slot + "/shared/go", "");
    });
    ASSERT_GT(second, 0);
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "finished");
    EXPECT_EQ(o.get("status"), "0");
    std::string calls_after_first = s.invocations();
    int status = -1;
    ASSERT_TRUE(
        SCENARIO::wait_until([&] { return waitpid(second, &status, WNOHANG) == second; }, 90));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing after the first job's end: no machine, no VirtualBox call, its
    // finish file kept.
    EXPECT_EQ(s.invocations(), calls_after_first);
    EXPECT_EQ(s.invocations().find("quelk_standalone"), std::string::npos);
    EXPECT_FALSE(s.slot_has("quelk_standalone"));
    EXPECT_EQ(s.slot_file("quelk_finish_called").substr(0, 2), "0\n");
    EXPECT_EQ(s.slot_file("quelk_temporary_exit"), "600\nWaiting to acquire lock\n");
}

// Causes that pass by themselves: a temporary exit that says what happened,
// and the machine stays registered with every disk.
struct TRANSIENT_CASE {
    const char* name;
    std::string fault;
    std::string reason_start;
};

class TransientStart : public ::testing::TestWithParam<TRANSIENT_CASE> {};

TEST_P(TransientStart, KeepsTheMachineAndItsDisks) {
    const TRANSIENT_CASE& c = GetParam();
    if (c.fault.find("profile 6.1") != std::string::npos && access("/dev/vboxdrv", F_OK) == 0)
        GTEST_SKIP() << "this host has VirtualBox's kernel driver";
    SCENARIO s(c.name);
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    s.fault(c.fault);
    RUN_RESULT r = s.run({});
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "temporary_exit");
    EXPECT_EQ(o.get("delay"), "86400");
    EXPECT_EQ(o.get("message").rfind(c.reason_start, 0), 0u) << o.get("message");
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"--delete"}), 0);
    EXPECT_TRUE(s.slot_has("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(
    Host, TransientStart,
    ::testing::Values(
        TRANSIENT_CASE{"no_kernel_driver", "powerup-fail VERR_VM_DRIVER_NOT_INSTALLED",
                       "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig"},
        // 6.1 says nothing of the driver; the host's missing /dev/vboxdrv does.
        TRANSIENT_CASE{"no_kernel_driver_61",
                       "profile 6.1\npowerup-fail VERR_VM_DRIVER_NOT_INSTALLED",
                       "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig"},
        TRANSIENT_CASE{"service_unreachable",
                       "error startvm 0x80080005 Failed to create the "
                       "VirtualBox object!",
                       "VirtualBox's service could not be reached"}),
    [](const auto& info) { return std::string(info.param.name); });

// The slot's file system fills up while the machine is being made: the job
// is not finished and nothing of it is deleted.
TEST(FullSlot, StartOnAFullFileSystemKeepsTheJob) {
    SCENARIO s("full_slot");
    ASSERT_EQ(mkdir(s.slot.c_str(), 0755) == 0 || errno == EEXIST, true);
    if (mount("tmpfs", s.slot.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    }
    struct UNMOUNT {
        std::string dir;
        ~UNMOUNT() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{s.slot};
    s.write_job(job_xml(""));
    s.write_guest(IDLE_GUEST);
    s.fault("delay createvm 2");
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_invocations({"createvm"}));
        // Fill what is left.
        int fd = open((sc.slot + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        static char block[65536];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    });
    // The room kept since start-up takes the last writes: the exit arrives whole,
    // with its reason, and the log keeps whole lines.
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "temporary_exit") << o.get("message");
    EXPECT_EQ(o.get("delay"), "86400");
    EXPECT_EQ(o.get("message").rfind("No space left on the slot's file system", 0), 0u)
        << o.get("message");
    std::string log = s.slot_file("stderr.txt");
    EXPECT_EQ(log.empty() ? '\n' : log.back(), '\n')
        << log.substr(log.size() > 200 ? log.size() - 200 : 0);
    EXPECT_FALSE(s.slot_has("quelk_slot_reserve"));
    EXPECT_EQ(s.count_invocations({"--delete"}), 0);
    EXPECT_TRUE(s.slot_has("vm_image.vdi"));
    s.stop_leftover_vms();
}

// What VirtualBox shows after a power cut, played by the stand-in once the job
// had quit with its state saved: the next run takes the same machine up again,
// with nothing unregistered and nothing made anew.
struct CRASH_CASE {
    const char* name;
    const char* damage;
    const char* log_text;  // vmtender's line about the repair, if any
};

class HostCrash : public ::testing::TestWithParam<CRASH_CASE> {};

TEST_P(HostCrash, NextRunGoesOnWithTheSameMachine) {
    const CRASH_CASE& c = GetParam();
    SCENARIO s(std::string("host_crash_") + c.name);
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    auto quit_in_loop = [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        sc.send("quit");
    };
    RUN_RESULT first = s.run({}, quit_in_loop);
    expect_temporary(first, 86400, "");
    ASSERT_EQ(s.count_invocations({"controlvm", "savestate"}), 1);
    s.fault(std::string("host-crash count=1 ") + c.damage);
    int creates = s.count_invocations({"createvm"});
    std::string before = s.log();
    RUN_RESULT second = s.run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now", 60, 2));
        sc.send("quit");
    });
    expect_temporary(second, 86400, "");
    std::string log = s.log().substr(before.size());
    if (*c.log_text) {
        EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
    }
    EXPECT_EQ(s.count_invocations({"createvm"}), creates);
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"--delete"}), 0);
    s.stop_leftover_vms();
}

// A snapshot delete cut short leaves settings that name an image that is gone:
// waiting mends nothing, so the reason says what to do, and nothing is removed.
TEST(HostCrashMedia, SnapshotDeleteCutShortKeepsEverythingAndSaysWhatToDo) {
    SCENARIO s("host_crash_media");
    s.write_job(job_xml("<enable_vm_savestate_usage/>\n"));
    s.write_guest(IDLE_GUEST);
    RUN_RESULT first = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(loop_running(sc));
        sc.send("quit");
    });
    expect_temporary(first, 86400, "");
    s.fault("host-crash count=1 snapshot-delete-cut");
    RUN_RESULT second = s.run({});
    EXPECT_EQ(second.outcome().get("kind"), "temporary_exit");
    EXPECT_NE(second.outcome().get("message").find("cannot open a disk image of the job's machine"),
              std::string::npos)
        << s.log();
    // The log tells what happens: no lock, nothing aborted.
    EXPECT_EQ(s.log().find("will be aborted"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Another VirtualBox management"), std::string::npos) << s.log();
    EXPECT_EQ(s.count_invocations({"unregistervm"}), 0);
    EXPECT_EQ(s.count_invocations({"--delete"}), 0);
    EXPECT_TRUE(std::filesystem::exists(s.slot + "/vm_image.vdi"));
    s.stop_leftover_vms();
}

INSTANTIATE_TEST_SUITE_P(Host, HostCrash,
                         ::testing::Values(CRASH_CASE{"poweroff", "poweroff", ""},
                                           CRASH_CASE{"settings_missing", "settings-missing",
                                                      "was missing after a crash; put back"},
                                           CRASH_CASE{"settings_garbled", "settings-garbled",
                                                      "was cut short after a crash; put back"},
                                           CRASH_CASE{"save_short", "save-short",
                                                      "is unusable after a crash; discarding it"},
                                           CRASH_CASE{"session_held", "session=3", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
