// Snapshots against the VirtualBox stand-in: checkpoints of a running machine,
// only the newest kept, and the restore after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_machine_test_util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Guest that records the restore kind it was started with.
const char* const RESTORE_GUEST =
    "#!/bin/sh\necho \"restored=$VBOX_GUEST_RESTORED\"\nwhile :; do sleep 0.1; done\n";

TEST(SnapshotsStandin, CheckpointsKeepTheNewestAndRestoreIt) {
    STANDIN_MACHINE m(RESTORE_GUEST);
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;
    ASSERT_EQ(vm.start_vm(), 0);

    for (double t : {600.0, 1200.5, 1800.9}) ASSERT_EQ(vm.take_snapshot(t), 0) << t;
    std::string listing;
    m.run({"snapshot", m.name, "list"}, listing);
    EXPECT_THAT(listing, HasSubstr("Name: quelk_1800 (UUID: "));
    EXPECT_THAT(listing, Not(HasSubstr("quelk_600")));
    EXPECT_THAT(listing, Not(HasSubstr("quelk_1200")));
    EXPECT_EQ(m.info("VMState"), "running");  // resumed after each snapshot
    EXPECT_FALSE(vm.paused);

    // Deleted newest-first: quelk_600 went at the second checkpoint, quelk_1200 at the third.
    std::vector<std::string> deletes;
    for (const std::string& l : TEMP_SLOT::lines(m.slot.dir + "/vbox_replay.txt")) {
        if (l.find(" delete ") != std::string::npos) deletes.push_back(l);
    }
    EXPECT_EQ(deletes.size(), 2u);

    ASSERT_EQ(vm.poweroff_vm(), 0);
    ASSERT_EQ(vm.restore_current_snapshot(), 0);
    vm.last_guest_log_time = {};
    ASSERT_EQ(vm.start_vm(), 0);
    EXPECT_TRUE(STANDIN_MACHINE::wait_for(
        [&] { return m.vm_log().find("restored=snapshot") != std::string::npos; }));
    ASSERT_EQ(vm.poweroff_vm(), 0);

    // Removing all, as deregistration does.
    ASSERT_EQ(vm.delete_stale_snapshots(true), 0);
    m.run({"snapshot", m.name, "list"}, listing);
    EXPECT_THAT(listing, HasSubstr("does not have any snapshots"));
}

TEST(SnapshotsStandin, TranslatedNoSnapshotsIsNothingToRestore) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    m.fault("translated");
    m.new_invocations();
    EXPECT_EQ(m.vm.restore_current_snapshot(), 0);
    // The restore said so in German; the machine-readable key decided.
    std::vector<std::string> calls = m.new_invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], HasSubstr("\"showvminfo\" \"" + m.name + "\" \"--machinereadable\""));
}

TEST(SnapshotsStandin, RestoreOfARunningMachineIsRefused) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.vm.start_vm(), 0);
    ASSERT_EQ(m.vm.take_snapshot(60), 0);
    capture_stderr();
    int rc = m.vm.restore_current_snapshot();
    std::string log = captured_stderr();
    EXPECT_NE(rc, 0);
    EXPECT_THAT(log, Not(HasSubstr("Restore completed.")));
}

}  // namespace
