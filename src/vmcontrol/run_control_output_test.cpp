// Reading machine states and the VM process id from real-shaped VirtualBox output.
#include <gtest/gtest.h>

#include <string>

#include "vmcontrol/vbox_output.h"

namespace {

using vbox_output::VM_STATE_FLAGS;

// Feeds fixed texts to three vbox_output functions and compares the results with tables: one takes
// the machine state out of showvminfo text, one turns a state name into flags, one takes the
// process id out of a VM log. None of them needs VirtualBox or a file, since the text goes in as a
// string. The two parsers return whether they found a value and hand it back through their second
// argument, so those loops fill it with a marker first and check that a failed parse leaves it
// untouched. A failing check prints the name or state of its case.
std::string showvminfo_61(const std::string& state) {
    return "name=\"slot_1\"\n"
           "groups=\"/\"\n"
           "ostype=\"Linux 2.6 / 3.x / 4.x (64-bit)\"\n"
           "UUID=\"0b3c2f4e-2a41-4ad5-8d63-1c1f8f0e5a11\"\n"
           "CfgFile=\"/var/lib/quelk/slots/1/slot_1/slot_1.vbox\"\n"
           "memory=2048\n"
           "cpus=2\n"
           "cpuexecutioncap=100\n"
           "VMState=\"" +
           state +
           "\"\n"
           "VMStateChangeTime=\"2019-11-04T16:38:48.476000000\"\n"
           "natnet1=\"nat\"\n"
           "cableconnected1=\"on\"\n";
}

// A match needs the key VMState at the start of a line and a closing quote after the value.
// VMStateChangeTime begins with the same letters, so comparing a bare prefix would take the
// timestamp for a state. In the description case the quoted "running" stands in the middle of a
// line and is passed over, and the later line that begins with VMState gives "poweroff".
TEST(ParseVmState, RealShapedOutputs) {
    struct Case {
        const char* name;
        std::string output;
        bool found;
        std::string state;
    } cases[] = {
        {"6.1 running", showvminfo_61("running"), true, "running"},
        {"6.1 saved", showvminfo_61("saved"), true, "saved"},
        {"7.0 with human Encryption line",
         "name=\"slot_1\"\nEncryption:     disabled\ngroups=\"/\"\nVMState=\"paused\"\n"
         "VMStateChangeTime=\"2024-03-01T10:11:12.345000000\"\n",
         true, "paused"},
        {"7.1 keys",
         "name=\"slot_1\"\nencryption=\"disabled\"\ngroups=\"/\"\nplatformArchitecture=\"x86\"\n"
         "VMState=\"aborted-saved\"\n",
         true, "aborted-saved"},
        {"inaccessible machine has no state", "name=\"<inaccessible>\"\nUUID=\"1111\"\n", false,
         ""},
        {"state change time alone is no state",
         "VMStateChangeTime=\"2019-11-04T16:38:48.476000000\"\n", false, ""},
        {"description spanning lines does not fake the state",
         "name=\"slot_1\"\ndescription=\"line one\nsee VMState=\"running\" "
         "here\"\nVMState=\"poweroff\"\n",
         true, "poweroff"},
        {"first line", "VMState=\"starting\"", true, "starting"},
        {"unterminated value", "VMState=\"runn", false, ""},
        {"empty output", "", false, ""},
        {"error output",
         "VBoxManage: error: Could not find a registered machine named 'slot_1'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, "
         "interface IVirtualBox, callee nsISupports\n",
         false, ""},
    };
    for (const Case& c : cases) {
        // The marker differs from the states in the table, so a write on a failed parse shows. For
        // the unterminated value, a parser that stored "runn" before it missed the closing quote
        // would fail the second check even if it returned false.
        std::string state = "unchanged";
        EXPECT_EQ(vbox_output::parse_vm_state(c.output, state), c.found) << c.name;
        EXPECT_EQ(state, c.found ? c.state : "unchanged") << c.name;
    }
}

// The columns are independent and cannot be derived from one another. A machine in
// "gurumeditation" counts as stopped while its VM process still runs, and "teleported" is neither
// stopped nor running. "poweroff" and "saved" are stopped but not known.
// "deletingsnapshotlivepaused" does not set paused despite its ending. Names match by exact case,
// so "Running" gives no flags at all, like the empty string.
TEST(VmStateFlags, Table) {
    struct Case {
        const char* state;
        bool active, paused, saving, restoring, error, known, stopped, process;
    } cases[] = {
        {"running", true, false, false, false, false, true, false, true},
        {"paused", true, true, false, false, false, true, false, true},
        {"starting", true, false, false, false, false, true, false, true},
        {"stopping", true, false, false, false, false, true, false, true},
        {"saving", true, false, true, false, false, true, false, true},
        {"restoring", true, false, false, true, false, true, false, true},
        {"livesnapshotting", true, false, false, false, false, true, false, true},
        {"deletingsnapshotlive", true, false, false, false, false, true, false, true},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true, false, true},
        {"aborted", false, false, false, false, true, true, true, false},
        {"gurumeditation", false, false, false, false, true, true, true, true},
        {"poweroff", false, false, false, false, false, false, true, false},
        {"saved", false, false, false, false, false, false, true, false},
        // Crashed with a saved state (7.0 on): an error stop like "aborted".
        {"aborted-saved", false, false, false, false, true, true, true, false},
        {"teleported", false, false, false, false, false, false, false, false},
        {"Running", false, false, false, false, false, false, false, false},
        {"", false, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Fields are assigned by name because two columns are called differently here: error goes
        // to in_error_state and process to vm_process_runs.
        VM_STATE_FLAGS want;
        want.active = c.active;
        want.paused = c.paused;
        want.saving = c.saving;
        want.restoring = c.restoring;
        want.in_error_state = c.error;
        want.known = c.known;
        want.stopped = c.stopped;
        want.vm_process_runs = c.process;
        EXPECT_EQ(vbox_output::vm_state_flags(c.state), want) << c.state;
    }
}

// The marker counts only directly after the timestamp, which is why a line with "VMMDev: Guest
// Log:" in between is ignored. Blanks and a carriage return around the number are dropped, but
// what remains must be a whole positive number that fits an int: "12ab" fails as a whole instead
// of giving 12, and 99999999999 is above the 32-bit limit of 2147483647.
TEST(ParseProcessId, HeaderLineOnly) {
    // Ends just before the process id line, so each case can append its own; used alone it is the
    // case without a marker.
    const std::string header =
        "00:00:01.524521 VirtualBox VM 6.1.10_Ubuntu r138449 linux.amd64 (Jun  6 2020 11:31:37) "
        "release log\n"
        "00:00:01.524523 Log opened 2020-11-19T09:36:59.728837000Z\n"
        "00:00:01.524599 Executable: /usr/lib/virtualbox/VBoxHeadless\n";
    struct Case {
        const char* name;
        std::string log;
        bool found;
        int pid;
    } cases[] = {
        {"header", header + "00:00:01.524599 Process ID: 11867\n00:00:01.524600 Package type: X\n",
         true, 11867},
        {"blanks around the value", header + "00:00:01.524599 Process ID:   42  \r\n", true, 42},
        {"last line without line feed", header + "00:00:01.524599 Process ID: 7", true, 7},
        {"no marker", header, false, 0},
        {"empty value", header + "00:00:01.524599 Process ID: \n", false, 0},
        {"not a number", header + "00:00:01.524599 Process ID: 12ab\n", false, 0},
        {"zero", header + "00:00:01.524599 Process ID: 0\n", false, 0},
        {"negative", header + "00:00:01.524599 Process ID: -1\n", false, 0},
        {"too large", header + "00:00:01.524599 Process ID: 99999999999\n", false, 0},
        {"guest cannot forge it", header + "00:00:14.571359 VMMDev: Guest Log: Process ID: 1\n",
         false, 0},
        {"first header line wins",
         header +
             "00:00:01.524599 Process ID: 300\n00:00:14.571359 VMMDev: Guest Log: Process ID: 1\n"
             "00:00:20.000000 Process ID: 400\n",
         true, 300},
    };
    for (const Case& c : cases) {
        // The marker is neither 0 nor -1, the numbers in the rejected cases, so a parser that
        // stored a number before refusing it would be caught.
        int pid = -5;
        EXPECT_EQ(vbox_output::parse_process_id(c.log, pid), c.found) << c.name;
        EXPECT_EQ(pid, c.found ? c.pid : -5) << c.name;
    }
}

}  // namespace
