// What real VirtualBox refuses, the stand-in refuses the same way.
#include "vbox_test_util.h"

namespace vbtest {
namespace {

// Runs commands that must be refused and compares exit status and message, mostly from tables of
// Refusal rows that check works through. The tables are split by the machine's condition, because
// the same command can be refused for different reasons when it is stopped, running or paused.
// Refusals must also leave things as they were, so tests read settings, state or the registry file
// back afterwards.
struct Refusal {
    std::vector<std::string> args;
    int exit_code;
    std::string text;  // in the output
};

class VboxStandinRejects : public VBoxTest {
  public:
    // The expectations are not fatal, so one wrong row does not hide those after it. The joined
    // arguments in cmd tell which row failed, and text may be any part of the combined output.
    void check(const std::vector<Refusal>& table) {
        for (const auto& c : table) {
            Outcome r = vbm(c.args);
            std::string cmd;
            for (const auto& a : c.args) cmd += a + " ";
            EXPECT_EQ(r.exit_code, c.exit_code) << cmd << "\n" << r.all();
            EXPECT_NE(r.all().find(c.text), std::string::npos) << cmd << "\n" << r.all();
        }
    }
};

TEST_F(VboxStandinRejects, WhenStopped) {
    make_vm("off", "#!/bin/sh\nexit 0\n");
    const std::string lock = "(0x80bb0007)";
    check({
        {{"frobnicate"}, 2, "VBoxManage: error: Invalid command 'frobnicate'"},
        {{"showvminfo", "nosuch"},
         1,
         "Could not find a registered machine named 'nosuch'\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface IVirtualBox"},
        {{"showvminfo", "6ec3b8a1-5a3e-4c54-b4e5-7b3f1e2d9c10"},
         1,
         "Could not find a registered machine with UUID {6ec3b8a1-5a3e-4c54-b4e5-7b3f1e2d9c10}"},
        {{"snapshot", "nosuch", "take", "x"}, 1, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"storagectl", "off", "--name", "S", "--add", "sata", "--sataportcount", "3"},
         2,
         "Unknown option: --sataportcount"},
        {{"modifyvm", "off", "--frobnicate", "on"}, 1, "Unknown option: --frobnicate"},
        {{"modifyvm", "off", "--memory", "2"},
         1,
         "Invalid RAM size: 2 MB (must be in range [4, 2097152] MB)"},
        {{"modifyvm", "off", "--nic1", "wifi"}, 1, "Invalid type 'wifi' specfied for NIC 1"},
        {{"modifyvm", "off", "--natpf1", "x,icmp,,1,,2"},
         1,
         "Invalid proto 'icmp' specfied for NIC 1"},
        {{"modifyvm", "off", "--natpf1", "delete", "nosuchrule"},
         1,
         "Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value"},
        {{"modifyvm", "off", "--memory"}, 1, "Missing the argument for option '--memory'"},
        {{"modifyvm", "off", "--nic99999999999999999999", "nat"},
         1,
         "Unknown option: --nic99999999999999999999"},
        {{"modifyvm", "off", "--memory", "9223372036854775808"},
         1,
         "Invalid --memory argument '9223372036854775808'"},
        {{"startvm", "off", "--type"}, 2, "Missing the argument for option '--type'"},
        {{"controlvm", "off", "pause"},
         1,
         "VBoxManage: error: Machine 'off' is not currently running."},
        {{"controlvm", "off", "poweroff"}, 1, "is not currently running."},
        {{"controlvm", "off", "teleport"}, 2, "Invalid parameter 'teleport'"},
        {{"debugvm", "off", "statistics"}, 1, "Machine 'off' is not currently running."},
        {{"snapshot", "off", "list"}, 1, "This machine does not have any snapshots\n"},
        {{"snapshot", "off", "restorecurrent"}, 1, "This machine does not have any snapshots\n"},
        // As VirtualBox: a machine without any says so, with the not-found code.
        {{"snapshot", "off", "delete", "nosnap"},
         1,
         "This machine does not have any snapshots\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"showhdinfo", "/nonexistent/x.vdi"},
         1,
         "Could not find file for the medium '/nonexistent/x.vdi' "
         "(VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), "
         "component MediumWrap, interface IMedium"},
        {{"closemedium", "disk", "off.vdi"},
         1,
         "cannot be closed because it is still attached to 1 virtual machines\nVBoxManage: error: "
         "Details: code VBOX_E_OBJECT_IN_USE"},
        {{"createvm", "--name", "off", "--basefolder", slot, "--register"},
         1,
         "Machine settings file '" + slot +
             "/off/off.vbox' already exists\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR "
             "(0x80bb0004)"},
        {{"createvm", "--name", "x", "--ostype", "Plan9"}, 1, "Guest OS type 'Plan9' is invalid"},
        {{"registervm", slot + "/off/off.vbox"},
         1,
         "already exists\nVBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057)"},
        {{"storagectl", "off", "--name", "Hard Disk Controller", "--add", "ide"},
         1,
         "Storage controller named 'Hard Disk Controller' already exists"},
        {{"storagectl", "off", "--name", "Nope", "--remove"},
         1,
         "Could not find a storage controller named 'Nope'"},
        {{"sharedfolder", "add", "off", "--name", "shared", "--hostpath", "/tmp"},
         1,
         "Shared folder named 'shared' already exists\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"bandwidthctl", "off", "add", "g", "--type", "network", "--limit", "10X"},
         2,
         "Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G"},
        {{"bandwidthctl", "off", "add", "g", "--type", "network", "--limit", "9999999999999999G"},
         2,
         "Invalid --limit argument '9999999999999999G'"},
        {{"bandwidthctl", "off", "set", "nosuch", "--limit", "1M"},
         1,
         "Could not find a bandwidth group named 'nosuch'"},
        {{"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
          "1", "--type", "hdd", "--medium", "/nonexistent.vdi"},
         1,
         "VBOX_E_FILE_ERROR"},
        {{"list", "frobs"}, 2, "Invalid parameter 'frobs'"},
    });
    // A refused modifyvm saves nothing of that call.
    EXPECT_EQ(vbm({"modifyvm", "off", "--memory", "999", "--cpus", "0"}).exit_code, 1);
    EXPECT_NE(info("off").find("memory=128\n"), std::string::npos);
    EXPECT_NE(info("off").find("cpus=1\n"), std::string::npos);
}

TEST_F(VboxStandinRejects, WhenRunningOrPaused) {
    make_vm("on", "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
    ASSERT_EQ(vbm({"bandwidthctl", "on", "add", "on_net", "--type", "network", "--limit", "1024G"})
                  .exit_code,
              0);
    ASSERT_EQ(vbm({"startvm", "on"}).exit_code, 0);
    const std::string lock = "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)";
    std::vector<Refusal> table = {
        {{"modifyvm", "on", "--cableconnected1", "off"},
         1,
         "The machine 'on' is already locked for a session (or being unlocked)\nVBoxManage: "
         "error: " +
             lock},
        {{"modifyvm", "on", "--nosuchoption"}, 1, lock},
        {{"sharedfolder", "add", "on", "--name", "other", "--hostpath", "/tmp"}, 1, lock},
        {{"bandwidthctl", "on", "add", "g2", "--type", "network", "--limit", "1M"}, 1, lock},
        {{"bandwidthctl", "on", "remove", "on_net"}, 1, lock},
        {{"storagectl", "on", "--name", "X", "--add", "sata"}, 1, lock},
        {{"startvm", "on"},
         1,
         "The machine 'on' is already locked by a session (or being locked or "
         "unlocked)\nVBoxManage: error: " +
             lock},
        {{"unregistervm", "on", "--delete"},
         1,
         "Cannot unregister the machine 'on' while it is locked"},
    };
    check(table);
    check({
        {{"controlvm", "on", "resume"},
         1,
         "Cannot resume the machine as it is not paused (machine state: Running)\nVBoxManage: "
         "error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
        {{"controlvm", "on", "cpuexecutioncap", "0"}, 1, "Invalid ExecutionCap number '0'."},
        {{"controlvm", "on", "setlinkstate1", "maybe"}, 1, "Invalid link state 'maybe'"},
    });
    ASSERT_EQ(vbm({"snapshot", "on", "take", "s1"}).exit_code, 0);
    check({{{"snapshot", "on", "restorecurrent"},
            1,
            "Cannot delete the current state of the running machine (machine state: "
            "Running)\nVBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"}});
    ASSERT_EQ(vbm({"controlvm", "on", "pause"}).exit_code, 0);
    check(table);
    check(
        {{{"controlvm", "on", "pause"},
          1,
          "Already paused\nVBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
         {{"snapshot", "on", "restorecurrent"}, 1, "(machine state: Paused)"}});
    EXPECT_EQ(state("on"), "paused");
    // Settings that may change at run time still do.
    EXPECT_EQ(vbm({"bandwidthctl", "on", "set", "on_net", "--limit", "100k"}).exit_code, 0);
    EXPECT_NE(info("on").find("BandwidthGroup0=\"on_net\",Network,12500"), std::string::npos);
}

// A registry that cannot be read stops every command and is never written over.
TEST_F(VboxStandinRejects, BrokenRegistryIsRefusedAndKept) {
    make_vm("kept", "#!/bin/sh\nexit 0\n");
    std::string path = home + "/VirtualBox.xml", good = slurp(path);
    std::string broken = good.substr(0, good.size() / 2);
    spit(path, broken);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "vms"},
             {"createvm", "--name", "other", "--basefolder", slot, "--register"}}) {
        Outcome r = vbm(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.find("VBoxManage: error: Failed to create the VirtualBox object!\n"), 0u)
            << r.err;
        // The service answered: full error information, not the "not running" form.
        EXPECT_NE(r.err.find("Details: code NS_ERROR_FAILURE (0x80004005), component VirtualBox"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Most likely"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("extended info not available"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(path), broken);
    spit(path, good);
    EXPECT_EQ(state("kept"), "poweroff");
}

}  // namespace
}  // namespace vbtest
