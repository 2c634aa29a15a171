// Time limits against the VirtualBox stand-in: a hung VBoxManage is stopped and collected,
// and the start sequence takes the hang for a temporary problem.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/quelk_api.h"
#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/standin_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::HasSubstr;

namespace {

// Processes that carry this VirtualBox home in their environment.
std::vector<int> processes_of(const std::string& home) {
    std::vector<int> pids;
    std::string want = "VBOX_USER_HOME=" + home;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream env("/proc/" + std::string(e->d_name) + "/environ");
        std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\0', start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, end - start, want) == 0) pids.push_back(pid);
            start = end + 1;
        }
    }
    if (d) closedir(d);
    return pids;
}

TEST(RunnerStandin, HungQueryIsStoppedAfterItsLimitWithNoChildLeft) {
    STANDIN_SLOT slot;
    quelk_runtime_status().quit_request = 0;
    quelk_runtime_status().no_heartbeat = 0;
    slot.faults("hang showvminfo count=1\n");
    CAPPED_WAIT_RUNNER runner(0.05, 1, 1);
    vboxmanage::VBOX_VM vm{runner};
    vm.machine_name = "quelk_hung";
    capture_stderr();
    int rc = vm.prepare_and_start(false);
    std::string log = captured_stderr();

    // The registration probe hung: a temporary problem, nothing created or started.
    EXPECT_EQ(rc, VBOX_TEMPORARY_PROBLEM);
    EXPECT_THAT(log, HasSubstr("VBoxManage did not finish within 1 seconds and was stopped. "
                               "(registration detection)\n"));
    EXPECT_EQ(slot.invoked("\"showvminfo\" \"quelk_hung\""), 1);
    EXPECT_EQ(slot.invoked("\"createvm\""), 0);
    EXPECT_THAT(processes_of(slot.home), testing::IsEmpty());
    EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -182\n"));

    // The hang was spent: the next probe answers at once.
    EXPECT_EQ(vm.check_registration(), ERR_NOT_FOUND);
}

}  // namespace
