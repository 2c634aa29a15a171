// Each kind of injected fault, and the invocation log.
#include <chrono>

#include "vbox_test_util.h"

namespace vbtest {
namespace {

using VboxStandinFaults = VBoxTest;

// The argument holds a double quote, a real newline and a backslash. In the log the newline
// becomes backslash-n and the backslash is doubled, so the two stay apart and one invocation stays
// on one line.
TEST_F(VboxStandinFaults, InvocationLogQuotesEveryArgument) {
    vbm({"-q", "showvminfo", "a \"quoted\" name\nwith\\newline", "--machinereadable"});
    vbm({"list", "vms"});
    std::vector<std::string> lines = invocations();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        R"("VBoxManage" "-q" "showvminfo" "a \"quoted\" name\nwith\\newline" "--machinereadable")");
    EXPECT_EQ(lines[1], R"("VBoxManage" "list" "vms")");
}

TEST_F(VboxStandinFaults, OutputReplacesTheCommandForItsNextCalls) {
    // The rule carries backslash-n as two characters, which the output turns into a line break,
    // and the expected text ends with a newline as well. With count=2 both calls of the loop get
    // this answer although no such machine exists.
    faults("output debugvm:statistics count=2 <Counter c=\"1000\"/>\\n<Counter c=\"234\"/>\n");
    for (int i = 0; i < 2; ++i) {
        Outcome r =
            vbm({"debugvm", "nosuchvm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "<Counter c=\"1000\"/>\n<Counter c=\"234\"/>\n");
    }
    // The third call finds the rule used up and reaches the real command, which knows no such
    // machine.
    Outcome real = vbm({"debugvm", "nosuchvm", "statistics"});
    EXPECT_EQ(real.exit_code, 1);
    EXPECT_NE(real.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    // Nothing but a space follows exit=3, so both streams stay empty and only the exit code tells
    // that the rule applied. The rule names --version alone and still matches a call with -q in
    // front.
    faults("output --version count=1 exit=3 \n");
    Outcome v = vbm({"-q", "--version"});
    EXPECT_EQ(v.exit_code, 3);
    EXPECT_EQ(v.all(), "");
}

// The cases go from a narrow to a wide key (command and subcommand, command, any command) and give
// the code by name or by number. 0x80004005 comes back with its name, NS_ERROR_FAILURE.
TEST_F(VboxStandinFaults, ErrorFailsWithTheGivenCode) {
    struct Case {
        std::string rule, want;
    } cases[] = {
        {"error controlvm:pause count=1 VBOX_E_INVALID_OBJECT_STATE The machine is locked",
         "VBoxManage: error: The machine is locked\nVBoxManage: error: Details: code "
         "VBOX_E_INVALID_OBJECT_STATE "
         "(0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n"},
        {"error controlvm count=1 0x80004005", "code NS_ERROR_FAILURE (0x80004005)"},
        {"error * count=1 CO_E_SERVER_EXEC_FAILURE", "code CO_E_SERVER_EXEC_FAILURE (0x80080005)"},
    };
    for (const auto& c : cases) {
        faults(c.rule + "\n");
        // No machine x is registered, so without a rule this call can only fail with the not-found
        // error. That makes the injected error and the real one easy to tell apart.
        Outcome r = vbm({"controlvm", "x", "pause"});
        EXPECT_EQ(r.exit_code, 1) << c.rule;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.rule << "\n" << r.err;
        // Spent after one call: the real answer comes back.
        Outcome again = vbm({"controlvm", "x", "pause"});
        EXPECT_NE(again.err.find("Could not find a registered machine named 'x'"),
                  std::string::npos)
            << again.err;
    }
}

TEST_F(VboxStandinFaults, DelayStillRunsTheCommand) {
    faults("delay list:vms count=1 0.3\n");
    auto start = std::chrono::steady_clock::now();
    Outcome r = vbm({"list", "vms"});
    // Only the lower bound is checked, since starting the process adds time of its own. The 0.3 in
    // the rule is in seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.all(), "");
    // A used-up rule stays in the fault file, marked as spent, instead of being removed.
    EXPECT_NE(slurp(home + "/standin-faults.txt").find("# spent: delay"), std::string::npos);
}

TEST_F(VboxStandinFaults, UnreachableServiceFailsEveryCommandButVersion) {
    // Of the calls below, the first hostinfo takes one use and showvminfo the second. The
    // --version between them takes none, so the last hostinfo gets a real answer.
    faults("unreachable count=2\n");
    Outcome r = vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("VBoxManage: error: Failed to create the VirtualBox object!"),
              std::string::npos);
    // Linux (XPCOM) shapes by default: RPC_S_SERVER_UNAVAILABLE is a Windows code.
    EXPECT_NE(r.err.find("VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - "
                         "Class not registered (extended info not available)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("RPC_S"), std::string::npos) << r.err;
    EXPECT_EQ(vbm({"-q", "--version"}).out, "7.0.14r161095\n");
    EXPECT_EQ(vbm({"showvminfo", "x"}).exit_code, 1);
    EXPECT_NE(vbm({"-q", "list", "hostinfo"}).out.find("Processor count: "), std::string::npos);

    // A code named in the rule takes the place of the default one checked above.
    faults("unreachable count=1 CO_E_SERVER_EXEC_FAILURE\n");
    EXPECT_NE(vbm({"list", "vms"}).err.find("Code CO_E_SERVER_EXEC_FAILURE (0x80080005)"),
              std::string::npos);
}

// Several rules stand in one file and work side by side. Only empty-hostinfo has a count, so the
// second hostinfo call is answered in full while the other rules still hold.
TEST_F(VboxStandinFaults, VersionAndHostDescription) {
    EXPECT_EQ(vbm({"-q", "--version"}).out, "7.0.14r161095\n");
    faults(
        "version 4.3.0r93012\nempty-hostinfo count=1\nno-extpack\nadditions-iso none\nbridgedif "
        "en0: Wi-Fi (AirPort)\n");
    EXPECT_EQ(vbm({"-q", "--version"}).out, "4.3.0r93012\n");
    Outcome hi = vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ(hi.exit_code, 0);
    EXPECT_EQ(hi.all(), "");
    EXPECT_NE(vbm({"list", "hostinfo"}).out.find("Processor count: "), std::string::npos);
    EXPECT_EQ(vbm({"list", "extpacks"}).out, "Extension Packs: 0\n");
    // With none the label keeps its padding and the value after it is blank.
    EXPECT_NE(vbm({"list", "systemproperties"}).out.find("Default Guest Additions ISO:     \n"),
              std::string::npos);
    std::string br = vbm({"list", "bridgedifs"}).out;
    // Position 0 means that the adapter from the rule opens the listing, with nothing printed
    // before it.
    EXPECT_EQ(br.find("Name:            en0: Wi-Fi (AirPort)\n"), 0u) << br;

    // An empty fault file takes the earlier rules away, so the extension pack and the Guest
    // Additions path show up again.
    faults("");
    std::string ext = vbm({"list", "extpacks"}).out;
    EXPECT_NE(ext.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack"), std::string::npos);
    EXPECT_NE(ext.find("VRDE Module:    VBoxVRDP"), std::string::npos);
    std::string sp = vbm({"list", "systemproperties"}).out;
    std::string iso = std::string(VMT_STANDIN_BIN) + "/VBoxGuestAdditions.iso";
    EXPECT_NE(sp.find("Default Guest Additions ISO:     " + iso + "\n"), std::string::npos) << sp;
    EXPECT_TRUE(exists(iso));
}

TEST_F(VboxStandinFaults, VmLogLinesAndMissingProcessId) {
    // The guest loops for ever, so the machine stays up until the poweroff below.
    make_vm("logs", "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
    faults(
        "vmlog count=1 HostMemoryLow: VERR_NO_MEMORY\\nsecond marker line\nno-process-id "
        "count=1\n");
    ASSERT_EQ(vbm({"startvm", "logs"}).exit_code, 0);
    std::string log = vm_log("logs");
    EXPECT_EQ(log.find("Process ID: "), std::string::npos) << log;
    // The leading space is the one after the time stamp, so the match shows that the text begins a
    // log line of its own. The line break inside the rule makes two such lines.
    size_t marker = log.find(" HostMemoryLow: VERR_NO_MEMORY\n");
    ASSERT_NE(marker, std::string::npos) << log;
    EXPECT_NE(log.find(" second marker line\n"), std::string::npos);
    // Lines from the rule are written at the end of the header, after the opening line.
    EXPECT_LT(log.find("Log opened "), marker);
    ASSERT_EQ(vbm({"controlvm", "logs", "poweroff"}).exit_code, 0);
    ASSERT_EQ(vbm({"startvm", "logs"}).exit_code, 0);
    // Both rules had count=1, so the second start writes a plain log. The first log was moved to
    // VBox.log.1 by that start.
    log = vm_log("logs");
    EXPECT_NE(log.find("Process ID: "), std::string::npos);
    EXPECT_EQ(log.find("VERR_NO_MEMORY"), std::string::npos);
    EXPECT_NE(slurp(slot + "/logs/Logs/VBox.log.1").find("VERR_NO_MEMORY"), std::string::npos);
}

TEST_F(VboxStandinFaults, PowerUpFailureLeavesMarkersAndNoProcess) {
    make_vm("novtx", "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
    faults("powerup-fail count=1 VERR_VMX_MSR_ALL_VMX_DISABLED\n");
    Outcome r = vbm({"-q", "startvm", "novtx", "--type", "headless"});
    EXPECT_EQ(r.exit_code, 1);
    // The waiting line is printed before the outcome is known, so it appears on a failed start
    // too.
    EXPECT_EQ(r.out, "Waiting for VM \"novtx\" to power on...\n");
    EXPECT_NE(
        r.err.find(
            "VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
            "(VERR_VMX_MSR_ALL_VMX_DISABLED)\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
            "(0x80004005), component ConsoleWrap, interface IConsole"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(state("novtx"), "poweroff");
    std::string log = vm_log("novtx");
    EXPECT_NE(log.find("Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, hrc=NS_ERROR_FAILURE "
                       "(0X80004005))"),
              std::string::npos)
        << log;
    int pid = vm_pid("novtx");
    ASSERT_GT(pid, 0);
    // The VM process saves its final state before it returns from main, so it can still be alive
    // for a moment when startvm answers.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    // The rule is spent, and the failed start leaves nothing behind that blocks the next one.
    ASSERT_EQ(vbm({"startvm", "novtx"}).exit_code, 0);
    EXPECT_EQ(state("novtx"), "running");
}

// 7.1.6's triple fault: the guest's last line, then the dump; the VM process lives on and
// keeps the machine locked, refusing all but a poweroff.
TEST_F(VboxStandinFaults, GuruMeditationWaitsForAPoweroff) {
    make_vm("guru", "#!/bin/sh\necho last words\nwhile true; do sleep 0.05; done\n");
    faults("guru-meditation count=1 1\n");
    ASSERT_EQ(vbm({"startvm", "guru"}).exit_code, 0);
    // The start itself succeeds. The VM process enters the guru meditation later, from its main
    // loop, so the state has to be waited for.
    ASSERT_TRUE(eventually([&] { return state("guru") == "gurumeditation"; }));
    int pid = vm_pid("guru");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    std::string log = vm_log("guru");
    size_t last = log.find("Guest Log: ");
    size_t guru = log.find("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
    ASSERT_NE(guru, std::string::npos) << log;
    // If the text were absent, rfind would return npos, which is not below guru. The check
    // therefore proves both that the line is there and that it comes first.
    EXPECT_LT(log.rfind("last words", guru), guru);
    EXPECT_LT(last, guru);
    // The dump has 3400 lines of about 90 bytes, some 300,000 bytes in all, well above the limit
    // checked here.
    EXPECT_GT(log.size() - guru, 200000u) << "the dump outgrows any tail a relay reads";
    Outcome save = vbm({"controlvm", "guru", "savestate"});
    EXPECT_EQ(save.exit_code, 1);
    EXPECT_EQ(save.err, "VBoxManage: error: Machine in invalid state 8 -- guru meditation.\n");
    Outcome pause = vbm({"controlvm", "guru", "pause"});
    EXPECT_NE(pause.err.find("Invalid machine state: GuruMeditation"), std::string::npos)
        << pause.err;
    // The machine is still locked by its VM process, so it cannot be unregistered, and the refused
    // call leaves the state as it was.
    EXPECT_NE(vbm({"unregistervm", "guru"}).exit_code, 0);
    EXPECT_EQ(state("guru"), "gurumeditation");
    ASSERT_EQ(vbm({"controlvm", "guru", "poweroff"}).exit_code, 0);
    EXPECT_EQ(state("guru"), "poweroff");
    // The final state is saved and the request answered before the process exits, so its end is
    // awaited rather than expected at once.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_NE(vm_log("guru").find("from 'GURU_MEDITATION' to 'POWERING_OFF'"), std::string::npos);
    EXPECT_EQ(vbm({"unregistervm", "guru", "--delete"}).exit_code, 0);
}

}  // namespace
}  // namespace vbtest
