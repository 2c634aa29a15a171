// Reading host, installation and statistics output of VBoxManage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmcontrol/real_outputs_test_util.h"
#include "vmcontrol/vbox_output.h"

namespace {

// Feeds the vbox_output parsers with hand-written samples and recorded answers, and checks both
// the parsed values and the refusals. Most tests walk a table of cases and attach the case's name
// or input to a failure, so one broken case does not hide the rest. The samples at the top are
// shared between tests, so changing one can affect more than the host check. Recorded answers are
// fetched by version and a step name through real_output. No VBoxManage process is started by the
// code here.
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

// Keeps the layout of the English listing but none of its labels, to show that usability does not
// hang on them. The literal is split before the final "e:" because a hex escape takes in all hex
// digits that follow, and "\x9fe" would be read as one escape.
const char* const TRANSLATED_HOSTINFO =
    "Host-Informationen:\n"
    "\n"
    "Host-Zeit: 2024-03-01T10:11:12.345000000Z\n"
    "Prozessoren online: 8\n"
    "Prozessoranzahl: 8\n"
    "Speichergr\xc3\xb6\xc3\x9f"
    "e: 32000 MByte\n";

// The parser looks for the first sentence as one unbroken piece, so it must not be wrapped. The
// kernel version in the second line matters too: VersionLine uses this text to show that a version
// in the middle of a line is not picked up.
const char* const KERNEL_WARNING =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.5.0-14-generic) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// Usability, message and log lines are compared separately, because a case can log two lines and
// still carry a single message. The kernel warning is tried with and without a listing behind it,
// and gives the same result both times.
TEST(CheckHostInfo, Outcomes) {
    using L = std::vector<std::string>;
    // Shared by three cases. In the empty-output case it comes second, and the vector comparison
    // checks that order as well as the text.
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
        {"command failed with a host listing",
         false,
         HOSTINFO,
         false,
         "Communication with VM Hypervisor failed.",
         {comm}},
        // A language chosen in VirtualBox's settings translates every label.
        {"translated labels", true, TRANSLATED_HOSTINFO, true, "", {}},
        {"empty output: both warnings, the second message",
         true,
         "",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", comm}},
        {"an error line",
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
         {"WARNING: The vboxdrv kernel module is not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
    };
    for (const Case& c : cases) {
        vbox_output::HOST_INFO_CHECK r = vbox_output::check_host_info_output(c.ok, c.output);
        EXPECT_EQ(r.usable, c.usable) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        // Compares the complete list, so an extra warning fails the case just as a missing one
        // does.
        EXPECT_EQ(r.log_lines, c.lines) << c.name;
    }
}

TEST(LineValue, SystemPropertiesAndBridgedInterfaces) {
    const std::string props =
        "API version:                     7_0\n"
        "Default machine folder:          /home/u/VirtualBox VMs\n"
        "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
        "Log history count:               3\n";
    // The value sits on the third of four lines, so this also checks that reading stops at the end
    // of its own line.
    EXPECT_EQ(vbox_output::line_value(props, "Default Guest Additions ISO:"),
              "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    // A blank value must not run on into the next line: the newline bounds it, and trimming leaves
    // nothing.
    EXPECT_EQ(vbox_output::line_value("Default Guest Additions ISO:     \nLog history count: 3\n",
                                      "Default Guest Additions ISO:"),
              "");
    // An absent label gives the same empty string as the blank value above.
    EXPECT_EQ(vbox_output::line_value(props, "User language:"), "");

    const std::string bridged =
        "Name:            en0: Wi-Fi (AirPort)\n"
        "GUID:            30687465-0000-4000-8000-0800272f2a0b\n"
        "DHCP:            Disabled\n"
        "Status:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-en0\n"
        "\n"
        "Name:            eth1\n";
    // The value contains a colon itself and must come back whole. "VBoxNetworkName:" also contains
    // the label, but the first occurrence is the one that is used.
    EXPECT_EQ(vbox_output::line_value(bridged, "Name:"), "en0: Wi-Fi (AirPort)");
    // Without a final newline the value runs to the end of the text.
    EXPECT_EQ(vbox_output::line_value("Name:            eth0", "Name:"), "eth0");
}

// The first case adds 1000 and 234 to 1234, one counter for each device. The others cover a value
// too large for 32 bits, attributes that are not counters, and values strtod might accept although
// they are not plain decimals.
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
    // Skipped values must leave the valid ones untouched: "abc" beside "5" gives 5, and 0x10, inf
    // and nan beside "2" give 2.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(vbox_output::sum_counters(c.output), c.total) << c.name;
}

TEST(BannerVersion, Forms) {
    // The prefix has to match exactly, which is why the bare "7.0.14r161095" is refused although
    // its numbers are well formed.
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
        // No expected part is -1, so a result the parser forgot to write would show up as a
        // mismatch.
        int a = -1, b = -1, r = -1;
        EXPECT_EQ(vbox_output::parse_banner_version(c.banner, a, b, r), c.ok) << c.banner;
        // For a refused banner only the return value is compared; the zeros in those rows are
        // fillers.
        if (c.ok) {
            EXPECT_EQ(a, c.a) << c.banner;
            EXPECT_EQ(b, c.b) << c.banner;
            EXPECT_EQ(r, c.c) << c.banner;
        }
    }
}

}  // namespace

namespace {

TEST(VersionLine, FirstLineStartingWithAVersion) {
    // A warning that comes ahead of the version. It begins with a word, so the search has to pass
    // over it to the next line.
    const std::string login_warning =
        "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n";
    struct Case {
        std::string output;
        bool found;
        std::string line;
    } cases[] = {
        {"7.0.14r161095\n", true, "7.0.14r161095"},
        {"7.0.14r161095", true, "7.0.14r161095"},
        {"6.1.38_Ubuntur153438\r\n", true, "6.1.38_Ubuntur153438"},
        {login_warning + "7.1.4r165100\n", true, "7.1.4r165100"},
        {std::string(KERNEL_WARNING) + login_warning + "7.2.6r172322\n", true, "7.2.6r172322"},
        // The kernel-module block holds a kernel version, but not at a line start.
        {KERNEL_WARNING, false, ""},
        {login_warning, false, ""},
        {"", false, ""},
        {"7\n", false, ""},
        {"r161095 7.0.14\n", false, ""},
        {"VBoxManage: error: 7.0.14 failed\n", false, ""},
    };
    for (const Case& c : cases) {
        // A marker shows whether the output was written: after a failed search it must still read
        // "unchanged". In the successful cases the whole line is expected, without its line ending
        // but with its revision.
        std::string line = "unchanged";
        EXPECT_EQ(vbox_output::version_line(c.output, line), c.found) << c.output;
        EXPECT_EQ(line, c.found ? c.line : "unchanged") << c.output;
    }
}

// Each row combines a version, the outcome of listing the packs, the listing itself and the system
// properties. The rows for 7.2.5 and 7.2.6 sit on either side of the boundary from which a
// built-in server counts.
TEST(RemoteDesktop, PackNameAndModuleByVersion) {
    // Old and new samples differ in the pack's name and version but both carry the module, so
    // either name must be accepted below 7.2.6.
    const std::string old_pack =
        "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
        "Version:        7.0.14\nVRDE Module:    VBoxVRDP\nUsable:         true\n";
    const std::string new_pack =
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
        "Version:        7.1.4\nVRDE Module:    VBoxVRDP\nUsable:         true\n";
    // 7.2.6's pack: no module of its own.
    const std::string pack_726 =
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        "
        "7.2.6\nRevision:       172322\nEdition:        \nDescription:    Oracle Cloud "
        "Infrastructure integration, PXE ROM.\nVRDE Module:    \nCrypto Module:  \nUsable:     "
        "    true\nWhy unusable:   \n";
    // The module belongs to another pack than the named one.
    const std::string module_elsewhere =
        "Extension Packs: 2\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:    "
        "\n\nPack no. 1:   Someone's RDP\nVRDE Module:    VBoxVRDP\n";
    // The module's name in the description only.
    const std::string described =
        "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
        "Description:    with VBoxVRDP removed\nVRDE Module:    \n";
    // Has a heading but no pack block, so any true result with this listing must come from the
    // properties.
    const std::string none = "Extension Packs: 0\n";
    // Labels in the language chosen in VirtualBox's settings; names stay.
    const std::string translated =
        "Erweiterungspakete: 1\nPaket Nr. 0:   Oracle VirtualBox Extension Pack\n"
        "Version:        7.1.4\nVRDE-Modul:     VBoxVRDP\n";
    // Paired with the translated form below: only the token at the end is the same, and it alone
    // must decide. With 7.2.5 the same text has to be ignored.
    const std::string built_in = "Remote desktop ExtPack:          Built-in-VBoxVRDP\n";
    const std::string built_in_translated = "Fernsteuerungs-Erweiterung:      Built-in-VBoxVRDP\n";
    // The label is present but its value is empty, so finding the label must not be enough. With
    // this text only a pack that brings the module makes the server available.
    const std::string no_library = "Remote desktop ExtPack:          \n";
    struct Case {
        int a, b, c;
        bool ok;
        std::string extpacks;
        std::string properties;
        bool available;
    } cases[] = {
        {6, 1, 50, true, old_pack, "", true},
        {7, 0, 14, true, old_pack, "", true},
        // The rename happened within 7.1.x: either name, at any version below 7.2.6.
        {7, 0, 14, true, new_pack, "", true},
        {7, 1, 10, true, old_pack, "", true},
        {7, 1, 4, true, translated, "", true},
        {7, 2, 5, true, new_pack, "", true},
        {7, 0, 14, false, old_pack, "", false},
        {7, 0, 14, true, none, "", false},
        {7, 0, 14, true, module_elsewhere, "", false},
        {7, 0, 14, true, described, "", false},
        {7, 2, 5, true, pack_726, "", false},
        // Before 7.2.6 nothing is built in, whatever the properties say.
        {7, 2, 5, true, none, built_in, false},
        // From 7.2.6 only where the library is there.
        {7, 2, 6, true, pack_726, built_in, true},
        {7, 2, 6, true, none, built_in_translated, true},
        {7, 2, 6, false, "", built_in, true},
        {7, 2, 6, true, pack_726, no_library, false},
        {7, 2, 6, true, none, "", false},
        {7, 2, 6, true, new_pack, no_library, true},
        {7, 2, 6, true, module_elsewhere, no_library, true},
        {8, 0, 0, true, none, built_in, true},
    };
    // Note the last rows: with 7.2.6 the module may belong to any pack, so module_elsewhere is
    // accepted there, while 7.0.14 refuses it because the named pack's block has no module.
    for (const Case& c : cases) {
        EXPECT_EQ(
            vbox_output::remote_desktop_available(c.a, c.b, c.c, c.ok, c.extpacks, c.properties),
            c.available)
            << c.a << "." << c.b << "." << c.c << " ok=" << c.ok << "\n"
            << c.extpacks << "--\n"
            << c.properties;
    }
}

TEST(RemoteDesktop, RealAnswersWithoutAPackHaveNone) {
    for (const std::string& v : real_versions()) {
        REAL_OUTPUT packs = real_output(v, "04-list-extpacks");
        REAL_OUTPUT properties = real_output(v, "03-list-systemproperties");
        // The calls below pass true for the command's success, which holds only if the recorded
        // command did succeed. Stopping here keeps a failed recording from passing as a host
        // without packs.
        ASSERT_EQ(packs.exit_status, 0) << v;
        // The version is given by hand, not taken from the recording, so each answer is tried
        // under the rules for both sides of 7.2.6.
        EXPECT_FALSE(vbox_output::remote_desktop_available(7, 0, 10, true, packs.out, ""));
        EXPECT_FALSE(
            vbox_output::remote_desktop_available(7, 2, 6, true, packs.out, properties.out))
            << v;
    }
}

// The rows follow the order of the search: a "Name:" line at the start of a line first, then the
// network name. In the translated listing only the second step can succeed, and it must return
// enp3s0, the first of the two interfaces.
TEST(BridgedInterface, NameLineElseTheUntranslatedNetworkName) {
    const std::string block =
        "Name:            eth0\nGUID:            30687465-0000-4000-8000-0242ac110002\n"
        "DHCP:            Disabled\nIPAddress:       172.17.0.2\nStatus:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n";
    const std::string translated =
        "Nom :            enp3s0\nÉtat :           Up\n"
        "Nom du réseau VBox : HostInterfaceNetworking-enp3s0\n\n"
        "Nom :            wlan0\nNom du réseau VBox : HostInterfaceNetworking-wlan0\n";
    struct Case {
        const char* name;
        std::string listing;
        std::string interface;
    } cases[] = {
        {"plain", block, "eth0"},
        {"first of two", block + "Name:            br0\n", "eth0"},
        {"translated labels", translated, "enp3s0"},
        // "VBoxNetworkName:" holds "Name:" but does not start with it.
        {"only the network line", "VBoxNetworkName: HostInterfaceNetworking-eth1\n", "eth1"},
        {"empty name line", "Name:   \nVBoxNetworkName: HostInterfaceNetworking-eth2\n", "eth2"},
        {"neither", "Nom :            eth0\n", ""},
        {"no interfaces", "", ""},
        {"error", "VBoxManage: error: Failed to create the VirtualBox object!\n", ""},
    };
    for (const Case& c : cases) {
        // An empty expectation stands for no interface, which find_default_interface turns into
        // ERR_NOT_FOUND.
        EXPECT_EQ(vbox_output::bridged_interface(c.listing), c.interface) << c.name;
    }
}

TEST(CurrentSnapshot, KeyOfTheRealAnswers) {
    for (const std::string& v : real_versions()) {
        // The two recordings of a version form a pair, one without and one with a snapshot, so a
        // parser that gave the same answer for both would fail.
        EXPECT_FALSE(vbox_output::has_current_snapshot(real_output(v, "13-showvminfo-mr").out))
            << v;
        EXPECT_TRUE(
            vbox_output::has_current_snapshot(real_output(v, "17-showvminfo-mr-with-snapshot").out))
            << v;
    }
    // A key inside a value is no key.
    EXPECT_FALSE(vbox_output::has_current_snapshot("description=\"x\nCurrentSnapshotName=\"a\"\n"));
    // Here the complete UUID key does occur, but behind "description=", so only the rule that it
    // must open the line refuses it. The case before it has a different key, CurrentSnapshotName,
    // at the start of a line.
    EXPECT_FALSE(vbox_output::has_current_snapshot("description=\"see CurrentSnapshotUUID=\"\n"));
}

// Real listings must pass without a single log line; a warning text that happened to match an
// ordinary answer would show up here.
TEST(HostInfo, RealAnswersAreUsable) {
    for (const std::string& v : real_versions()) {
        REAL_OUTPUT r = real_output(v, "02-list-hostinfo");
        vbox_output::HOST_INFO_CHECK check =
            vbox_output::check_host_info_output(r.exit_status == 0, r.joined());
        EXPECT_TRUE(check.usable) << v << "\n" << check.message;
        EXPECT_TRUE(check.log_lines.empty()) << v;
    }
}

TEST(VersionLine, RealAnswers) {
    std::string line;
    // An assertion, because without a found line the comparison below would only test the string's
    // earlier content.
    ASSERT_TRUE(vbox_output::version_line(real_output("7.0.10", "01-version").out, line));
    EXPECT_EQ(line, "7.0.10r158379");
    ASSERT_TRUE(vbox_output::version_line(real_output("6.1.36", "01-version").out, line));
    // Seven characters cover "6.1.36r", which fixes the version and the start of the suffix but
    // leaves the revision number open.
    EXPECT_EQ(line.substr(0, 7), "6.1.36r");
}

TEST(ErrorLine, OnlyTheProgramsOwnPrefix) {
    EXPECT_TRUE(vbox_output::has_error_line("VBoxManage: error: Unknown option: --x\n"));
    // Covers two things at once: the error is not on the first line, and the program's name
    // carries an extension before the colon.
    EXPECT_TRUE(vbox_output::has_error_line("0%...\nVBoxManage.exe: error: x\n"));
    // Nothing follows the second colon, so this needs the exact comparison; the other accepted
    // form requires a space there.
    EXPECT_TRUE(vbox_output::has_error_line("VBoxManage: error:"));
    EXPECT_FALSE(vbox_output::has_error_line("Warning: --audio is deprecated\n"));
    // Has the right program name but not the text ": error:", so the quick search over the whole
    // output already refuses it.
    EXPECT_FALSE(vbox_output::has_error_line("VBoxManage: warning: x\n"));
    // Gets past the quick search and is refused line by line, because the program's name does not
    // open the line.
    EXPECT_FALSE(vbox_output::has_error_line("guest: VBoxManage: error: x\n"));
    // The first colon comes after "says", and the space in front of it shows that this is a
    // sentence and not the program's prefix.
    EXPECT_FALSE(vbox_output::has_error_line("VBoxManage says: error: x\n"));
    EXPECT_FALSE(vbox_output::has_error_line(""));
}

}  // namespace
