// Snapshots with a scripted VBoxManage: the exact commands, their order and the
// failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using V = std::vector<std::string>;

// A chain in which each snapshot is the child of the one above it. The star marks the current one,
// which is kept unless all are to be deleted.
const char* const THREE =
    "   Name: quelk_600 (UUID: 1111-aaaa)\n"
    "      Name: quelk_1200 (UUID: 2222-bbbb)\n"
    "         Name: quelk_1800 (UUID: 3333-cccc) *\n";
// Given through on(), this comes with exit status 0, so the result 0x80004005 is taken from the
// text.
const char* const FAILURE =
    "VBoxManage: error: Snapshot operation failed\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component SessionMachine\n";

class Snapshots : public ::testing::Test {
  protected:
    void SetUp() override {
        // Rules and joined() see the bare name slot_1, since quotes appear only in the replay
        // file.
        vm.machine_name = vm.vm_ref = "slot_1";
        // Answers the state poll that follows a resume. It holds no current snapshot key.
        runner.on("showvminfo", "VMState=\"running\"\n");
    }
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
};

TEST_F(Snapshots, TakePausesSnapshotsResumesAndKeepsOnlyTheNewest) {
    runner.on("snapshot slot_1 list", THREE);
    std::string log = stderr_of([&] { EXPECT_EQ(vm.take_snapshot(1234.9), 0); });
    // The listing is walked from the bottom: 3333 carries the star and is skipped, then 2222 goes
    // before its parent 1111. The name holds 1234 because 1234.9 is truncated, not rounded.
    EXPECT_EQ(runner.joined(), (V{"controlvm slot_1 pause", "snapshot slot_1 take quelk_1234",
                                  "controlvm slot_1 resume", "showvminfo slot_1 --machinereadable",
                                  "snapshot slot_1 list", "snapshot slot_1 delete 2222-bbbb",
                                  "snapshot slot_1 delete 1111-aaaa"}));
    EXPECT_THAT(log, HasSubstr("Creating new snapshot for VM."));
    EXPECT_THAT(log, HasSubstr("Deleting stale snapshot."));
    EXPECT_THAT(log, HasSubstr("Checkpoint completed."));
    std::string replay = TEMP_SLOT::read(slot.dir + "/vbox_replay.txt");
    EXPECT_THAT(replay, HasSubstr("VBoxManage -q snapshot \"slot_1\" take quelk_1234\n"));
    // The blank before the line end comes from quoting the last argument; the take command ends in
    // an unquoted one and has none.
    EXPECT_THAT(replay, HasSubstr("VBoxManage -q snapshot \"slot_1\" delete \"2222-bbbb\" \n"));
    EXPECT_FALSE(vm.paused);
}

TEST_F(Snapshots, FailedTakeLeavesTheMachinePausedAndDeletesNothing) {
    runner.on("snapshot slot_1 take", FAILURE);
    std::string log =
        stderr_of([&] { EXPECT_EQ(vm.take_snapshot(60), static_cast<int>(0x80004005u)); });
    // The pause came first and the early return skips the resume, so the caller has to deal with a
    // paused machine.
    EXPECT_TRUE(vm.paused);
    EXPECT_EQ(runner.count("controlvm slot_1 resume"), 0);
    EXPECT_EQ(runner.count("snapshot slot_1 list"), 0);
    EXPECT_EQ(runner.count("snapshot slot_1 take"), 6);  // ordinary failures retried
    // The same 32 bits as 0x80004005, read as a signed int: 2147500037 - 4294967296 = -2147467259.
    EXPECT_THAT(log, HasSubstr("Error in create new snapshot for VM: -2147467259"));
    EXPECT_THAT(log, Not(HasSubstr("Checkpoint completed.")));
}

TEST_F(Snapshots, FailedStaleDeletionIsReturnedAndStopsTheWalk) {
    // The rule matches by prefix, so "delete 2222" catches the first deletion, 2222-bbbb. The new
    // snapshot has already been taken by then, yet take_snapshot() still returns the error.
    runner.on("snapshot slot_1 list", THREE).on("snapshot slot_1 delete 2222", FAILURE);
    std::string log =
        stderr_of([&] { EXPECT_EQ(vm.take_snapshot(60), static_cast<int>(0x80004005u)); });
    EXPECT_EQ(runner.count("snapshot slot_1 delete"), 1);  // not retried, 1111 left for next time
    EXPECT_THAT(log, Not(HasSubstr("Checkpoint completed.")));
}

TEST_F(Snapshots, DeleteAllRemovesEveryOneQuietly) {
    // With delete_all the starred 3333 is tried first; its failure ends the walk and is returned,
    // but not logged.
    runner.on("snapshot slot_1 list", THREE).on("snapshot slot_1 delete", FAILURE);
    std::string log = stderr_of(
        [&] { EXPECT_EQ(vm.delete_stale_snapshots(true), static_cast<int>(0x80004005u)); });
    EXPECT_THAT(log, Not(HasSubstr("Error in")));

    // The FAILURE rule would still match every delete. Clearing the calls as well lets the list
    // below start from nothing.
    runner.rules.clear();
    runner.calls.clear();
    runner.on("snapshot slot_1 list", THREE);
    EXPECT_EQ(vm.delete_stale_snapshots(true), 0);
    EXPECT_EQ(runner.joined(),
              (V{"snapshot slot_1 list", "snapshot slot_1 delete 3333-cccc",
                 "snapshot slot_1 delete 2222-bbbb", "snapshot slot_1 delete 1111-aaaa"}));
}

TEST_F(Snapshots, NoSnapshotsMeansNoDeletion) {
    runner.on("snapshot slot_1 list", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm.delete_stale_snapshots(false), 0);
    EXPECT_EQ(runner.joined(), V{"snapshot slot_1 list"});
}

TEST_F(Snapshots, RestoreCurrent) {
    // No rule matches restorecurrent here, and the runner answers an unmatched command with
    // success and no output.
    std::string log = stderr_of([&] { EXPECT_EQ(vm.restore_current_snapshot(), 0); });
    EXPECT_EQ(runner.joined(), V{"snapshot slot_1 restorecurrent"});
    EXPECT_THAT(log, HasSubstr("Restore from previously saved snapshot."));
    EXPECT_THAT(log, HasSubstr("Restore completed."));

    runner.on("snapshot slot_1 restorecurrent", FAILURE);
    log =
        stderr_of([&] { EXPECT_EQ(vm.restore_current_snapshot(), static_cast<int>(0x80004005u)); });
    // One call from the successful restore above and one from the failed restore.
    EXPECT_EQ(runner.count("snapshot slot_1 restorecurrent"), 2);  // not retried
    EXPECT_THAT(log, Not(HasSubstr("Restore completed.")));
}

TEST_F(Snapshots, TranslatedNoSnapshotIsNothingToRestore) {
    // "This machine does not have any snapshots" in another language: exit 1, no code.
    const char* none = "Diese Maschine hat keine Sicherungspunkte\n";
    // This also drops the fixture's unlimited showvminfo rule, which would otherwise answer ahead
    // of the ones added below.
    runner.rules.clear();  // each answer below is given once, in order
    // Exit status 1 without a code becomes ERR_EXEC, which makes restore_current_snapshot() query
    // the machine. This answer has no current snapshot key, so there was nothing to restore.
    runner.on_exit("snapshot slot_1 restorecurrent", none, 1, 1)
        .on("showvminfo slot_1 --machinereadable", "name=\"slot_1\"\nVMState=\"poweroff\"\n", 1);
    EXPECT_EQ(vm.restore_current_snapshot(), 0);
    // With a current snapshot the failure stands; so it does when the key cannot be read.
    runner.on_exit("snapshot slot_1 restorecurrent", none, 1, 1)
        .on("showvminfo slot_1 --machinereadable",
            "name=\"slot_1\"\nCurrentSnapshotName=\"quelk_5\"\nCurrentSnapshotUUID=\"6dc5\"\n", 1);
    EXPECT_EQ(vm.restore_current_snapshot(), ERR_EXEC);
    runner.on_exit("snapshot slot_1 restorecurrent", none, 1, 1)
        .on_exit("showvminfo slot_1 --machinereadable", "VBoxManage: error: x\n", 1, 1);
    EXPECT_EQ(vm.restore_current_snapshot(), ERR_EXEC);
    // A failure with a code is not looked into.
    runner.calls.clear();
    runner.on("snapshot slot_1 restorecurrent", FAILURE, 1);
    EXPECT_EQ(vm.restore_current_snapshot(), static_cast<int>(0x80004005u));
    EXPECT_EQ(runner.count("showvminfo"), 0);
}

TEST_F(Snapshots, DisabledCheckpointsDoNothing) {
    vm.disable_automatic_checkpoints = true;
    std::string log = stderr_of([&] {
        EXPECT_EQ(vm.take_snapshot(100), 0);
        EXPECT_EQ(vm.restore_current_snapshot(), 0);
    });
    // Both methods return before their first log line, so neither a command nor a message may
    // appear, not even a pause.
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_EQ(log, "");
}

TEST_F(Snapshots, ElapsedTimesThatNoIntHoldsAreClamped) {
    runner.on("snapshot slot_1 list", "This machine does not have any snapshots\n");
    // Converting 1e300 to int would be undefined, so it is clamped to INT_MAX, 2147483647. The
    // -0.5 below is within range and truncates to 0, without a minus sign in the name.
    vm.take_snapshot(1e300);
    vm.take_snapshot(-0.5);
    EXPECT_EQ(runner.count("snapshot slot_1 take quelk_2147483647"), 1);
    EXPECT_EQ(runner.count("snapshot slot_1 take quelk_0"), 1);
}

}  // namespace
