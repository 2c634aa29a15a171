// Queries and throttles against the VirtualBox stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/errors.h"
#include "vmcontrol/standin_machine_test_util.h"

using ::testing::HasSubstr;

namespace {

TEST(QueriesStandin, HostAndInstallation) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;
    std::string message;
    EXPECT_TRUE(vm.check_host_info(message));
    m.fault("empty-hostinfo count=1");
    EXPECT_FALSE(vm.check_host_info(message));
    EXPECT_EQ(message, "Communication with VM Hypervisor failed.");

    EXPECT_TRUE(vm.has_extension_pack());
    m.fault("no-extpack");
    EXPECT_FALSE(vm.has_extension_pack());

    std::string iso;
    EXPECT_EQ(vm.find_guest_additions(iso), 0);
    EXPECT_EQ(iso, std::string(VMT_STANDIN_BIN) + "/VBoxGuestAdditions.iso");
    m.fault("additions-iso /nonexistent/additions.iso");
    EXPECT_EQ(vm.find_guest_additions(iso), ERR_NOT_FOUND);
    EXPECT_EQ(iso, "");

    m.fault("bridgedif en0: Wi-Fi (AirPort)");
    std::string name;
    EXPECT_EQ(vm.find_default_interface(name), 0);
    EXPECT_EQ(name, "en0: Wi-Fi (AirPort)");
}

TEST(QueriesStandin, ThrottlesAndCableWhileRunningAndStopped) {
    STANDIN_MACHINE m;
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;

    // Stopped: the cable is a setting.
    ASSERT_EQ(vm.set_network_enabled(false), 0);
    EXPECT_EQ(m.info("cableconnected1"), "off");
    ASSERT_EQ(vm.set_network_enabled(true), 0);
    EXPECT_EQ(m.info("cableconnected1"), "on");

    ASSERT_EQ(vm.start_vm(), 0);
    ASSERT_EQ(vm.poll_vm_state(false), 0);
    ASSERT_TRUE(vm.active);

    ASSERT_EQ(vm.set_cpu_throttle(50), 0);
    EXPECT_EQ(m.info("cpuexecutioncap"), "50");

    ASSERT_EQ(vm.set_network_throttle(256), 0);
    EXPECT_THAT(m.info("BandwidthGroup0"), HasSubstr(std::to_string(256 * 1024)));
    ASSERT_EQ(vm.set_network_throttle(0), 0);
    EXPECT_THAT(m.info("BandwidthGroup0"), HasSubstr(std::to_string(1024LL * 1024 * 1024 * 1024)));

    // Running: modifyvm would meet the session lock; the link goes through the console.
    ASSERT_EQ(vm.set_network_enabled(false), 0);
    EXPECT_TRUE(vm.network_disabled);
    EXPECT_EQ(m.info("cableconnected1"), "off");
    ASSERT_EQ(vm.set_network_enabled(true), 0);
    EXPECT_EQ(m.info("cableconnected1"), "on");
    EXPECT_EQ(m.vm.poweroff_vm(), 0);
}

TEST(QueriesStandin, NetworkCountersAndCpuTime) {
    // The guest reports its traffic through the stand-in and burns some CPU.
    STANDIN_MACHINE m(
        "#!/bin/sh\necho '1234 5678' > \"$VBOX_GUEST_NETSTAT\"\n"
        "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done\necho burned\nwhile :; do sleep 0.1; "
        "done\n");
    ASSERT_TRUE(m.ok);
    vboxmanage::VBOX_VM& vm = m.vm;
    ASSERT_EQ(vm.start_vm(), 0);
    ASSERT_TRUE(
        STANDIN_MACHINE::wait_for([&] { return m.vm_log().find("burned") != std::string::npos; }));
    double received = 0, sent = 0;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_EQ(vm.get_bytes_sent(sent), 0);
    EXPECT_EQ(received, 1234);
    EXPECT_EQ(sent, 5678);

    double cpu = vm.get_cpu_time();
    EXPECT_GT(cpu, 0.0);  // the guest is a descendant of the VM process
    ASSERT_EQ(vm.poweroff_vm(), 0);
    // The peak survives the process and never goes down; the VM process may have used a
    // little more while it ended (its exit status not yet collected, it still counts).
    double after = vm.get_cpu_time();
    EXPECT_GE(after, cpu);
    EXPECT_GE(vm.get_cpu_time(), after);
}

}  // namespace
