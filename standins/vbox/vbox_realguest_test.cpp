// How a real guest under QEMU ends decides the machine's state: a clean power-off is
// "poweroff"; a reset, a kernel panic or QEMU killed is "aborted".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vbox_test_util.h"

namespace vbtest {
namespace {

// Boots real guests from the guest bundle and checks how their end, a busy share or a port forward
// shows in the machine's state, log and command results. make_real_vm prepares the disk and the
// job, startvm boots it, and the tests then poll, because a guest needs time to boot and run its
// job. Where a test acts on a running guest, it first waits for a line the job echoes into the
// log. Without QEMU or the bundle the tests are skipped.
std::string bundle() { return std::string(VMT_SOURCE_DIR) + "/build/guest/guest-bundle.tar"; }

class VboxRealGuest : public VBoxTest {
  protected:
    // GTEST_SKIP returns from this function, so both checks come before the base SetUp and a
    // skipped test prepares nothing.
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
        // The path must be free: create_hard_link fails on an existing target, and so does
        // copy_file without an overwrite option.
        std::filesystem::remove(disk);
        std::error_code ec;
        // canonical resolves symbolic links, so the link points at the real bundle file. A hard
        // link spares a copy but cannot cross file systems; in that case the error code is set and
        // the bundle is copied.
        std::filesystem::create_hard_link(std::filesystem::canonical(bundle()), disk, ec);
        if (ec) std::filesystem::copy_file(std::filesystem::canonical(bundle()), disk);
        // The job's path does not contain the machine's name, so each call replaces the job of the
        // one before. Prepare and run one machine at a time.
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
    // Writing b to sysrq-trigger reboots Linux at once and c crashes the kernel. The panic row
    // matches only the prefix "guest-", leaving the exact reason open.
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
    // After all three endings no process of this home may be left over.
    EXPECT_TRUE(eventually([&] { return processes_of_home(home).empty(); }));
}

TEST_F(VboxRealGuest, QemuKilledLeavesTheMachineAborted) {
    make_real_vm("killed", "while :; do sleep 1; done\n");
    ASSERT_EQ(vbm({"startvm", "killed", "--type", "headless"}).exit_code, 0);
    int vm = vm_pid("killed");
    ASSERT_GT(vm, 0);
    std::vector<int> kids;
    // The assignment inside the condition keeps the last list of children, so kids is filled once
    // the wait succeeds.
    ASSERT_TRUE(eventually([&] { return !(kids = children_of(vm)).empty(); }));
    // Only the child dies here. The machine's own process lives on and can log the signal and
    // record the aborted state.
    kill(kids[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }, 60));
    EXPECT_NE(vm_log("killed").find("QEMU terminated by signal 9"), std::string::npos);
}

// A job that holds a file of the share open keeps the guest from letting go of it: saving
// fails with the reason and the machine goes on running.
TEST_F(VboxRealGuest, BusyShareFailsTheSaveAndTheMachineGoesOn) {
    // exec opens the file on descriptor 4 for as long as the job's shell lives, and "holding" is
    // echoed only after that, so the wait below guarantees a busy share.
    make_real_vm("busy", "exec 4>/shared/held\necho holding\nwhile :; do sleep 1; done\n");
    ASSERT_EQ(vbm({"startvm", "busy", "--type", "headless"}).exit_code, 0);
    ASSERT_TRUE(eventually(
        [&] { return vm_log("busy").find("main     holding") != std::string::npos; }, 120));
    Outcome snap = vbm({"snapshot", "busy", "take", "s1"});
    EXPECT_EQ(snap.exit_code, 1) << snap.all();
    EXPECT_NE(snap.all().find("the shared folder stays busy"), std::string::npos) << snap.all();
    EXPECT_EQ(state("busy"), "running");
    // The refused snapshot must not leave an entry behind.
    EXPECT_EQ(vbm({"snapshot", "busy", "list"}).out.find("s1"), std::string::npos);
    Outcome save = vbm({"controlvm", "busy", "savestate"});
    EXPECT_EQ(save.exit_code, 1) << save.all();
    EXPECT_NE(save.all().find("the shared folder stays busy"), std::string::npos) << save.all();
    EXPECT_EQ(state("busy"), "running");
    EXPECT_EQ(vbm({"controlvm", "busy", "poweroff"}).exit_code, 0);
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back.
// Closing the socket frees it for the forwarding rule; 0 is returned if a step fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True when GET / on the loopback port answers with the text within 3 s.
bool page_says(int port, const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL) == 18) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n;
        // The 3000 ms apply to each wait for data. The loop also ends when the server closes the
        // connection, and a failed connect leaves reply empty, so the result is false.
        while (poll(&p, 1, 3000) > 0 && (n = read(fd, buf, sizeof buf)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply.find(text) != std::string::npos;
}

TEST_F(VboxRealGuest, PortForwardAddedAndRemovedWhileRunning) {
    make_real_vm("fwd",
                 "mkdir -p /job/www\necho 'forwarded page' > /job/www/index.html\n"
                 "httpd -p 80 -h /job/www\necho served\nwhile :; do sleep 1; done\n");
    ASSERT_EQ(vbm({"startvm", "fwd", "--type", "headless"}).exit_code, 0);
    ASSERT_TRUE(eventually(
        [&] { return vm_log("fwd").find("main     served") != std::string::npos; }, 120));
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string rule = "web,tcp,127.0.0.1," + std::to_string(port) + ",,80";
    ASSERT_EQ(vbm({"controlvm", "fwd", "natpf1", rule}).exit_code, 0);
    // A new forward is polled for, but after the delete the page is requested just once, so the
    // rule must be gone when the command returns.
    EXPECT_TRUE(eventually([&] { return page_says(port, "forwarded page"); }, 60));
    Outcome del = vbm({"controlvm", "fwd", "natpf1", "delete", "web"});
    ASSERT_EQ(del.exit_code, 0) << del.all();
    EXPECT_FALSE(page_says(port, "forwarded page"));
    vbm({"controlvm", "fwd", "poweroff"});
}

}  // namespace
}  // namespace vbtest
