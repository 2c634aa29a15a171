// Reading host, installation and statistics output of VBoxManage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmcontrol/vbox_output.h"

namespace {

const char* const HOSTINFO =
    "Host Information:\n"
    "\n"
    "Host time: 2024-03-01T10:11:12.345000000Z\n"
    "Processor online count: 8\n"
    "Processor count: 8\n"
    "Processor online core count: 4\n"
    "Processor core count: 4\n"
    "Processor supports HW virtualization: yes\n"
    "Processor supports PAE: yes\n"
    "Processor#0 speed: 3600 MHz\n"
    "Processor#0 description: Intel(R) Core(TM) i7\n"
    "Memory size: 32000 MByte\n"
    "Memory available: 20000 MByte\n"
    "Operating system: Linux\n"
    "Operating system version: 6.5.0-14-generic\n";

const char* const KERNEL_WARNING =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.5.0-14-generic) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

TEST(CheckHostInfo, Outcomes) {
    using L = std::vector<std::string>;
    const std::string comm = "WARNING: Communication with VM Hypervisor failed.";
    struct Case {
        const char* name;
        bool ok;
        std::string output;
        bool usable;
        std::string message;
        L lines;
    } cases[] = {
        {"usable", true, HOSTINFO, true, "", {}},
        {"command failed with a host listing", false, HOSTINFO, false, "", {}},
        {"empty output: both warnings, the second message",
         true,
         "",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", comm}},
        {"no processor count",
         true,
         "VBoxManage: error: Failed to create the VirtualBox object!\n",
         false,
         "Communication with VM Hypervisor failed.",
         {comm}},
        {"kernel module warning with a listing",
         true,
         std::string(KERNEL_WARNING) + HOSTINFO,
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The vboxdrv kernel module is not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"kernel module warning alone",
         true,
         KERNEL_WARNING,
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {comm, "WARNING: The vboxdrv kernel module is not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
    };
    for (const Case& c : cases) {
        vbox_output::HOST_INFO_CHECK r = vbox_output::check_host_info_output(c.ok, c.output);
        EXPECT_EQ(r.usable, c.usable) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.log_lines, c.lines) << c.name;
    }
}

TEST(LineValue, SystemPropertiesAndBridgedInterfaces) {
    const std::string props =
        "API version:                     7_0\n"
        "Default machine folder:          /home/u/VirtualBox VMs\n"
        "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
        "Log history count:               3\n";
    EXPECT_EQ(vbox_output::line_value(props, "Default Guest Additions ISO:"),
              "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    EXPECT_EQ(vbox_output::line_value("Default Guest Additions ISO:     \nLog history count: 3\n",
                                      "Default Guest Additions ISO:"),
              "");
    EXPECT_EQ(vbox_output::line_value(props, "User language:"), "");

    const std::string bridged =
        "Name:            en0: Wi-Fi (AirPort)\n"
        "GUID:            30687465-0000-4000-8000-0800272f2a0b\n"
        "DHCP:            Disabled\n"
        "Status:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-en0\n"
        "\n"
        "Name:            eth1\n";
    EXPECT_EQ(vbox_output::line_value(bridged, "Name:"), "en0: Wi-Fi (AirPort)");
    EXPECT_EQ(vbox_output::line_value("Name:            eth0", "Name:"), "eth0");
}

TEST(SumCounters, DebugvmStatistics) {
    struct Case {
        const char* name;
        std::string output;
        double total;
    } cases[] = {
        {"two devices",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
         "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
         "<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/pcnet#1/ReceiveBytes\"/>\n"
         "</Statistics>\n\n",
         1234},
        {"large counter",
         "<Counter c=\"79582107000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n",
         79582107000.0},
        {"no counters", "<?xml version=\"1.0\"?>\n<Statistics>\n</Statistics>\n", 0},
        {"value attributes are not counters", "<U64 val=\"55\" unit=\"bytes\" name=\"/x\"/>\n", 0},
        {"junk value skipped", "<Counter c=\"abc\"/><Counter c=\"5\"/>", 5},
        {"no hex, inf or nan",
         "<Counter c=\"0x10\"/><Counter c=\"inf\"/><Counter c=\"nan\"/><Counter c=\"2\"/>", 2},
        {"unterminated value", "<Counter c=\"77", 77},
        {"error output", "VBoxManage: error: Machine 'slot_1' is not currently running.\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(vbox_output::sum_counters(c.output), c.total) << c.name;
}

TEST(BannerVersion, Forms) {
    const std::string p = "VirtualBox VboxManage Interface (Version: ";
    struct Case {
        std::string banner;
        bool ok;
        int a, b, c;
    } cases[] = {
        {p + "7.0.14r161095)", true, 7, 0, 14},
        {p + "4.3.12r93733)", true, 4, 3, 12},
        {p + "6.1.38_Ubuntur153438)", true, 6, 1, 38},
        {p + "7.1.4_RC1r12345)", true, 7, 1, 4},
        {p + "7.0)", false, 0, 0, 0},
        {p + ")", false, 0, 0, 0},
        {p + "x.y.z)", false, 0, 0, 0},
        {"7.0.14r161095", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int a = -1, b = -1, r = -1;
        EXPECT_EQ(vbox_output::parse_banner_version(c.banner, a, b, r), c.ok) << c.banner;
        if (c.ok) {
            EXPECT_EQ(a, c.a) << c.banner;
            EXPECT_EQ(b, c.b) << c.banner;
            EXPECT_EQ(r, c.c) << c.banner;
        }
    }
}

}  // namespace
