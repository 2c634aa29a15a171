/*
 * Runs setup_environment() against a scripted VBoxManage and checks the user home it picks,
 * whether that home is exported, and the banner built from the version answer. Tests about the
 * home set VBOX_USER_HOME and HOME through SCOPED_ENV before the call, since the code reads them
 * with getenv() at that moment. The runner answers with the first rule that matches, so tests
 * needing another version answer clear the fixture's rule first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runtime/runtime_test_util.h"
#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAre;

namespace {

class SetupEnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runner.on("--version", "7.0.14r161095\n");
        // The fallback home is reached through project/.., which resolves only if project exists.
        mkdir((slot.dir + "/project").c_str(), 0755);
    }
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};
};

TEST_F(SetupEnvironmentTest, UserHomeFromEnvironmentAndBannerWithoutLineEnd) {
    SCOPED_ENV user_home("VBOX_USER_HOME", "/srv/vbox");
    SCOPED_ENV home("HOME", "/home/u");
    vm.install_dir = "stale";
    EXPECT_EQ(vm.setup_environment(), 0);
    EXPECT_EQ(vm.vbox_user_home, "/srv/vbox");
    EXPECT_EQ(vm.install_dir, "");
    EXPECT_EQ(vm.version_banner, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
    ASSERT_GE(runner.calls.size(), 1u);
    EXPECT_THAT(runner.calls[0], ElementsAre("VBoxManage", "-q", "--version"));
    // The replay line keeps the blank that ends the command text, while the argument list above
    // has none.
    EXPECT_EQ(TEMP_SLOT::lines("vbox_replay.txt")[0], "VBoxManage -q --version ");
}

TEST_F(SetupEnvironmentTest, HomeGivesDotVirtualBox) {
    SCOPED_ENV user_home("VBOX_USER_HOME", nullptr);
    SCOPED_ENV home("HOME", "/home/u");
    EXPECT_EQ(vm.setup_environment(), 0);
    EXPECT_EQ(vm.vbox_user_home, "/home/u/.VirtualBox");
    // A home derived from HOME is stored but not exported; only the sandbox or no-HOME branch
    // calls setenv().
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
}

TEST_F(SetupEnvironmentTest, NoHomeOrSandboxUsesProjectNeighbourAndExportsIt) {
    std::string expected = slot.dir + "/project/../virtualbox";
    for (bool sandbox : {false, true}) {
        // These also undo the setenv() made by the code under test, so the second round starts
        // from its own values. That round finds the directory already made.
        SCOPED_ENV user_home("VBOX_USER_HOME", sandbox ? "/srv/vbox" : nullptr);
        SCOPED_ENV home("HOME", sandbox ? "/home/u" : nullptr);
        init_data_for_test().using_sandbox = sandbox;
        EXPECT_EQ(vm.setup_environment(), 0);
        EXPECT_EQ(vm.vbox_user_home, expected);
        struct stat st;
        EXPECT_EQ(stat(expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), expected);
    }
}

TEST_F(SetupEnvironmentTest, FailedVersionCheckIsReturned) {
    runner.rules.clear();
    // The scripted exit status is 0, so the failure is recognised from the code in the text alone.
    runner.on("--version", "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    capture_stderr();
    EXPECT_EQ(static_cast<uint32_t>(vm.setup_environment()), 0x80004005u);
    captured_stderr();
    EXPECT_EQ(vm.version_banner, "");
    // Retried as any failure of a command that asks for it, then given up.
    EXPECT_EQ(runner.count("--version"), 6);
    EXPECT_EQ(runner.count("list systemproperties"), 0);
}

TEST_F(SetupEnvironmentTest, WarningsBeforeTheVersionAreSkippedAndNoVersionFails) {
    runner.rules.clear();
    // Good for one answer; the next --version call falls through to the rule added below.
    runner.on("--version",
              "WARNING: Environment variable LOGNAME or USER does not correspond to effective "
              "user id.\n7.1.4r165100\n",
              1);
    EXPECT_EQ(vm.setup_environment(), 0);
    EXPECT_EQ(vm.version_banner, "VirtualBox VboxManage Interface (Version: 7.1.4r165100)");
    EXPECT_TRUE(vm.version_newer_than(4, 3, 0));

    // A banner without a version must not pass for 0.0.0.
    runner.on("--version", "WARNING: The vboxdrv kernel module is not loaded.\n");
    // A failed check leaves the banner untouched, so the old one must go for the later comparison
    // to mean anything.
    vm.version_banner.clear();
    capture_stderr();
    EXPECT_EQ(vm.setup_environment(), ERR_NOT_FOUND);
    std::string log = captured_stderr();
    EXPECT_EQ(vm.version_banner, "");
    EXPECT_THAT(log, testing::HasSubstr("No version in the answer of VBoxManage --version:\n"
                                        "WARNING: The vboxdrv kernel module is not loaded.\n"));
}

}  // namespace
