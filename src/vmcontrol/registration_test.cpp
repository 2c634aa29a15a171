// Registration, the start sequence and removal with a scripted VBoxManage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/quelk_api.h"
#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// The code in parentheses is what matters here: CheckRegistrationOutcomes expects this answer to
// come back as ERR_NOT_FOUND without an error in the log, because an unknown machine is a normal
// starting point for prepare_and_start.
const char* const NOT_FOUND =
    "VBoxManage: error: Could not find a registered machine named 'quelk_test'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";
// As the answer to showhdinfo this means VirtualBox does not know the disk, so there is no old
// holder to look for, nothing to close, and the start goes on to createvm.
const char* const FILE_ERROR =
    "VBoxManage: error: Could not find file for the medium (VERR_FILE_NOT_FOUND)\n"
    "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap\n";
// A whole machine, as create_vm leaves it (the test job asks for no shared
// folder and no floppy).
const char* const REGISTERED =
    "name=\"quelk_test\"\nVMState=\"poweroff\"\n\"Hard Disk Controller-0-0\"=\"/s/vm_image.vdi\"\n";
// Differs from REGISTERED in VMState alone. A test that swaps one for the other once "controlvm
// poweroff" has been sent therefore plays a complete machine being stopped.
const char* const RUNNING =
    "name=\"quelk_test\"\nVMState=\"running\"\n\"Hard Disk Controller-0-0\"=\"/s/vm_image.vdi\"\n";

// A showhdinfo answer for a disk VirtualBox knows. With an empty in_use the disk is known but
// attached to no machine; with a line such as "In use by VMs:  x (UUID: cafe)" the UUID in it is
// the machine that has to be unregistered first.
std::string disk_info(const std::string& in_use) {
    return "UUID:           1b2c3d4e-0000\nState:          created\nLocation:       /x\n" + in_use;
}

// Drives a VBOX_VM whose commands are answered by rules instead of a real VBoxManage. A rule names
// a command by its first words; one given a count answers that many times and then gives way to
// the next rule for the same command, which is how a test lets showvminfo say "not found" first
// and "registered" later. The slot number seen in the logs and in the floppy image's name is 3.
class RegistrationTest : public ::testing::Test {
  protected:
    // The tests do not call setup_environment, so the fields a start depends on are filled in by
    // hand. The options for floppy, shared folder, ISO mode and cache disk keep their defaults,
    // and a test that needs one switches it on itself.
    void SetUp() override {
        vm.machine_name = "quelk_test";
        vm.cpu_count = "2";
        vm.disk_image_file = "vm_image.vdi";
        vm.floppy_image_file = "vm_floppy_3.img";
        vm.iso_image_file = "vm_isocontext.iso";
        vm.cache_disk_file = "vm_cache.vdi";
        vm.version_banner = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
        // The started machine's log, where the start finds its process id.
        mkdir("quelk_test", 0755);
        // mkdir makes one level at a time, so the machine's directory has to exist before its Logs
        // directory.
        mkdir("quelk_test/Logs", 0755);
        // The number in the "Process ID:" line is what a successful start must report:
        // RegisteredMachineIsStartedAsItIs expects 424242 in vm_process_id.
        runner.start_writes_vm_log("quelk_test/Logs/VBox.log",
                                   "00:00:01.524599 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
                                   "00:00:01.524599 Process ID: 424242\n");
        // These flags belong to the process, not to the controller, and either one set would stop
        // a start. They are cleared here and again in TearDown so that a test which sets them
        // cannot affect the next.
        quelk_runtime_status().quit_request = 0;
        quelk_runtime_status().no_heartbeat = 0;
    }
    void TearDown() override {
        quelk_runtime_status().quit_request = 0;
        quelk_runtime_status().no_heartbeat = 0;
    }

    // Replaces log instead of adding to it, so after several calls log holds the stderr of the
    // last one. The result is a signed int; tests that expect a VirtualBox code cast it to
    // uint32_t, since 0x80BB0004 is -2135228412 as an int.
    int prepare(bool restore = false) {
        capture_stderr();
        int rc = vm.prepare_and_start(restore);
        log = captured_stderr();
        return rc;
    }
    // The replay file holds the traced commands with their quotes and trailing blanks, so expected
    // lines must match to the last blank. Polls for the machine's state are missing from it;
    // sent() shows those too, but as joined arguments without quotes.
    std::vector<std::string> replay() { return TEMP_SLOT::lines("vbox_replay.txt"); }
    // Sent commands (after "VBoxManage -q"), traced or not, whose text starts with prefix.
    std::vector<std::string> sent(const std::string& prefix = "") {
        std::vector<std::string> out;
        // rfind with position 0 tests for a prefix without searching the rest of the string. The
        // empty default prefix matches all commands.
        for (const std::string& s : runner.joined()) {
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }

    // The order of these members matters, as they are constructed from top to bottom: vm takes a
    // reference to runner, and D is copied from slot.dir, so slot and runner must come first.
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
    std::string log;
    std::string D = slot.dir;
};

// Result and logging are checked apart because they do not go together: an answer naming another
// machine is logged yet gives 0, while "not found" and the timeout code give an error that is not
// logged. Other codes pass through unchanged, so 0x80070005 comes back as the same bits in a
// negative int.
TEST_F(RegistrationTest, CheckRegistrationOutcomes) {
    struct CASE {
        std::string output;
        int result;
        bool logged;
    } cases[] = {
        {REGISTERED, 0, false},
        {NOT_FOUND, ERR_NOT_FOUND, false},
        {"name=\"other\"\n", 0, true},
        {"VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005), component X\n",
         static_cast<int>(0x80070005u), true},
        {"odd output (0xffffff4a)\n", ERR_TIMEOUT, false},
    };
    for (const CASE& c : cases) {
        // reset() drops the rules and the recorded calls of the previous row and returns the
        // runner that vm already refers to, so the same controller serves all rows and
        // calls.size() counts this row alone.
        SCRIPTED_RUNNER& r = runner.reset();
        r.on("showvminfo", c.output);
        capture_stderr();
        EXPECT_EQ(vm.check_registration(), c.result) << c.output;
        std::string out = captured_stderr();
        EXPECT_EQ(out.find("Error in registration for VM: ") != std::string::npos, c.logged)
            << c.output;
        if (c.logged) {
            // The report has to quote the command as it was sent and the answer word for word,
            // since the returned code alone does not tell what VBoxManage said.
            EXPECT_THAT(out, HasSubstr("\nArguments:\nVBoxManage -q showvminfo \"quelk_test\" "
                                       "--machinereadable \nOutput:\n" +
                                       c.output));
        }
        EXPECT_EQ(r.calls.size(), 1u);  // a probe is never retried
    }
}

// The shortest path: the machine is known, complete and powered off, so the start neither
// registers, creates nor stops anything. vm_ref begins with a wrong value to show that
// prepare_and_start sets it to the machine's name itself.
TEST_F(RegistrationTest, RegisteredMachineIsStartedAsItIs) {
    runner.on("showvminfo", REGISTERED);
    vm.vm_ref = "stale";
    EXPECT_EQ(prepare(), 0) << log;
    EXPECT_EQ(vm.vm_ref, "quelk_test");
    EXPECT_EQ(sent("registervm").size(), 0u);
    EXPECT_EQ(sent("createvm").size(), 0u);
    EXPECT_EQ(sent("controlvm").size(), 0u);
    EXPECT_EQ(replay().back(), "VBoxManage -q startvm \"quelk_test\" --type headless");
    EXPECT_EQ(vm.vm_process_id, 424242);
    EXPECT_TRUE(vm.start_confirmed);
}

TEST_F(RegistrationTest, SettingsFileOnlyIsRegistered) {
    TEMP_SLOT::write("quelk_test/quelk_test.vbox", "<VirtualBox/>");
    // The first lookup gets "not found"; the rule is then used up, and the lookup after registervm
    // gets the complete machine.
    runner.on("showvminfo", NOT_FOUND, 1).on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;
    std::vector<std::string> lines = replay();
    // The four are the lookup, registervm, the second lookup and startvm. The settings file alone
    // decides for registervm, so the disk is not asked about.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "VBoxManage -q registervm \"" + D + "/quelk_test/quelk_test.vbox\" ");
    // What was registered is looked at before it is started.
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_EQ(sent("showhdinfo").size(), 0u);
    EXPECT_EQ(sent("createvm").size(), 0u);
    EXPECT_THAT(log, HasSubstr("Register VM. (quelk_test, slot#3)\n"));
}

// What a registered machine must hold to be started as it is. A creation cut
// short leaves it without some of it; such a machine is removed, the job's
// media kept, and made anew.
TEST_F(RegistrationTest, IncompleteRegisteredMachineIsRemovedAndCreatedAnew) {
    // The pieces of a showvminfo answer, put together per row. Whether a machine is complete
    // depends on what the job asks for: head + disk passes in the first row but fails in "no
    // floppy", where enable_floppyio is set.
    const std::string head = "name=\"quelk_test\"\nVMState=\"poweroff\"\n";
    const std::string disk = "\"Hard Disk Controller-0-0\"=\"/s/vm_image.vdi\"\n";
    const std::string floppy = "\"Floppy Controller-0-0\"=\"/s/vm_floppy_3.img\"\n";
    const std::string shared =
        "SharedFolderNameMachineMapping1=\"shared\"\nSharedFolderPathMachineMapping1=\"/s/"
        "shared\"\n";
    struct CASE {
        const char* name;
        bool floppyio, shared_directory, iso;
        std::string info;
        bool complete;
    };
    // The disk must be the job's own and sit on port 0 of "Hard Disk Controller"; an empty port, a
    // foreign image or another controller fails. With a current snapshot that port holds a
    // differencing image under Snapshots, which has to be accepted, or a machine with a checkpoint
    // would be thrown away together with its progress. In ISO mode the ISO is expected there
    // instead.
    const CASE cases[] = {
        {"whole", false, false, false, head + disk, true},
        {"whole with floppy and folder", true, true, false, head + disk + floppy + shared, true},
        {"no disk", false, false, false, head, false},
        {"empty port", false, false, false, head + "\"Hard Disk Controller-0-0\"=\"none\"\n",
         false},
        {"another disk", false, false, false,
         head + "\"Hard Disk Controller-0-0\"=\"/s/other.vdi\"\n", false},
        {"disk on another controller", false, false, false,
         head + "\"SATA-0-0\"=\"/s/vm_image.vdi\"\n", false},
        {"no floppy", true, false, false, head + disk, false},
        {"no shared folder", false, true, false, head + disk + floppy, false},
        {"differencing image after a snapshot", false, false, false,
         head + "\"Hard Disk Controller-0-0\"=\"/s/quelk_test/Snapshots/{d1ff}.vdi\"\n" +
             "CurrentSnapshotName=\"x\"\nCurrentSnapshotUUID=\"5a5a\"\n",
         true},
        {"ISO mode", false, false, true,
         head + "\"Hard Disk Controller-0-0\"=\"/s/vm_isocontext.iso\"\n", true},
        // A description spans lines; what it holds is no key of the machine.
        {"disk named only in the description", false, false, false,
         head + "description=\"a\n" + disk + "\"\n", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // vm is shared by the rows, so all three options are set each time; otherwise a floppy
        // asked for in one row would still be asked for in the next.
        vm.enable_floppyio = c.floppyio;
        vm.enable_shared_directory = c.shared_directory;
        vm.enable_isocontextualization = c.iso;
        TEMP_SLOT::write("quelk_test/quelk_test.vbox", "<VirtualBox/>");
        SCRIPTED_RUNNER& r = runner.reset();
        // The row's text answers the first lookup. If that machine is removed, showhdinfo reports
        // the disk as unknown, which leads directly to createvm, and later lookups see a complete
        // machine.
        r.on("showvminfo", c.info, 1).on("showhdinfo", FILE_ERROR).on("showvminfo", REGISTERED);
        log.clear();
        EXPECT_EQ(prepare(), 0) << log;
        EXPECT_EQ(r.count("createvm"), c.complete ? 0 : 1);
        EXPECT_EQ(r.count("unregistervm quelk_test"), c.complete ? 0 : 1);
        EXPECT_EQ(r.count("registervm"), 0);
        // Removal has to take the settings file as well. Left behind, it would look like a machine
        // that merely lost its registration, and a later start would register the incomplete one
        // again.
        EXPECT_EQ((access("quelk_test/quelk_test.vbox", F_OK) == 0), c.complete);
        EXPECT_EQ(log.find("is incomplete") == std::string::npos, c.complete) << log;
        // "--delete" would remove the attached images with the machine, and the new machine needs
        // those same images.
        for (const std::string& call : r.joined()) {
            EXPECT_EQ(call.find("--delete"), std::string::npos) << call;
        }
        EXPECT_EQ(r.count("startvm"), 1);
    }
}

TEST_F(RegistrationTest, IncompleteMachineLeftRunningIsPoweredOffFirst) {
    // A small model of the machine: poweroff and createvm move it on, and the rules are rebuilt at
    // each call so that showvminfo answers from the current state. Both earlier states lack the
    // disk, so powering off does not make the machine complete, and it still has to be removed.
    enum { running, off, created } machine = running;
    runner.on_call = [&](const std::vector<std::string>& argv) {
        std::string s = SCRIPTED_RUNNER::join(argv);
        if (s.rfind("controlvm quelk_test poweroff", 0) == 0) machine = off;
        if (s.rfind("createvm", 0) == 0) machine = created;
        runner.rules.clear();
        runner.on("showhdinfo", FILE_ERROR);
        runner.on("showvminfo", machine == running ? "name=\"quelk_test\"\nVMState=\"running\"\n"
                                : machine == off   ? "name=\"quelk_test\"\nVMState=\"poweroff\"\n"
                                                   : REGISTERED);
    };
    EXPECT_EQ(prepare(), 0) << log;
    std::vector<std::string> calls = runner.joined();
    auto at = [&calls](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    // at() gives -1 for a command that was not sent, and -1 would pass the first "less than"
    // below, so the poweroff is checked on its own. The other two need no such check: a missing
    // unregistervm or createvm puts -1 on the right side, and the comparison fails.
    ASSERT_GE(at("controlvm quelk_test poweroff"), 0) << log;
    EXPECT_LT(at("controlvm quelk_test poweroff"), at("unregistervm quelk_test"));
    EXPECT_LT(at("unregistervm quelk_test"), at("createvm"));
}

TEST_F(RegistrationTest, RegisteredFromSettingsButIncompleteIsCreatedAnew) {
    // Left by a removal that was cut short after the machine was unregistered.
    TEMP_SLOT::write("quelk_test/quelk_test.vbox", "<VirtualBox/>");
    // The lookups answer in turn: unknown, registered without a disk, then complete. It is the
    // second lookup, made after registervm, that finds the fault; a start straight after
    // registervm would have run a machine with no disk.
    runner.on("showvminfo", NOT_FOUND, 1)
        .on("showvminfo", "name=\"quelk_test\"\nVMState=\"poweroff\"\n", 1)
        .on("showhdinfo", FILE_ERROR)
        .on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;
    // Exactly one registervm also shows that the settings file went with the incomplete machine,
    // as it would otherwise be registered a second time.
    EXPECT_EQ(runner.count("registervm"), 1);
    EXPECT_EQ(runner.count("unregistervm quelk_test"), 1);
    EXPECT_EQ(runner.count("createvm"), 1);
    EXPECT_EQ(runner.count("startvm"), 1);
}

TEST_F(RegistrationTest, FailingCreationRemovesWhatItRegistered) {
    // createvm writes the settings file as VirtualBox does; a later step fails.
    runner.on_call = [](const std::vector<std::string>& argv) {
        // The file must really exist on disk for the check below that the clean-up removed it, as
        // the scripted runner's answers alone create nothing.
        if (SCRIPTED_RUNNER::join(argv).rfind("createvm", 0) == 0)
            TEMP_SLOT::write("quelk_test/quelk_test.vbox", "<VirtualBox/>");
    };
    // showvminfo says "not found" throughout, even after createvm, yet unregistervm is expected.
    // What decides the clean-up is that createvm succeeded, not what a lookup says.
    runner.on("showvminfo", NOT_FOUND)
        .on("showhdinfo", FILE_ERROR)
        .on("storageattach", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    // The caller gets the code of the step that failed, here storageattach, and not the result of
    // the clean-up that follows it.
    EXPECT_EQ(static_cast<uint32_t>(prepare()), 0x80BB0004u);
    EXPECT_EQ(runner.count("unregistervm quelk_test"), 1) << log;
    EXPECT_FALSE((access("quelk_test/quelk_test.vbox", F_OK) == 0));
    for (const std::string& call : runner.joined()) {
        EXPECT_EQ(call.find("--delete"), std::string::npos) << call;
    }
    EXPECT_EQ(runner.count("startvm"), 0);

    // A createvm that failed registered nothing: there is nothing to remove.
    SCRIPTED_RUNNER& r = runner.reset();
    r.on("showvminfo", NOT_FOUND).on("showhdinfo", FILE_ERROR).on("createvm", "error (0x80bb0004)");
    EXPECT_EQ(static_cast<uint32_t>(prepare()), 0x80BB0004u);
    EXPECT_EQ(r.count("unregistervm"), 0);
}

// The settings file leads to registervm, whose code is returned once the attempts are used up.
// Going on to startvm would address a machine VirtualBox does not know.
TEST_F(RegistrationTest, FailedRegistrationIsReturned) {
    TEMP_SLOT::write("quelk_test/quelk_test.vbox", "<VirtualBox/>");
    runner.on("showvminfo", NOT_FOUND).on("registervm", "error (0x80070057)\n");
    EXPECT_EQ(static_cast<uint32_t>(prepare()), 0x80070057u);
    EXPECT_EQ(sent("registervm").size(), 6u);  // retried as any failure of a retried command
    EXPECT_EQ(sent("startvm").size(), 0u);
}

TEST_F(RegistrationTest, DiskOfAnotherMachineIsFreedByUuidThenCreated) {
    vm.enable_floppyio = true;
    // The first lookup is for our own machine, hence the count of 1. The later showvminfo answer
    // also serves the state query for the old machine and reports it powered off, so no poweroff
    // is sent to it.
    runner.on("showvminfo", NOT_FOUND, 1)
        .on("showhdinfo", disk_info("In use by VMs:  oldvm (UUID: 24aa0bbd-1111)\n"))
        .on("snapshot", "This machine does not have any snapshots\n")
        .on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;

    std::string image = "\"" + D + "/vm_image.vdi\" ";
    std::string floppy = "\"" + D + "/vm_floppy_3.img\" ";
    std::vector<std::string> lines = replay();
    // Twelve lines reach from the first lookup to createvm; the remaining steps of the creation
    // are not compared here.
    std::vector<std::string> head(lines.begin(), lines.begin() + 12);
    // showhdinfo runs twice: once to learn whether VirtualBox knows the disk, once to find the
    // machine that holds it. While that machine is taken apart its UUID stands in for the name,
    // even in the group name "24aa0bbd-1111_net". The media are closed after unregistervm because
    // VirtualBox refuses to close a medium that is still attached.
    EXPECT_THAT(head, ElementsAreArray(std::vector<std::string>{
                          "VBoxManage -q showvminfo \"quelk_test\" --machinereadable ",
                          "VBoxManage -q showhdinfo " + image,
                          "VBoxManage -q showhdinfo " + image,
                          "VBoxManage -q snapshot \"24aa0bbd-1111\" list ",
                          "VBoxManage -q modifyvm \"24aa0bbd-1111\" --nicbandwidthgroup1 none ",
                          "VBoxManage -q bandwidthctl \"24aa0bbd-1111\" remove "
                          "\"24aa0bbd-1111_net\" ",
                          "VBoxManage -q storagectl \"24aa0bbd-1111\" --name \"Hard Disk "
                          "Controller\" --remove ",
                          "VBoxManage -q storagectl \"24aa0bbd-1111\" --name \"Floppy "
                          "Controller\" --remove ",
                          "VBoxManage -q unregistervm \"24aa0bbd-1111\" ",
                          "VBoxManage -q closemedium disk " + image,
                          "VBoxManage -q closemedium floppy " + floppy,
                          "VBoxManage -q createvm --name \"quelk_test\" --basefolder \"" + D +
                              "\" --ostype \"\" --register",
                      }));
    EXPECT_THAT(log, HasSubstr("Deregistering VM. (24aa0bbd-1111, slot#3)\n"));
    // The UUID of the old machine must not stay in vm_ref, or creation and start would address a
    // machine that is gone.
    EXPECT_EQ(vm.vm_ref, "quelk_test");
    EXPECT_EQ(lines.back(), "VBoxManage -q startvm \"quelk_test\" --type headless");
}

TEST_F(RegistrationTest, CacheDiskOfAnotherMachineIsFoundInIsoMode) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    // Each disk has two answers, used in turn. In the first round the image is unknown but the
    // cache disk is known, which is enough to look for a holder; in the second the image has none
    // and the cache disk names cafe. Looking at the image alone would miss that machine.
    runner.on("showvminfo", NOT_FOUND, 1)
        .on("showhdinfo " + D + "/vm_image.vdi", FILE_ERROR, 1)
        .on("showhdinfo " + D + "/vm_cache.vdi", disk_info(""), 1)
        .on("showhdinfo " + D + "/vm_image.vdi", disk_info(""), 1)
        .on("showhdinfo " + D + "/vm_cache.vdi", disk_info("In use by VMs:  x (UUID: cafe)\n"))
        .on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;
    EXPECT_EQ(sent("unregistervm"), std::vector<std::string>{"unregistervm cafe"});
    // In ISO mode the media to release are the ISO and the cache disk; vm_image.vdi is not among
    // them, and the floppy is left out because enable_floppyio is off.
    std::vector<std::string> close = sent("closemedium");
    EXPECT_THAT(close, ElementsAreArray(
                           std::vector<std::string>{"closemedium dvd " + D + "/vm_isocontext.iso",
                                                    "closemedium disk " + D + "/vm_cache.vdi"}));
}

TEST_F(RegistrationTest, RegisteredButUnattachedDiskIsClosedThenCreated) {
    vm.enable_floppyio = true;
    vm.enable_isocontextualization = true;
    // The same showhdinfo answer serves both lookups: the disk is known and no machine holds it,
    // so there is nothing to unregister and the media are just closed.
    runner.on("showvminfo", NOT_FOUND, 1)
        .on("showhdinfo", disk_info(""))
        .on("closemedium dvd", "error (0x80bb0001)\n")
        .on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;
    EXPECT_EQ(sent("unregistervm").size(), 0u);
    // The ISO is closed with retries on; each of the others once.
    EXPECT_EQ(sent("closemedium disk " + D + "/vm_image.vdi").size(), 1u);
    EXPECT_EQ(sent("closemedium floppy " + D + "/vm_floppy_3.img").size(), 1u);
    EXPECT_EQ(sent("closemedium dvd " + D + "/vm_isocontext.iso").size(), 6u);
    EXPECT_EQ(sent("createvm").size(), 1u);
    // The ISO could not be closed in six attempts, yet the start went through: failures to close a
    // medium here are neither reported nor allowed to stop the creation.
    EXPECT_EQ(log.find("Error in remove"), std::string::npos);
}

TEST_F(RegistrationTest, UnknownDiskGoesStraightToCreation) {
    runner.on("showvminfo", NOT_FOUND, 1).on("showhdinfo", FILE_ERROR).on("showvminfo", REGISTERED);
    EXPECT_EQ(prepare(), 0) << log;
    // A single lookup: the second one, for the holder, is made only for a disk VirtualBox knows.
    EXPECT_EQ(sent("showhdinfo").size(), 1u);
    EXPECT_EQ(sent("closemedium").size(), 0u);
    EXPECT_EQ(sent("createvm").size(), 1u);
    EXPECT_EQ(sent("startvm").size(), 1u);
}

TEST_F(RegistrationTest, FailingStaleLookupOrCreationIsReturned) {
    // The first showhdinfo says the disk is known, the second, which looks for its holder, fails.
    // Creating a machine without knowing who holds the disk could end in a conflict, so the code
    // is returned at once; 0x80004005 appears in the log as the signed -2147467259.
    runner.on("showvminfo", NOT_FOUND, 1)
        .on("showhdinfo", disk_info(""), 1)
        .on("showhdinfo", "error (0x80004005)\n");
    EXPECT_EQ(static_cast<uint32_t>(prepare()), 0x80004005u);
    EXPECT_THAT(log, HasSubstr("Error in get HDD info for VM: -2147467259"));
    EXPECT_EQ(sent("createvm").size(), 0u);

    SCRIPTED_RUNNER& r = runner.reset();
    r.on("showvminfo", NOT_FOUND).on("showhdinfo", FILE_ERROR).on("createvm", "error (0x80bb0004)");
    EXPECT_EQ(static_cast<uint32_t>(prepare()), 0x80BB0004u);
    EXPECT_EQ(r.count("startvm"), 0);
}

TEST_F(RegistrationTest, MachineLeftRunningIsPoweredOffBeforeRestoreAndStart) {
    bool running = true;
    // Once the poweroff is seen, later state queries report the machine as off. Without this
    // change the wait after poweroff would not end well, as the next test shows.
    runner.on_call = [&](const std::vector<std::string>& argv) {
        std::string s = SCRIPTED_RUNNER::join(argv);
        if (s.rfind("controlvm quelk_test poweroff", 0) == 0) running = false;
        runner.rules.clear();
        runner.on("showvminfo", running ? RUNNING : REGISTERED);
    };
    EXPECT_EQ(prepare(true), 0) << log;
    std::vector<std::string> cmds = replay();
    ASSERT_GE(cmds.size(), 4u);
    // cmds[0] is the lookup. The order after it is fixed, since VirtualBox does not restore a
    // snapshot while the machine runs, and a start before the restore would run from the wrong
    // state.
    EXPECT_EQ(cmds[1], "VBoxManage -q controlvm \"quelk_test\" poweroff");
    EXPECT_EQ(cmds[2], "VBoxManage -q snapshot \"quelk_test\" restorecurrent ");
    EXPECT_EQ(cmds[3], "VBoxManage -q startvm \"quelk_test\" --type headless");
}

TEST_F(RegistrationTest, MachineThatWillNotPowerOffGivesProcessNoExit) {
    runner.on("showvminfo", RUNNING);
    // No process id can be found for the last-resort kill.
    TEMP_SLOT::write("quelk_test/Logs/VBox.log", "00:00:01.0 no id here\n");
    // showvminfo goes on answering "running", and the log offers no process to kill, so the stop
    // cannot succeed. Neither restore nor start may then touch a machine that is still in use.
    EXPECT_EQ(prepare(true), ERR_PROCESS_NO_EXIT);
    EXPECT_EQ(sent("snapshot").size(), 0u);
    EXPECT_EQ(sent("startvm").size(), 0u);
}

// Starting after a failed restore would run the machine from whatever state it was left in instead
// of from its snapshot, so the code is passed on and the start is skipped.
TEST_F(RegistrationTest, FailedRestoreIsReturnedWithoutStart) {
    runner.on("showvminfo", REGISTERED).on("snapshot", "error (0x80bb0002)\n");
    EXPECT_EQ(static_cast<uint32_t>(prepare(true)), 0x80BB0002u);
    EXPECT_EQ(sent("startvm").size(), 0u);
}

// Either flag alone is enough. The restore is still carried out once, which shows that the flags
// hold back startvm itself and not the preparation before it.
TEST_F(RegistrationTest, QuitOrLostClientDuringPreparationPreventsTheStart) {
    for (bool quit : {true, false}) {
        SCRIPTED_RUNNER& r = runner.reset();
        r.on("showvminfo", REGISTERED);
        quelk_runtime_status().quit_request = quit ? 1 : 0;
        quelk_runtime_status().no_heartbeat = quit ? 0 : 1;
        EXPECT_EQ(prepare(true), VBOX_TEMPORARY_PROBLEM);
        EXPECT_EQ(r.count("snapshot quelk_test restorecurrent"), 1);
        EXPECT_EQ(r.count("startvm"), 0);
    }
}

// A controller learns its slot and the client's stop flags from the runtime it
// is given, never from the process's.
TEST_F(RegistrationTest, GivenRuntimeNamesTheSlotAndStopsTheStart) {
    // Slot 9 differs from the fixture's 3, so the log shows which runtime the controller asked.
    struct GIVEN_RUNTIME : VBOX_RUNTIME {
        bool stopping = false;
        void copy_init_data(APP_INIT_DATA& aid) override {
            aid.clear();
            aid.slot = 9;
        }
        int slot() override { return 9; }
        bool client_stopping() override { return stopping; }
    } given;
    quelk_runtime_status().quit_request = 1;  // the process's: not looked at
    for (bool stopping : {false, true}) {
        SCRIPTED_RUNNER& r = runner.reset();
        r.on("showvminfo", REGISTERED);
        given.stopping = stopping;
        // A fresh controller gets just the fields a registered machine needs: the name to look up,
        // the disk image for the completeness check, and the banner. Nothing is created, so the
        // CPU count and the other media are not set.
        vboxmanage::VBOX_VM other{r, given};
        other.machine_name = vm.machine_name;
        other.disk_image_file = vm.disk_image_file;
        other.version_banner = vm.version_banner;
        capture_stderr();
        int rc = other.prepare_and_start(false);
        log = captured_stderr();
        EXPECT_EQ(rc, stopping ? VBOX_TEMPORARY_PROBLEM : 0) << log;
        EXPECT_EQ(r.count("startvm"), stopping ? 0 : 1);
        // The start message must appear exactly when startvm is sent. In the first round it does
        // so although the process's own quit_request is 1.
        EXPECT_EQ(log.find("Starting VM. (quelk_test, slot#9)") != std::string::npos, !stopping)
            << log;
    }
}

// check_registration turns this code into ERR_TIMEOUT, and prepare_and_start passes that on as a
// temporary problem. One call in all: no retry, and no registering or creating on the strength of
// an unclear answer.
TEST_F(RegistrationTest, ServiceTimeoutIsATemporaryProblem) {
    runner.on("showvminfo", "odd output (0xffffff4a)\n");
    EXPECT_EQ(prepare(), VBOX_TEMPORARY_PROBLEM);
    EXPECT_EQ(runner.calls.size(), 1u);
}

TEST_F(RegistrationTest, DeregisterSendsDeleteOnlyWhenAsked) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.enable_floppyio = true;
    vm.vm_ref = "quelk_test";
    runner.on("snapshot", "   Name: quelk_10 (UUID: 1111)\n   Name: quelk_20 (UUID: 2222) *\n");
    // A saved machine is not mutable: its state goes before its controllers.
    for (const char* state : {"poweroff", "saved", "aborted-saved"})
        for (bool delete_media : {false, true}) {
            SCOPED_TRACE(state);
            SCRIPTED_RUNNER& r = runner.reset();
            r.on("showvminfo", std::string("VMState=\"") + state + "\"\n");
            // The list has one snapshot, marked as current, and its UUID is what the delete
            // command below must carry: 2222.
            r.on("snapshot quelk_test list", "   Name: quelk_20 (UUID: 2222) *\n");
            capture_stderr();
            EXPECT_EQ(vm.deregister_vm(delete_media), 0);
            std::string out = captured_stderr();
            // The leading blank lets del be appended directly. It goes on unregistervm and the
            // closemedium commands; the expected commands before those are the same with and
            // without it.
            std::string del = delete_media ? " --delete" : "";
            std::vector<std::string> discard;
            if (std::string(state) != "poweroff") discard.push_back("discardstate quelk_test");
            std::vector<std::string> sent = r.joined();
            // Guards the iterator arithmetic below, which needs the state query and, for the two
            // saved states, the discardstate after it.
            ASSERT_GE(sent.size(), 1 + discard.size());
            EXPECT_EQ(sent[0], "showvminfo quelk_test --machinereadable");
            EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.begin() + 1 + discard.size()),
                      discard);
            // With the state query and the discard cut off, one expected list fits all three
            // states.
            sent.erase(sent.begin(), sent.begin() + 1 + discard.size());
            EXPECT_THAT(
                sent, ElementsAreArray(std::vector<std::string>{
                          std::string("snapshot quelk_test list"),
                          std::string("snapshot quelk_test delete 2222"),
                          // Unbound first: a group in use cannot be removed.
                          std::string("modifyvm quelk_test --nicbandwidthgroup1 none"),
                          std::string("bandwidthctl quelk_test remove quelk_test_net"),
                          std::string("storagectl quelk_test --name Hard Disk Controller --remove"),
                          std::string("storagectl quelk_test --name Floppy Controller --remove"),
                          "unregistervm quelk_test" + del,
                          "closemedium dvd " + D + "/vm_isocontext.iso" + del,
                          "closemedium disk " + D + "/vm_cache.vdi" + del,
                          "closemedium floppy " + D + "/vm_floppy_3.img" + del,
                      }));
            for (const char* line :
                 {"Deregistering VM. (quelk_test, slot#3)",
                  "Removing network bandwidth throttle group "
                  "from VM.",
                  "Removing storage controller(s) from VM.", "Removing VM from VirtualBox.",
                  "Removing virtual ISO 9660 disk from VirtualBox.",
                  "Removing virtual cache disk from VirtualBox.",
                  "Removing virtual floppy disk from VirtualBox."}) {
                EXPECT_THAT(out, HasSubstr(std::string(line) + "\n"));
            }
        }
}

TEST_F(RegistrationTest, ShutdownPowersOffRemovesWithMediaAndSettles) {
    bool running = true;
    // The state follows the poweroff, and unregistervm fails throughout, so the test can show that
    // removal goes on to the media after that failure and keeps quiet about it.
    runner.on_call = [&](const std::vector<std::string>& argv) {
        if (SCRIPTED_RUNNER::join(argv).rfind("controlvm quelk_test poweroff", 0) == 0) {
            running = false;
        }
        runner.rules.clear();
        runner.on("showvminfo", running ? "name=\"quelk_test\"\nVMState=\"running\"\n" : REGISTERED)
            .on("unregistervm", "error (0x80bb000c)\n")
            .on("snapshot", "This machine does not have any snapshots\n");
    };
    vm.vm_ref = "quelk_test";
    // shutdown_and_remove must find out from VirtualBox whether the machine runs; relying on this
    // flag would skip the poweroff.
    vm.active = false;  // stale: the machine does run
    capture_stderr();
    vm.shutdown_and_remove();
    std::string out = captured_stderr();
    std::vector<std::string> cmds = sent();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < cmds.size(); ++i) {
            if (cmds[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    EXPECT_GE(at("controlvm quelk_test poweroff"), 0);
    // at() gives -1 for a missing command, so this also fails if unregistervm was not sent with
    // "--delete".
    EXPECT_LT(at("controlvm quelk_test poweroff"), at("unregistervm quelk_test --delete"));
    EXPECT_GE(at("closemedium disk " + D + "/vm_image.vdi --delete"), 0);
    // Clean-up failures are not reported.
    EXPECT_EQ(out.find("Error in delete VM"), std::string::npos);
    // The last wait asked of the runner is the pause that ends the removal, after all commands.
    // sleeps is checked for being empty first because back() on an empty vector is undefined.
    ASSERT_FALSE(runner.sleeps.empty());
    EXPECT_EQ(runner.sleeps.back(), 5);
}

}  // namespace
