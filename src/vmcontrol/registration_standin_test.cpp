// The start sequence against the VirtualBox stand-in, one test per way an
// earlier run can have left VirtualBox, plus removal and the trace files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/quelk_api.h"
#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;

namespace {

const char* const NAME = "quelk_reg";

class RegistrationStandinTest : public ::testing::Test {
  protected:
    // The runtime status is reached through a global accessor, so a flag left set by another test
    // would stop prepare() short of startvm. Both flags are therefore cleared before any
    // controller exists, and the guest image is written because the job names it as its disk.
    void SetUp() override {
        slot.write_guest("vm_image.vdi");
        quelk_runtime_status().quit_request = 0;
        quelk_runtime_status().no_heartbeat = 0;
        slot.started.push_back(NAME);
    }
    void TearDown() override { quelk_runtime_status().quit_request = 0; }

    // A controller as the driver sets it up.
    std::unique_ptr<vboxmanage::VBOX_VM> controller() {
        auto vm = std::make_unique<vboxmanage::VBOX_VM>(slot.runner);
        vm->machine_name = NAME;
        vm->cpu_count = "1";
        vm->os_name = "Linux26";
        vm->memory_size_mb = 128;
        vm->disk_image_file = "vm_image.vdi";
        vm->enable_shared_directory = true;
        mkdir("shared", 0771);
        capture_stderr();
        int rc = vm->setup_environment();
        log += captured_stderr();
        EXPECT_EQ(rc, 0) << log;
        return vm;
    }
    int prepare(vboxmanage::VBOX_VM& vm, bool restore = false) {
        capture_stderr();
        int rc = vm.prepare_and_start(restore);
        log += captured_stderr();
        return rc;
    }
    std::string state() { return slot.vminfo(NAME)["VMState"]; }
    // Invocations from this point on.
    void mark() { seen = slot.invocations().size(); }
    int since(const std::string& quoted_args) {
        std::vector<std::string> all = slot.invocations();
        std::string want = "\"VBoxManage\" \"-q\" " + quoted_args;
        int n = 0;
        for (size_t i = seen; i < all.size(); ++i) n += all[i].rfind(want, 0) == 0 ? 1 : 0;
        return n;
    }

    STANDIN_SLOT slot;
    std::string log;
    size_t seen = 0;
    // Initialised from slot, so it has to stay declared after it; members are built in order of
    // declaration.
    std::string D = slot.dir;
};

TEST_F(RegistrationStandinTest, UnknownMachineIsCreatedAndStartedThenFoundRegistered) {
    auto vm = controller();
    slot.faults("error showhdinfo count=1 VBOX_E_FILE_ERROR Could not find file for the medium\n");
    mark();
    ASSERT_EQ(prepare(*vm), 0) << log;
    EXPECT_EQ(since("\"showhdinfo\""), 1);
    EXPECT_EQ(since("\"closemedium\""), 0);
    EXPECT_EQ(since("\"createvm\""), 1);
    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(vm->start_confirmed);
    EXPECT_GT(vm->vm_process_id, 0);
    EXPECT_EQ(vm->vm_ref, NAME);

    // A restarted wrapper finds the machine registered and running: it is
    // powered off and started again, nothing is created or registered.
    auto again = controller();
    mark();
    ASSERT_EQ(prepare(*again), 0) << log;
    EXPECT_EQ(since("\"createvm\""), 0);
    EXPECT_EQ(since("\"registervm\""), 0);
    EXPECT_EQ(since("\"controlvm\" \"quelk_reg\" \"poweroff\""), 1);
    EXPECT_EQ(since("\"startvm\" \"quelk_reg\" \"--type\" \"headless\""), 1);
    EXPECT_EQ(state(), "running");
    // A different process id shows that the machine really was started a second time and that the
    // new controller did not just pick up the process of the first run.
    EXPECT_NE(again->vm_process_id, vm->vm_process_id);
}

TEST_F(RegistrationStandinTest, DiskKnownButUnattachedIsClosedThenCreated) {
    // Asking about the image registers it with VirtualBox.
    slot.run({"showhdinfo", D + "/vm_image.vdi"});
    auto vm = controller();
    mark();
    ASSERT_EQ(prepare(*vm), 0) << log;
    EXPECT_EQ(since("\"closemedium\" \"disk\" \"" + D + "/vm_image.vdi\""), 1);
    EXPECT_EQ(since("\"unregistervm\""), 0);
    EXPECT_EQ(since("\"createvm\""), 1);
    EXPECT_EQ(state(), "running");
}

// A machine of an earlier run of this slot under another name (a client that restarted
// the job with other options) holds the slot's own disk: it is this slot's, stopped
// first when it still runs, and unregistered keeping the disk.
TEST_F(RegistrationStandinTest, DiskAttachedToAnotherMachineIsFreedByUuid) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "still running" : "stopped");
        std::string other_dir = D + "/elsewhere";
        mkdir(other_dir.c_str(), 0755);
        std::string created =
            slot.run({"createvm", "--name", "other", "--basefolder", other_dir, "--register"});
        slot.run({"storagectl", "other", "--name", "SATA", "--add", "sata", "--controller",
                  "IntelAHCI"});
        slot.run({"storageattach", "other", "--storagectl", "SATA", "--port", "0", "--device", "0",
                  "--type", "hdd", "--medium", D + "/vm_image.vdi"});
        std::string other_uuid = slot.vminfo("other")["UUID"];
        ASSERT_FALSE(other_uuid.empty()) << created;
        if (running) {
            slot.started.push_back("other");
            slot.run({"startvm", "other", "--type", "headless"});
            ASSERT_EQ(slot.vminfo("other")["VMState"], "running");
        }

        auto vm = controller();
        mark();
        log.clear();
        ASSERT_EQ(prepare(*vm), 0) << log;
        EXPECT_EQ(log.find("found the machine of an earlier run still running: powering it off") !=
                      std::string::npos,
                  running)
            << log;
        EXPECT_EQ(since("\"controlvm\" \"" + other_uuid + "\" \"poweroff\""), running ? 1 : 0);
        EXPECT_THAT(log, HasSubstr("Deregistering VM. (" + other_uuid + ", slot#3)"));
        // Unregistered without "--delete", which would take the attached image with it.
        EXPECT_EQ(since("\"unregistervm\" \"" + other_uuid + "\""), 1);
        EXPECT_EQ(since("\"unregistervm\" \"" + other_uuid + "\" \"--delete\""), 0);
        // The image is released without being deleted, and our machine uses it.
        EXPECT_EQ(since("\"closemedium\" \"disk\" \"" + D + "/vm_image.vdi\" \"--delete\""), 0);
        EXPECT_TRUE(std::filesystem::exists("vm_image.vdi"));
        EXPECT_THAT(slot.run({"showvminfo", "other"}), HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
        EXPECT_EQ(slot.vminfo(NAME)["Hard Disk Controller-0-0"], D + "/vm_image.vdi");
        EXPECT_EQ(state(), "running");
        // Back to the start: our machine gone, the disk unattached.
        slot.run({"controlvm", NAME, "poweroff"});
        slot.run({"unregistervm", NAME});
        std::filesystem::remove_all(D + "/" + NAME);
        std::filesystem::remove_all(other_dir);
    }
}

TEST_F(RegistrationStandinTest, SettingsFileWithoutRegistrationIsRegistered) {
    {
        auto first = controller();
        // The quit flag is looked at after the machine has been prepared and before startvm. The
        // run therefore leaves a complete machine that is registered and powered off, and returns
        // VBOX_TEMPORARY_PROBLEM.
        quelk_runtime_status().quit_request = 1;  // prepared but not started
        ASSERT_EQ(prepare(*first), VBOX_TEMPORARY_PROBLEM) << log;
        quelk_runtime_status().quit_request = 0;
        EXPECT_EQ(state(), "poweroff");
    }
    slot.run({"unregistervm", NAME});  // VirtualBox forgets it; the settings file stays
    ASSERT_TRUE(std::filesystem::exists(std::string(NAME) + "/" + NAME + ".vbox"));

    auto vm = controller();
    mark();
    ASSERT_EQ(prepare(*vm), 0) << log;
    EXPECT_EQ(since("\"registervm\" \"" + D + "/quelk_reg/quelk_reg.vbox\""), 1);
    EXPECT_EQ(since("\"createvm\""), 0);
    // A settings file is enough to go by, so the disk is never looked up on this path.
    EXPECT_EQ(since("\"showhdinfo\""), 0);
    EXPECT_EQ(state(), "running");
}

TEST_F(RegistrationStandinTest, HalfBuiltMachineIsRemovedKeepingItsDiskAndMadeAnew) {
    // What a run killed right after "createvm --register" leaves.
    slot.run({"createvm", "--name", NAME, "--basefolder", D, "--ostype", "Linux26", "--register"});
    ASSERT_EQ(slot.vminfo(NAME)["name"], NAME);

    auto vm = controller();
    mark();
    ASSERT_EQ(prepare(*vm), 0) << log;
    // The message lists each missing part: createvm alone attached no disk, and the job from
    // controller() also asks for a shared folder.
    EXPECT_THAT(log, HasSubstr("is incomplete (no disk, shared folder)"));
    EXPECT_EQ(since("\"unregistervm\" \"quelk_reg\""), 1);
    EXPECT_EQ(since("\"createvm\""), 1);
    EXPECT_EQ(state(), "running");
    std::map<std::string, std::string> info = slot.vminfo(NAME);
    EXPECT_EQ(info["Hard Disk Controller-0-0"], D + "/vm_image.vdi");
    EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
    EXPECT_TRUE(std::filesystem::exists("vm_image.vdi"));
}

TEST_F(RegistrationStandinTest, FailingCreationLeavesNothingRegistered) {
    // This fault has no count, so it stays in force for every sharedfolder add until the faults
    // are replaced further down. It strikes after createvm has registered the machine, which is
    // what makes a clean-up necessary.
    slot.faults("error sharedfolder:add VBOX_E_FILE_ERROR Shared folder path is not absolute\n");
    {
        auto vm = controller();
        EXPECT_NE(prepare(*vm), 0) << log;
    }
    std::string output;
    slot.run({"showvminfo", NAME, "--machinereadable"}, output);
    EXPECT_THAT(output, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
    // Were the settings file left behind, the next start would find it and register the unfinished
    // machine again.
    EXPECT_FALSE(std::filesystem::exists(std::string(NAME) + "/" + NAME + ".vbox"));
    EXPECT_TRUE(std::filesystem::exists("vm_image.vdi"));

    // The next start makes the whole machine.
    slot.faults("");
    auto vm = controller();
    ASSERT_EQ(prepare(*vm), 0) << log;
    EXPECT_EQ(slot.vminfo(NAME)["SharedFolderNameMachineMapping1"], "shared");
}

TEST_F(RegistrationStandinTest, RestoreAfterSnapshotAndRemovalAtTheEnd) {
    auto vm = controller();
    ASSERT_EQ(prepare(*vm), 0) << log;
    capture_stderr();
    int taken = vm->take_snapshot(1234.9);
    log += captured_stderr();
    ASSERT_EQ(taken, 0) << log;

    auto again = controller();
    mark();
    ASSERT_EQ(prepare(*again, true), 0) << log;
    std::vector<std::string> all = slot.invocations();
    std::vector<std::string> mine(all.begin() + static_cast<long>(seen), all.end());
    auto index = [&](const std::string& args) {
        for (size_t i = 0; i < mine.size(); ++i) {
            if (mine[i].rfind("\"VBoxManage\" \"-q\" " + args, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    int off = index("\"controlvm\" \"quelk_reg\" \"poweroff\"");
    int restore = index("\"snapshot\" \"quelk_reg\" \"restorecurrent\"");
    int start = index("\"startvm\"");
    EXPECT_GE(off, 0);
    EXPECT_GT(restore, off);
    EXPECT_GT(start, restore);
    EXPECT_EQ(state(), "running");

    capture_stderr();
    again->shutdown_and_remove();
    log += captured_stderr();
    EXPECT_THAT(slot.run({"showvminfo", NAME}), HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_FALSE(std::filesystem::exists("vm_image.vdi"));  // media deleted with the machine
    EXPECT_EQ(slot.invoked("\"closemedium\" \"disk\" \"" + D + "/vm_image.vdi\" \"--delete\""), 1);
}

TEST_F(RegistrationStandinTest, ReplayFileHoldsEveryTracedCommandInOrder) {
    auto vm = controller();
    ASSERT_EQ(prepare(*vm), 0) << log;

    // Every replayed line is an invocation the stand-in received, with the
    // same arguments, in the same order; only polls are missing from it.
    std::vector<std::string> replay = TEMP_SLOT::lines("vbox_replay.txt");
    std::vector<std::string> all = slot.invocations();
    ASSERT_FALSE(replay.empty());
    size_t j = 0;
    // Walks two lists side by side: each replay line is rebuilt in the quoted form of the
    // invocation list and searched for from position j onward. For example, startvm "quelk_reg"
    // --type headless becomes "startvm" "quelk_reg" "--type" "headless".
    for (const std::string& line : replay) {
        // The replay text of this simple job has no value with a blank or quote
        // except the quoted pieces, so it maps back to the argument list.
        std::vector<std::string> args;
        std::string word;
        // have records that a word has begun, even an empty one written as "". A blank that ends a
        // line clears it, so no extra argument is added after the loop.
        bool in_quotes = false, have = false;
        for (char ch : line) {
            if (ch == '"') {
                in_quotes = !in_quotes;
                have = true;
            } else if (ch == ' ' && !in_quotes) {
                if (have) args.push_back(word);
                word.clear();
                have = false;
            } else {
                word += ch;
                have = true;
            }
        }
        if (have) args.push_back(word);
        std::string expected;
        for (const std::string& a : args)
            expected += (expected.empty() ? "" : " ") + ("\"" + a + "\"");
        // Whatever is skipped on the way to the match must be a showvminfo poll. Moving j past the
        // match afterwards means that a command replayed twice needs two invocations.
        while (j < all.size() && all[j] != expected) {
            EXPECT_THAT(all[j], HasSubstr("\"showvminfo\"")) << "not traced: " << all[j];
            ++j;
        }
        ASSERT_LT(j, all.size()) << "never run: " << line;
        ++j;
    }
    std::string trace = TEMP_SLOT::read("vbox_trace.txt");
    EXPECT_THAT(trace,
                HasSubstr("\nCommand: VBoxManage -q startvm \"quelk_reg\" --type headless\n"
                          "Exit Code: 0\nOutput:\nWaiting for VM \"quelk_reg\" to power on"));
    EXPECT_THAT(trace, HasSubstr("\nCommand: VBoxManage -q --version \nExit Code: 0\nOutput:\n"));
}

TEST_F(RegistrationStandinTest, LockedMachineIsRetriedAndReported) {
    auto vm = controller();
    slot.faults("error registervm VBOX_E_INVALID_OBJECT_STATE locked by a session\n");
    ASSERT_EQ(prepare(*vm), 0) << log;  // nothing to register
    ASSERT_EQ(state(), "running");

    // A modifyvm on the running machine is refused with the lock code and
    // retried through the whole schedule.
    VBOX_COMMAND c("modifyvm ");
    c.quoted(NAME).add("--memory 64 ");
    std::string output;
    capture_stderr();
    int rc = vm->vbm_popen(c, output, "modifymem", {.retry_failures = false});
    std::string out = captured_stderr();
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80BB0007u);
    EXPECT_EQ(slot.invoked("\"modifyvm\" \"quelk_reg\" \"--memory\" \"64\""), 6);
    EXPECT_THAT(out, HasSubstr("Error in modifymem for VM: -2135228409\n"));
    EXPECT_THAT(output, HasSubstr("\nNotes:\n\nAnother VirtualBox management application"));
}

}  // namespace

namespace {

void cut_in_half(const std::string& path) {
    std::string text = TEMP_SLOT::read(path);
    ASSERT_FALSE(text.empty()) << path;
    TEMP_SLOT::write(path, text.substr(0, text.size() / 2));
}

}  // namespace

// A saved state cut short by a crash costs the guest its memory state, never the job:
// it is discarded, the machine goes back to its checkpoint snapshot, or boots afresh
// from its disk when that snapshot's own state is cut too. 7.1 names the cause only in
// the new VBox.log; older versions in startvm's output.
TEST_F(RegistrationStandinTest, UnusableSavedStateIsDiscardedNeverTheJob) {
    struct CASE {
        const char* profile;
        bool snapshot;      // a checkpoint snapshot was taken before the save
        bool cut_snapshot;  // its own state file is cut too
        bool restore;       // the start restores the snapshot first (earlier progress)
        int discards, restores, starts;
        const char* line;
    };
    const char* const BACK = "goes back to its checkpoint snapshot: what it did after that is lost";
    const char* const AFRESH = "starts afresh from its disk";
    const CASE cases[] = {
        {"7.1", true, false, false, 1, 1, 2, BACK},
        {"7.1", true, true, false, 2, 1, 3, AFRESH},
        {"7.1", false, false, false, 1, 0, 2, AFRESH},
        {"7.1", true, true, true, 1, 0, 2, "checkpoint snapshot's saved state"},
        {"7.1.10", true, false, false, 1, 1, 2, BACK},
        {"7.0", true, false, false, 1, 1, 2, BACK},
        {"7.0", true, true, false, 2, 1, 3, AFRESH},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.snapshot ? " snapshot" : "") +
                     (c.cut_snapshot ? " cut too" : "") + (c.restore ? " restored first" : ""));
        slot.faults(std::string("profile ") + c.profile + "\n");
        auto vm = controller();
        ASSERT_EQ(prepare(*vm), 0) << log;
        capture_stderr();
        if (c.snapshot) {
            EXPECT_EQ(vm->take_snapshot(60), 0);
        }
        EXPECT_EQ(vm->stop_vm(), 0);
        log += captured_stderr();
        ASSERT_EQ(state(), "saved");
        std::map<std::string, std::string> info = slot.vminfo(NAME);
        cut_in_half(info["VMStateFile"]);
        if (c.cut_snapshot) {
            cut_in_half(D + "/" + NAME + "/Snapshots/{" + info["CurrentSnapshotUUID"] + "}.sav");
        }

        auto again = controller();
        mark();
        log.clear();
        std::filesystem::remove("vbox_trace.txt");
        EXPECT_EQ(prepare(*again, c.restore), 0) << log;
        EXPECT_EQ(state(), "running") << log;
        EXPECT_THAT(log, HasSubstr(c.line));
        EXPECT_EQ(since("\"discardstate\""), c.discards) << log;
        EXPECT_EQ(since("\"snapshot\" \"quelk_reg\" \"restorecurrent\""),
                  c.restores + (c.restore ? 1 : 0));
        EXPECT_EQ(since("\"startvm\""), c.starts);
        EXPECT_EQ(since("\"unregistervm\""), 0);
        EXPECT_TRUE(std::filesystem::exists("vm_image.vdi"));
        // 7.1's startvm names no cause: only the VM log has it.
        bool session_closed =
            TEMP_SLOT::read("vbox_trace.txt")
                .find("The VM session was closed before any attempt to power it on") !=
            std::string::npos;
        EXPECT_EQ(session_closed, std::string(c.profile).rfind("7.1", 0) == 0);
        capture_stderr();
        again->shutdown_and_remove();
        captured_stderr();
        slot.write_guest("vm_image.vdi");
    }
}
