// How a real guest under QEMU ends decides the machine's state: a clean power-off is
// "poweroff"; a reset, a kernel panic or QEMU killed is "aborted".
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vbox_test_util.h"

namespace vbtest {
namespace {

std::string bundle() { return std::string(VMT_SOURCE_DIR) + "/build/guest/guest-bundle.tar"; }

class VboxRealGuest : public VBoxTest {
  protected:
    void SetUp() override {
        if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
            GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
        if (!exists(bundle())) GTEST_SKIP() << "no guest bundle at " << bundle();
        VBoxTest::SetUp();
    }
    // A machine whose disk is the guest bundle and whose guest runs the job program.
    void make_real_vm(const std::string& vm, const std::string& job) {
        make_vm(vm, "");
        std::string disk = slot + "/" + vm + ".vdi";
        std::filesystem::remove(disk);
        std::error_code ec;
        std::filesystem::create_hard_link(std::filesystem::canonical(bundle()), disk, ec);
        if (ec) std::filesystem::copy_file(std::filesystem::canonical(bundle()), disk);
        spit(slot + "/shared/guest_job", job);
    }
};

TEST_F(VboxRealGuest, HowTheGuestEndsIsTheMachineState) {
    struct Case {
        const char* name;
        const char* job;
        const char* state;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"off", "echo bye\n", "poweroff", "Guest powered off"},
        {"reset", "echo b > /proc/sysrq-trigger\n", "aborted", "Guest stopped: guest-reset"},
        {"panic", "echo c > /proc/sysrq-trigger\n", "aborted", "Guest stopped: guest-"},
    };
    for (const auto& c : cases) {
        make_real_vm(c.name, c.job);
        ASSERT_EQ(vbm({"startvm", c.name, "--type", "headless"}).exit_code, 0) << c.name;
        EXPECT_TRUE(eventually([&] { return state(c.name) == c.state; }, 120))
            << c.name << ": " << state(c.name) << "\n"
            << vm_log(c.name);
        EXPECT_NE(vm_log(c.name).find(c.log), std::string::npos) << c.name << "\n"
                                                                 << vm_log(c.name);
    }
    EXPECT_TRUE(eventually([&] { return processes_of_home(home).empty(); }));
}

TEST_F(VboxRealGuest, QemuKilledLeavesTheMachineAborted) {
    make_real_vm("killed", "while :; do sleep 1; done\n");
    ASSERT_EQ(vbm({"startvm", "killed", "--type", "headless"}).exit_code, 0);
    int vm = vm_pid("killed");
    ASSERT_GT(vm, 0);
    std::vector<int> kids;
    ASSERT_TRUE(eventually([&] { return !(kids = children_of(vm)).empty(); }));
    kill(kids[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }, 60));
    EXPECT_NE(vm_log("killed").find("QEMU terminated by signal 9"), std::string::npos);
}

}  // namespace
}  // namespace vbtest
