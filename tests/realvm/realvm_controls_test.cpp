// What the client's preferences and requests change on a running machine: its CPU
// cap, the network's bandwidth limit and cable, and the forwarded port on the host.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "realvm.h"

using ::testing::HasSubstr;

namespace realvm {
namespace {

using RealVmControls = REAL_VM;

// Whether something accepts a connection on 127.0.0.1:port.
bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int forwarded_port(const SCENARIO& sc) {
    std::string webapi = sc.slot_file("vbox_webapi.xml");
    size_t at = webapi.find("<host_port>");
    return at == std::string::npos ? 0 : std::atoi(webapi.c_str() + at + 11);
}

TEST_F(RealVmControls, PreferencesAndNetworkRequestsReachTheRunningMachine) {
    use_guest("ticker",
              job_xml("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                      "<completion_trigger_file>quelk_job_done</completion_trigger_file>\n"));
    int port = 0;
    auto value_becomes = [this](const std::string& key, const std::string& value) {
        return SCENARIO::wait_until([&] { return vm_info(key) == value; });
    };
    RUN_RESULT r =
        run({"--cpu-limit", "50", "--max-up", "51200", "--max-down", "102400"}, [&](SCENARIO& sc) {
            ASSERT_TRUE(wait_for_guest("ticker: tick 2")) << sc.log();
            EXPECT_TRUE(value_becomes("cpuexecutioncap", "50"));
            // The smaller rate, in kilobytes a second, on the machine's bandwidth group.
            std::string group = machine() + "_net";
            EXPECT_TRUE(SCENARIO::wait_until([&] {
                return vbox({"bandwidthctl", machine(), "list", "--machinereadable"})
                           .out.find("\"" + group + "\",Network,51200") != std::string::npos;
            })) << vbox({"bandwidthctl", machine(), "list", "--machinereadable"}).out;

            // The forward listens on the host while the machine runs.
            port = forwarded_port(sc);
            ASSERT_GT(port, 0);
            EXPECT_THAT(vm_info("Forwarding(0)"),
                        HasSubstr(",tcp,127.0.0.1," + std::to_string(port) + ",,80"));
            EXPECT_TRUE(port_accepts(port)) << "nothing listens on the forwarded port " << port;

            sc.send("pref:cpu_usage_limit=30+reread");
            EXPECT_TRUE(value_becomes("cpuexecutioncap", "30"));

            // Network suspension pulls the cable and keeps the machine running.
            EXPECT_EQ(vm_info("cableconnected1"), "on");
            sc.send("network_suspend");
            EXPECT_TRUE(value_becomes("cableconnected1", "off"));
            EXPECT_EQ(vm_state(), "running");
            sc.send("network_resume");
            EXPECT_TRUE(value_becomes("cableconnected1", "on"));
            guest_writes("quelk_job_done", "0\n0\n");
        });
    expect_finished(r, 0);
    EXPECT_EQ(r.first("web_graphics_url").get("url"), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s->count_invocations({"controlvm", "pause"}), 0);
    expect_removed();
    EXPECT_FALSE(port_accepts(port)) << "the forwarded port outlived the machine";
}

}  // namespace
}  // namespace realvm
