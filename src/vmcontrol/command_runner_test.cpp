/*
 * Checks how commands are built, how VBoxManage output and exit status turn into result codes,
 * when calls are retried, and how real child processes are run. The first tests call the pure
 * functions with tables of input. The RunnerTest group drives vbm_popen through a scripted runner,
 * which records calls and waits, so retry schedules are checked without waiting. The SpawnTest
 * group puts a fake VBoxManage first on PATH and goes through vbm_popen_once to real processes;
 * some tests overwrite that fake with shell scripts. Process-wide state such as PATH, the signal
 * mask and the standard descriptors is changed for a call and put back afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "vmcontrol/real_outputs_test_util.h"
#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using ARGS = std::vector<std::string>;

// ---------------------------------------------------------------- command building

TEST(VboxCommand, ValuesStayOneArgumentAndTextIsTheQuotedForm) {
    // The blank at the end closes the word "modifyvm" and also separates it from the opening quote
    // in the text.
    VBOX_COMMAND c("modifyvm ");
    // The value holds double quotes and a line end on purpose. The text shows them unescaped, so
    // it cannot be split back into the arguments; only args() says what is run.
    c.quoted("my vm \"x\"\nnext").add("--description ").quoted("a b").add("--cpus ").value("2");
    EXPECT_EQ(c.text(), "modifyvm \"my vm \"x\"\nnext\" --description \"a b\" --cpus 2 ");
    EXPECT_THAT(c.args(), ElementsAre("modifyvm", "my vm \"x\"\nnext", "--description", "a b",
                                      "--cpus", "2"));
}

// Blanks decide where literal words end. "--limit " is closed by its blank, "100" starts a new
// argument and stays open, and "K " extends it to "100K" and closes it.
TEST(VboxCommand, LiteralPiecesJoinIntoWordsAndPrefixIsAddedOnce) {
    VBOX_COMMAND c("bandwidthctl ");
    c.quoted("vm").add("set ").quoted("vm_net").add("--limit ").add("100").add("K ");
    c.add_program_prefix();
    // The second call must change nothing, because a command whose prefix is already in place can
    // be handed to code that adds it again.
    c.add_program_prefix();
    EXPECT_EQ(c.text(), "VBoxManage -q bandwidthctl \"vm\" set \"vm_net\" --limit 100K ");
    EXPECT_THAT(c.args(), ElementsAre("VBoxManage", "-q", "bandwidthctl", "vm", "set", "vm_net",
                                      "--limit", "100K"));

    // Arguments that look like the prefix do not stop it from being added.
    VBOX_COMMAND lookalike("VBoxManage -q list");
    // Whether the prefix is there is remembered in a flag and not read from the text, so this
    // command ends up with the words twice.
    lookalike.add_program_prefix();
    EXPECT_EQ(lookalike.text(), "VBoxManage -q VBoxManage -q list");

    VBOX_COMMAND start("startvm ");
    // quoted_end() leaves no blank after the closing quote, so the next piece brings its own
    // leading blank. With quoted() the text would show two blanks, though the arguments would be
    // the same.
    start.quoted_end("vm").add(" --type headless");
    EXPECT_EQ(start.text(), "startvm \"vm\" --type headless");
    EXPECT_THAT(start.args(), ElementsAre("startvm", "vm", "--type", "headless"));

    VBOX_COMMAND empty("storageattach ");
    // An empty value still has to take up an argument. If it were dropped, "--medium" would move
    // up and be read as the value of "--setuuid".
    empty.add("--setuuid ").quoted("").add("--medium ").quoted("/d/x.vdi");
    EXPECT_THAT(empty.args(),
                ElementsAre("storageattach", "--setuuid", "", "--medium", "/d/x.vdi"));
}

// ---------------------------------------------------------------- result codes

TEST(VbmResultCode, TakesCodeLinesFirstThenFirstParenthesisedHex) {
    // Codes are written unsigned because values such as 0x80BB0007 do not fit a positive int; the
    // function's int result is cast before the comparison.
    struct CASE {
        const char* output;
        uint32_t code;
    } cases[] = {
        {"", 0},
        {"Virtual machine 'x' is created and registered.\n", 0},
        {"VBoxManage: error: The machine 'x' is already locked (0x80bb0007)\n", 0x80BB0007},
        {"VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
         "with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
         "component MachineWrap, interface IMachine\n",
         0x80004005},
        {"VBoxManage: error: Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value\n",
         0x80070057},
        {"error: file (0x12) here\nDetails: code VBOX_E_FILE_ERROR (0x80bb0004), component M\n",
         0x80BB0004},
        // No digits after "(0x": no code.
        {"text (0x) more", 0},
        {"text (0xZZ) more (0x5)", 0},
        // Upper-case digits, no closing parenthesis.
        {"value (0X80BB0007", 0},
        {"value (0x80BB0007", 0x80BB0007},
        {"RPC_S_SERVER_UNAVAILABLE\n", 0x800706BA},
        {"Details: code X (0x80bb0007)\nRPC_S_SERVER_UNAVAILABLE", 0x800706BA},
        // A word ending in "Code" is not a code line.
        {"ErrorCode NAME (0x1) - x\n(0x2)", 0x1},
        // The service gone, as Linux shows it: not reachable whatever code follows ...
        {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Code "
         "NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         0x80080005},
        {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Code "
         "NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not registered (extended info not "
         "available)\n",
         0x80080005},
        // ... and died during the call: the counterparts of RPC_S_SERVER_UNAVAILABLE.
        {"VBoxManage: error: Code NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object "
         "failed (extended info not available)\nVBoxManage: error: Context: \"RestoreSnapshot\"\n",
         0x800706BA},
        {"VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info "
         "not available)\n",
         0x800706BA},
        // An aborted operation with its details is just that.
        {"VBoxManage: error: Details: code NS_ERROR_ABORT (0x80004004), component ConsoleWrap\n",
         0x80004004},
        // Windows: the unreachable service keeps its own code, the dead one RPC's.
        {"VBoxManage.exe: error: Failed to create the VirtualBox object!\nVBoxManage.exe: error: "
         "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not "
         "available)\n",
         0x80080005},
        {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Code "
         "RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable.\n",
         0x800706BA},
        // The service answered and failed (a VirtualBox.xml that does not parse): a broken
        // installation, not an unreachable service; its own code stands.
        {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: "
         "Premature end of data in tag VirtualBox line 8.\nVBoxManage: error: Location: "
         "'/root/.VirtualBox/VirtualBox.xml', line 69 (8), column 127.\nVBoxManage: error: "
         "/build/src/VBox/Main/src-server/VirtualBoxImpl.cpp[716] (nsresult "
         "VirtualBox::init()).\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
         "component VirtualBox, interface IVirtualBox\n",
         0x80004005},
    };
    for (const CASE& c : cases) {
        // The output is added to the failure message because the rows have no names of their own.
        EXPECT_EQ(static_cast<uint32_t>(vbm_result_code(c.output)), c.code) << c.output;
    }
}

// A code named in the output comes first, then the wording of the message, and the bare exit
// status last. So a failed call gives a nonzero result even where the text is unknown or
// translated.
TEST(VbmCallResult, FailuresWithoutACodeAreFailures) {
    struct CASE {
        const char* output;
        // A child killed by a signal is given as 128 plus the signal number, so the 139 below
        // stands for signal 11, a segmentation fault.
        int exit_status;
        int result;
    } cases[] = {
        {"", 0, 0},
        {"Virtual machine 'x' is created and registered.\n", 0, 0},
        // The code wins over the exit status, whatever it is.
        {"VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component M\n", 0,
         static_cast<int>(0x80BB0004u)},
        {"VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component M\n", 1,
         static_cast<int>(0x80BB0004u)},
        // A syntax error exits 2 and names no code.
        {"VBoxManage: error: Unknown option: --sataportcount\n", 2, ERR_INVALID_PARAM},
        {"Usage:\n\nVBoxManage storagectl <uuid|vmname>\n", 2, ERR_INVALID_PARAM},
        // modifyvm reports an unknown option with exit status 1.
        {"VBoxManage: error: Unknown option: --x86-hwvirtex\n", 1, ERR_INVALID_PARAM},
        {"VBoxManage: error: Could not find a controller named 'Hard Disk Controller'\n", 1,
         ERR_NOT_FOUND},
        {"VBoxManage: error: Machine 'quelk_x' is not currently running.\n", 1, ERR_NOT_FOUND},
        // storagectl's spelling of the same.
        {"VBoxManage: error: Couldn't find the controller with the name: 'Floppy Controller'\n", 1,
         ERR_NOT_FOUND},
        // A translated syntax error of modifyvm (exit 1) is still a failure.
        {"VBoxManage: Fehler: Unbekannte Option: --x86-hwvirtex\n", 1, ERR_EXEC},
        // An error line fails even with exit status 0; a nonzero status fails without one.
        {"VBoxManage: error: Invalid machine state\n", 0, ERR_EXEC},
        {"something went wrong\n", 1, ERR_EXEC},
        {"", 139, ERR_EXEC},
        // No snapshot at all is no failure, in spite of its exit status.
        {"This machine does not have any snapshots\n", 1, 0},
        // Warnings are not errors.
        {"Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n",
         0, 0},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(vbm_call_result(c.output, c.exit_status), c.result)
            << c.output << " exit " << c.exit_status;
    }
}

TEST(VbmCallResult, RealAnswers) {
    // Every recorded answer of real VirtualBox that failed, and what it means here.
    struct CASE {
        // The recording's file name without its ".txt", the same form the directory loop below
        // gets from stem().
        const char* name;
        // Rows written as hex expect the code that the recorded output names; the ERR_ values are
        // for recordings without a code, judged by their wording.
        int result;
    } cases[] = {
        {"19-snapshot-list-after-delete", 0},
        {"20-modifyvm-bogus", ERR_INVALID_PARAM},
        {"23-showvminfo-missing", static_cast<int>(0x80BB0001u)},
        {"24-createvm-duplicate", static_cast<int>(0x80BB0004u)},
        {"25-controlvm-poweroff-notrunning", ERR_NOT_FOUND},
        {"29-modifyvm-natpf-duplicate", static_cast<int>(0x80070057u)},
        {"32-sharedfolder-add-dup", static_cast<int>(0x80BB000Cu)},
        // The code line wins over the text that means "none" elsewhere.
        {"34-snapshot-delete-missing", static_cast<int>(0x80BB0001u)},
        {"35-startvm-headless-nodriver", static_cast<int>(0x80004005u)},
        {"37-closemedium-attached", static_cast<int>(0x80BB000Cu)},
        {"43-unregistervm-missing", static_cast<int>(0x80BB0001u)},
    };
    // Each recorded version is checked against the whole table, so a newly added version is
    // expected to have all the recordings named above.
    for (const std::string& v : real_versions()) {
        for (const CASE& c : cases) {
            REAL_OUTPUT r = real_output(v, c.name);
            EXPECT_EQ(vbm_call_result(r.joined(), r.exit_status), c.result) << v << " " << c.name;
        }
        // The rest succeeded, and reads as success.
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/" + v)) {
            std::string name = entry.path().stem().string();
            if (entry.path().extension() != ".txt") continue;
            REAL_OUTPUT r = real_output(v, name);
            // A recording with a nonzero status is judged only through the table above, so a newly
            // recorded failure needs a row there to be checked.
            if (r.exit_status == 0) {
                EXPECT_EQ(vbm_call_result(r.joined(), 0), 0) << v << " " << name;
            }
        }
    }
}

// The expected 120 and 900 are the default QUICK_LIMIT and SLOW_LIMIT. For controlvm and snapshot
// the action after the machine name decides: in {VBoxManage, -q, controlvm, poweroff, pause} the
// word at index 3 is the machine and "pause" at index 4 is the action, which gives 120.
TEST(VbmTimeLimit, LongOperationsGetTheLongLimit) {
    struct CASE {
        ARGS args;
        double limit;
    } cases[] = {
        {{"VBoxManage", "-q", "showvminfo", "vm", "--machinereadable"}, 120},
        {{"VBoxManage", "-q", "list", "hostinfo"}, 120},
        {{"VBoxManage", "-q", "--version"}, 120},
        {{"VBoxManage", "-q", "controlvm", "vm", "pause"}, 120},
        {{"VBoxManage", "-q", "controlvm", "vm", "savestate"}, 900},
        {{"VBoxManage", "-q", "controlvm", "vm", "poweroff"}, 900},
        {{"VBoxManage", "-q", "snapshot", "vm", "take", "quelk_5"}, 900},
        {{"VBoxManage", "-q", "snapshot", "vm", "delete", "u"}, 900},
        {{"VBoxManage", "-q", "snapshot", "vm", "restorecurrent"}, 900},
        {{"VBoxManage", "-q", "snapshot", "vm", "list"}, 120},
        {{"VBoxManage", "-q", "startvm", "vm", "--type", "headless"}, 900},
        {{"VBoxManage", "-q", "unregistervm", "vm", "--delete"}, 900},
        {{"VBoxManage", "-q", "closemedium", "disk", "/d/x.vdi", "--delete"}, 900},
        {{"VBoxManage", "-q", "closemedium", "disk", "/d/x.vdi"}, 120},
        // A machine named like an action changes nothing.
        {{"VBoxManage", "-q", "controlvm", "poweroff", "pause"}, 120},
    };
    for (const CASE& c : cases) {
        // The doubles can be compared exactly, since the function returns one of its two limits
        // unchanged.
        EXPECT_EQ(vbm_time_limit(c.args), c.limit) << testing::PrintToString(c.args);
    }
}

// ---------------------------------------------------------------- retry schedule

class RunnerTest : public ::testing::Test {
  protected:
    TEMP_SLOT slot;
    SCRIPTED_RUNNER runner;
    // Built from runner, which therefore has to be declared above it; members are constructed in
    // the order of their declaration and destroyed in reverse.
    vboxmanage::VBOX_VM vm{runner};
    std::string output;
};

// Six tries have five waits between them, 1 + 2 + 4 + 8 + 16 = 31 seconds on the scripted clock,
// and there is no wait after the last try.
TEST_F(RunnerTest, LockCodeIsRetriedSixTimesWithDoublingWaitsAndNotedOnce) {
    runner.on("controlvm",
              "VBoxManage: error: locked\nDetails: code VBOX_E_INVALID_OBJECT_STATE "
              "(0x80bb0007), component SessionMachine\n");
    VBOX_COMMAND c("controlvm ");
    c.quoted("vm").add("pause");
    capture_stderr();
    // Retries happen although retry_failures is off: the lock code has a schedule of its own that
    // does not depend on this option. log_error is left at its default, which is on, as the logged
    // text checked below shows.
    int rc = vm.vbm_popen(c, output, "pause VM", {.retry_failures = false, .log_trace = false});
    std::string log = captured_stderr();

    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80BB0007u);
    EXPECT_EQ(runner.calls.size(), 6u);
    EXPECT_THAT(runner.sleeps, ElementsAre(1, 2, 4, 8, 16));
    // vbm_popen puts the prefix into the caller's command itself, and six tries still leave it
    // there just once.
    EXPECT_EQ(c.text(), "VBoxManage -q controlvm \"vm\" pause");
    EXPECT_THAT(output, HasSubstr("\nNotes:\n\nAnother VirtualBox management application has "
                                  "locked the session for\nthis VM. QUELK cannot properly "
                                  "monitor this VM\nwhile it is locked.\n\n"));
    // First and last position being equal means one occurrence, so the note was not added once per
    // try. The check before this one rules out the case where both searches find nothing.
    EXPECT_EQ(output.find("Another VirtualBox management"),
              output.rfind("Another VirtualBox management"));
    // The log shows the code as a signed int: 0x80BB0007 is 2159738887, and less 4294967296 that
    // is -2135228409.
    EXPECT_THAT(log, HasSubstr("Error in pause VM for VM: -2135228409\nCommand:\n"
                               "VBoxManage -q controlvm \"vm\" pause\nOutput:\n"));
}

// VirtualBox gives the lock's code for media a crash left unusable: still retried,
// but nobody holds a lock there, and the note would say otherwise.
TEST_F(RunnerTest, LockCodeWithoutALockGetsNoLockNote) {
    runner.on("startvm",
              "VBoxManage: error: Medium '/slot/m/Snapshots/{5d1c}.vdi' is not accessible. Could "
              "not open the medium\nDetails: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    VBOX_COMMAND c("startvm ");
    c.quoted("vm");
    capture_stderr();
    int rc = vm.vbm_popen(c, output, "start VM", {.retry_failures = false, .log_trace = false});
    // Ends the capture started above; the logged text is not checked here.
    captured_stderr();
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80BB0007u);
    EXPECT_EQ(runner.calls.size(), 6u);
    // Retrying goes by the code alone, but the note needs more than the code, so this output is
    // retried like a lock and still gets no note about one.
    EXPECT_THAT(output, Not(HasSubstr("Another VirtualBox management")));
}

TEST_F(RunnerTest, ServiceCodeIsRetriedLikeTheLockCode) {
    // There is no "Details:" line here, so the code comes from the first parenthesised hex number
    // in the output.
    runner.on("list", "error (0x80080005)\n");
    VBOX_COMMAND c("list hostinfo ");
    int rc = vm.vbm_popen(c, output, "host info", {.retry_failures = false, .log_trace = false});
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80080005u);
    // The same doubling waits as for a lock, again with retry_failures off.
    EXPECT_THAT(runner.sleeps, ElementsAre(1, 2, 4, 8, 16));
    // The note depends on the code: this one tells of the lost service and not of a locked
    // session.
    EXPECT_THAT(output, HasSubstr("\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox "
                                  "may need to\nbe reinstalled.\n\n"));
}

// An ordinary failure is tried six times only with retry_failures, which is on when not given. Its
// waits stay at one second, 5 seconds in all against 31 for the lock code.
TEST_F(RunnerTest, OtherFailuresAreRetriedOnlyWhenAskedWithOneSecondWaits) {
    runner.on("snapshot", "error (0x80004005)\n");
    VBOX_COMMAND retried("snapshot ");
    retried.quoted("vm").add("list ");
    EXPECT_EQ(static_cast<uint32_t>(
                  vm.vbm_popen(retried, output, "x", {.log_error = false, .log_trace = false})),
              0x80004005u);
    EXPECT_EQ(runner.calls.size(), 6u);
    EXPECT_THAT(runner.sleeps, ElementsAre(1, 1, 1, 1, 1));
    EXPECT_THAT(output, Not(HasSubstr("Notes:")));

    // The runner's records grow over the whole test, so they are emptied before the second part
    // counts from zero.
    runner.calls.clear();
    runner.sleeps.clear();
    VBOX_COMMAND once("snapshot ");
    once.quoted("vm").add("list ");
    vm.vbm_popen(once, output, "x",
                 {.log_error = false, .retry_failures = false, .log_trace = false});
    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_TRUE(runner.sleeps.empty());
}

// The output holds no hex number; the name alone is mapped to 0x800706BA. Unlike 0x80080005, which
// is retried in any case, this code is retried only when failures are.
TEST_F(RunnerTest, ServiceGoneIsRetriedOnlyWithRetryFailures) {
    runner.on("showvminfo", "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n");
    VBOX_COMMAND a("showvminfo ");
    a.quoted("vm");
    EXPECT_EQ(
        static_cast<uint32_t>(vm.vbm_popen(
            a, output, "x", {.log_error = false, .retry_failures = false, .log_trace = false})),
        0x800706BAu);
    EXPECT_EQ(runner.calls.size(), 1u);
    VBOX_COMMAND b("showvminfo ");
    b.quoted("vm");
    vm.vbm_popen(b, output, "x", {.log_error = false, .log_trace = false});
    // The records were not cleared in between: one call from the first command and six from the
    // second make seven.
    EXPECT_EQ(runner.calls.size(), 7u);
}

TEST_F(RunnerTest, StopsAtFirstSuccessAndKeepsQuietWithoutLogError) {
    // The first answer serves two calls and the next one takes over, so the third try succeeds
    // with empty output.
    runner.on("controlvm", "locked (0x80bb0007)", 2).on("controlvm", "");
    VBOX_COMMAND c("controlvm ");
    c.quoted("vm").add("resume");
    capture_stderr();
    EXPECT_EQ(vm.vbm_popen(c, output, "resume VM", {.log_trace = false}), 0);
    // A call that succeeds in the end logs nothing, even with log_error on, so the two failed
    // tries leave no trace on stderr.
    EXPECT_EQ(captured_stderr(), "");
    EXPECT_EQ(runner.calls.size(), 3u);
    EXPECT_THAT(runner.sleeps, ElementsAre(1, 2));
    // The output is that of the last try only; the text of the failed tries is not kept in front
    // of it.
    EXPECT_EQ(output, "");

    // The second half checks a call that keeps failing with log_error off: nothing may be logged,
    // and the output must stay without notes.
    runner.on("showhdinfo", "error (0x80bb0007)");
    VBOX_COMMAND probe("showhdinfo ");
    probe.quoted("/d/x.vdi");
    capture_stderr();
    vm.vbm_popen(probe, output, "hdd registration",
                 {.log_error = false, .retry_failures = false, .log_trace = false});
    EXPECT_EQ(captured_stderr(), "");
    EXPECT_THAT(output, Not(HasSubstr("Notes:")));
}

// When no process could be made there is no output to judge, so the result is ERR_FOPEN, and the
// errno value, 2 for ENOENT, goes into the message. The message appears even with log_error off.
TEST_F(RunnerTest, ProcessThatCannotBeMadeGivesFopenError) {
    runner.fail_spawn("list", ENOENT);
    VBOX_COMMAND c("list extpacks");
    capture_stderr();
    int rc = vm.vbm_popen(c, output, "extpack detection",
                          {.log_error = false, .retry_failures = false, .log_trace = false});
    std::string log = captured_stderr();
    EXPECT_EQ(rc, ERR_FOPEN);
    EXPECT_THAT(log, HasSubstr("): vbm_popen popen failed! (2).\n"));
}

// Exit status 2 with an unknown option and no code becomes ERR_INVALID_PARAM, which the log and
// the trace show as -178. With retry_failures off it is tried once.
TEST_F(RunnerTest, CodeLessFailuresFailAndAreRetriedOnlyWhenAsked) {
    runner.on_exit("storagectl", "VBoxManage: error: Unknown option: --sataportcount\n", 2);
    VBOX_COMMAND c("storagectl ");
    c.quoted("vm").add("--name ").quoted("Hard Disk Controller").add("--sataportcount 3");
    capture_stderr();
    EXPECT_EQ(
        vm.vbm_popen(c, output, "add storage controller (fixed disk)", {.retry_failures = false}),
        ERR_INVALID_PARAM);
    std::string log = captured_stderr();
    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_THAT(log, HasSubstr("Error in add storage controller (fixed disk) for VM: -178\n"));
    // log_trace was left on here, and the trace shows the mapped result, not the child's own exit
    // status of 2.
    EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -178\n"));
}

// A timeout is left out of the retries even though retry_failures is on by default; repeating it
// could cost the full limit each time.
TEST_F(RunnerTest, HungCallFailsWithTimeoutOnceAndIsLogged) {
    runner.hang("showvminfo");
    VBOX_COMMAND c("showvminfo ");
    c.quoted("vm").add("--machinereadable ");
    capture_stderr();
    // Not retried even where failures are: the next call would hang as well.
    EXPECT_EQ(
        vm.vbm_popen(c, output, "registration detection", {.log_error = false, .log_trace = false}),
        ERR_TIMEOUT);
    std::string log = captured_stderr();
    EXPECT_EQ(runner.calls.size(), 1u);
    EXPECT_TRUE(runner.sleeps.empty());
    // Logged in spite of log_error being off. The 120 seconds are the quick limit that applies to
    // showvminfo.
    EXPECT_THAT(log, HasSubstr("VBoxManage did not finish within 120 seconds and was stopped. "
                               "(registration detection)\n"));
}

TEST_F(RunnerTest, TraceAndReplayFilesHoldEveryTracedCommand) {
    runner.on("showvminfo", "name=\"vm\"\n").on("controlvm", "bad (0x80004005)\n");
    VBOX_COMMAND first("showvminfo ");
    first.quoted("my vm").add("--machinereadable ");
    vm.vbm_popen(first, output, "x", {.log_error = false, .retry_failures = false});
    // This command runs between two traced ones with log_trace off and must show up in neither
    // file.
    VBOX_COMMAND untraced("showvminfo ");
    untraced.quoted("my vm");
    vm.vbm_popen(untraced, output, "x",
                 {.log_error = false, .retry_failures = false, .log_trace = false});
    VBOX_COMMAND second("controlvm ");
    second.quoted("my vm").add("pause");
    vm.vbm_popen(second, output, "x", {.log_error = false, .retry_failures = false});

    // The replay file holds the text form, one command per line in the order they ran, including
    // the blank that follows a closed word, as after "--machinereadable".
    EXPECT_EQ(TEMP_SLOT::read("vbox_replay.txt"),
              "VBoxManage -q showvminfo \"my vm\" --machinereadable \n"
              "VBoxManage -q controlvm \"my vm\" pause\n");
    std::string trace = TEMP_SLOT::read("vbox_trace.txt");
    // The leading ^ ties the match to the start of the file, so the first traced command must also
    // be the first entry.
    EXPECT_THAT(trace, testing::ContainsRegex(
                           "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): \n"
                           "Command: VBoxManage -q showvminfo \"my vm\" --machinereadable \n"
                           "Exit Code: 0\nOutput:\nname=\"vm\"\n\n"));
    // The exit code is signed here too: 0x80004005 is 2147500037, and less 4294967296 that is
    // -2147467259.
    EXPECT_THAT(trace, HasSubstr("\nCommand: VBoxManage -q controlvm \"my vm\" pause\n"
                                 "Exit Code: -2147467259\nOutput:\nbad (0x80004005)\n\n"));
}

// ---------------------------------------------------------------- real processes

TEST(ChildEnvironment, MessagesInCAndLcAllMovedToCtype) {
    // The entries point into env and into the local lc_ctype, so they are copied into strings
    // before lc_ctype goes out of scope.
    auto child = [](const char* const* env) {
        std::string lc_ctype;
        std::vector<const char*> entries = vbm_child_environment(env, lc_ctype);
        return std::vector<std::string>(entries.begin(), entries.end());
    };
    // LC_ALL overrides the other LC_ variables, so it has to go for LC_MESSAGES=C to count. Its
    // value replaces the LC_CTYPE given here, fr_FR, because that is the character set that was in
    // effect. Kept entries stay in order and the new ones follow.
    const char* env[] = {
        "PATH=/bin",         "LC_ALL=de_DE.UTF-8", "LANGUAGE=de",       "LC_CTYPE=fr_FR",
        "LC_MESSAGES=de_DE", "LANG=de_DE.UTF-8",   "VBOX_USER_HOME=/h", nullptr};
    EXPECT_THAT(child(env), ElementsAre("PATH=/bin", "LANG=de_DE.UTF-8", "VBOX_USER_HOME=/h",
                                        "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"));
    // An empty LC_ALL counts as not set, so the LC_CTYPE given here stays in effect and is passed
    // on as it is.
    const char* plain[] = {"LC_CTYPE=fr_FR", "LC_ALL=", nullptr};
    EXPECT_THAT(child(plain), ElementsAre("LC_CTYPE=fr_FR", "LC_MESSAGES=C"));
}

// A fake VBoxManage on PATH that reports what it was given.
class SpawnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string bin = slot.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        // Each test gets its own copy, because several of them overwrite it with a script or hide
        // it behind another PATH.
        std::filesystem::copy_file(REPORT_VBOXMANAGE, bin + "/VBoxManage");
        // Tests that write a script over this file do not set its mode again; they rely on the
        // execute bits set here.
        chmod((bin + "/VBoxManage").c_str(), 0755);
        // The fake's directory comes first so that it is found before an installed VBoxManage. The
        // system directories stay on PATH because the scripts need programs such as sleep and cut.
        path = std::make_unique<SCOPED_ENV>("PATH", (bin + ":/usr/bin:/bin").c_str());
    }
    TEMP_SLOT slot;
    std::unique_ptr<SCOPED_ENV> path;
    // Made without a runner, so it uses the real process runner.
    vboxmanage::VBOX_VM vm;
};

TEST_F(SpawnTest, ArgumentsArriveWholeOutputIsJoinedAndNothingLeaks) {
    SCOPED_ENV lc_all("LC_ALL", "C.UTF-8");
    SCOPED_ENV language("LANGUAGE", "de");
    int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec on purpose
    // A number below 3 would be one of the standard descriptors, and the check of the child's
    // descriptors at the end would then prove nothing.
    ASSERT_GE(leaked, 3);

    VBOX_COMMAND c("modifyvm ");
    // A shell would expand $(true) and `x` and split at the line end, so their arrival unchanged
    // shows that the arguments go straight to the program.
    c.quoted("vm \"quoted\" name").add("--description ").quoted("line1\nline2 $(true) `x`");
    // vbm_popen adds the prefix, but this test calls vbm_popen_once directly and so adds it
    // itself.
    c.add_program_prefix();
    std::string output;
    int rc = vm.vbm_popen_once(c, output);
    // Closed only after the call, as the descriptor has to be open while the child is made.
    close(leaked);

    EXPECT_EQ(rc, 0);
    EXPECT_THAT(output, HasSubstr("[-q]\n[modifyvm]\n[vm \"quoted\" name]\n[--description]\n"
                                  "[line1\nline2 $(true) `x`]\n"));
    EXPECT_THAT(output, HasSubstr("to stderr\n"));
    // LC_ALL was C.UTF-8 in this process; the child sees its value as LC_CTYPE, with LC_ALL and
    // LANGUAGE removed.
    EXPECT_THAT(output, HasSubstr("LC_MESSAGES=C LC_ALL=unset LANGUAGE=unset LC_CTYPE=C.UTF-8\n"));
    // Only standard input, output and error reach the child.
    std::string fds = output.substr(output.rfind('\n', output.size() - 2) + 1);
    EXPECT_EQ(fds, "0 1 2 \n");
}

// The signals this process has blocked and ignored, as the fake prints them.
std::string own_signal_line() {
    sigset_t blocked;
    // With no new set given, this only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    std::string line = "blocked:";
    // Covers the standard signals 1 to 31; the real-time signals above them are left out.
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&blocked, sig) == 1) line += " " + std::to_string(sig);
    }
    line += " ignored:";
    for (int sig = 1; sig < 32; ++sig) {
        struct sigaction sa;
        // Only ignored signals are listed, since exec keeps those but resets a caught signal to
        // its default action.
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            line += " " + std::to_string(sig);
    }
    return line + "\n";
}

// Does nothing when called; it is there so that SIGUSR1 is caught, which must not show up in the
// child as ignored.
void on_usr1(int) {}

TEST_F(SpawnTest, ChildKeepsOurSignalMaskAndIgnoredSignals) {
    // A handler, an ignored signal and a blocked one, set only for this call.
    struct sigaction handler {
    }, ignore{}, old_usr1{}, old_pipe{};
    handler.sa_handler = on_usr1;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &handler, &old_usr1);
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    // Taken after the signals are set up and before the call, so it can be compared both with the
    // child's line and with our own state afterwards.
    std::string expected = own_signal_line();

    VBOX_COMMAND c("list vms");
    c.add_program_prefix();
    std::string output;
    int rc = vm.vbm_popen_once(c, output);
    // Our own mask is back as it was before the call.
    std::string after = own_signal_line();
    // Mask and actions are put back before the checks, so the state set for this test does not
    // reach past the call.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_EQ(rc, 0);
    // This check and the next make sure the setup took effect: 12 is SIGUSR2 and 13 is SIGPIPE.
    // With two empty lists the comparison with the child would say little.
    EXPECT_THAT(expected, HasSubstr("blocked: 12 "));
    EXPECT_THAT(expected, HasSubstr(" 13"));
    // The expected line ends in a line end, so a further ignored signal in the child would break
    // the match.
    EXPECT_THAT(output, HasSubstr(expected));
    EXPECT_EQ(after, expected);
}

TEST_F(SpawnTest, ProgramIsLookedUpAlongPath) {
    std::string bin = slot.dir + "/bin";
    std::string locked = slot.dir + "/locked";
    mkdir(locked.c_str(), 0755);
    TEMP_SLOT::write(locked + "/VBoxManage", "#!/bin/sh\necho locked\n");
    // Without an execute bit the file is found but cannot be run, which is the case that leads to
    // EACCES.
    chmod((locked + "/VBoxManage").c_str(), 0644);
    std::string missing = slot.dir + "/missing";
    struct ROW {
        std::string path;
        int rc;
        // The number in the message is the errno value: 13 is EACCES, when only a file that cannot
        // be run was found, and 2 is ENOENT, when there was none.
        const char* logged;  // on stderr, or nothing
    } rows[] = {
        {missing + ":" + bin, 0, nullptr},   // found further on
        {missing + "::" + bin, 0, nullptr},  // an empty entry is the working directory
        {locked + ":" + bin, 0, nullptr},    // one that cannot be run is passed over
        {locked + ":" + missing, ERR_FOPEN, "vbm_popen popen failed! (13)."},
        {missing, ERR_FOPEN, "vbm_popen popen failed! (2)."},
    };
    for (const ROW& row : rows) {
        // The same vm runs every row, so a program remembered from an earlier row must be dropped
        // when PATH changes. Otherwise the last two rows would still find the fake.
        SCOPED_ENV path_env("PATH", row.path.c_str());
        VBOX_COMMAND c("list vms");
        c.add_program_prefix();
        std::string output;
        capture_stderr();
        EXPECT_EQ(vm.vbm_popen_once(c, output), row.rc) << row.path;
        std::string err = captured_stderr();
        if (row.logged) {
            EXPECT_THAT(err, HasSubstr(row.logged)) << row.path;
            EXPECT_EQ(output, "") << row.path;
        } else {
            EXPECT_THAT(output, HasSubstr("[list]\n[vms]\n")) << row.path;
        }
    }
}

// The program found for an earlier call is looked for again once it is gone.
TEST_F(SpawnTest, ProgramThatWasRemovedIsLookedUpAgain) {
    std::string first = slot.dir + "/first";
    mkdir(first.c_str(), 0755);
    TEMP_SLOT::write(first + "/VBoxManage", "#!/bin/sh\necho first\n");
    chmod((first + "/VBoxManage").c_str(), 0755);
    // PATH stays the same for both calls below, so only the missing file can tell the runner that
    // its remembered program is no longer valid.
    SCOPED_ENV path_env("PATH", (first + ":" + slot.dir + "/bin").c_str());
    VBOX_COMMAND c("list vms");
    c.add_program_prefix();
    std::string output;
    EXPECT_EQ(vm.vbm_popen_once(c, output), 0);
    EXPECT_EQ(output, "first\n");
    unlink((first + "/VBoxManage").c_str());
    EXPECT_EQ(vm.vbm_popen_once(c, output), 0);
    // The search starts over and passes the emptied directory, reaching the reporting fake in bin.
    EXPECT_THAT(output, HasSubstr("[list]\n[vms]\n"));
}

// With some of descriptors 0-2 closed the pipe lands on one of them; the child
// still gets it as its output and error, and nothing else of ours.
TEST_F(SpawnTest, OutputArrivesWithStandardDescriptorsClosed) {
    // All seven ways to close at least one of the three descriptors. Each list is in ascending
    // order, which the check of closed.front() below depends on.
    const std::vector<std::vector<int>> layouts = {{0},    {1},    {2},      {0, 1},
                                                   {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : layouts) {
        int saved[3];
        // The copies get numbers from 10 up, out of the way of the descriptors under test, and are
        // close-on-exec so that the child does not see them. A descriptor that was already closed
        // gives -1.
        for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        for (int fd : closed) close(fd);
        VBOX_COMMAND c("list vms");
        c.add_program_prefix();
        std::string output;
        // The result is only stored here and checked after the descriptors are back, because a
        // failure message could not be printed while output is closed.
        int rc = vm.vbm_popen_once(c, output);
        for (int fd = 0; fd < 3; ++fd) {
            if (saved[fd] < 0) continue;
            // dup2 clears close-on-exec on the new descriptor, so the restored one can be
            // inherited again.
            dup2(saved[fd], fd);
            close(saved[fd]);
        }

        std::string layout = "closed " + testing::PrintToString(closed);
        EXPECT_EQ(rc, 0) << layout;
        EXPECT_THAT(output, HasSubstr("[list]\n[vms]\nto stderr\n")) << layout;
        // As the lists ascend, 0 is in a layout exactly when it comes first. Standard input may
        // also have been closed before the test began.
        bool input_open = saved[0] >= 0 && closed.front() != 0;
        // Takes the last line: the search starts at size() - 2 to step over the final line end and
        // find the one before it.
        std::string fds = output.substr(output.rfind('\n', output.size() - 2) + 1);
        // When our input is closed the child must have no descriptor 0, even if the pipe got that
        // number in this process.
        EXPECT_EQ(fds, input_open ? "0 1 2 \n" : "1 2 \n") << layout;
    }
}

TEST_F(SpawnTest, ResultComesFromTheCodeElseTheExitStatus) {
    std::string bin = slot.dir + "/bin";
    // The script exits with 0 but names a code, and the code decides the result.
    TEMP_SLOT::write(bin + "/VBoxManage",
                     "#!/bin/sh\necho 'VBoxManage: error: Details: code VBOX_E_FILE_ERROR "
                     "(0x80bb0004), component MediumWrap'\nexit 0\n");
    VBOX_COMMAND c("showhdinfo ");
    // add_program_prefix() returns nothing, so it has to come last in the chain. The command is
    // then used unchanged for all four runs.
    c.quoted("/x.vdi").add_program_prefix();
    std::string output;
    EXPECT_EQ(static_cast<uint32_t>(vm.vbm_popen_once(c, output)), 0x80BB0004u);

    TEMP_SLOT::write(bin + "/VBoxManage", "#!/bin/sh\necho failed without a code\nexit 1\n");
    EXPECT_EQ(vm.vbm_popen_once(c, output), ERR_EXEC);
    EXPECT_EQ(output, "failed without a code\n");

    TEMP_SLOT::write(bin + "/VBoxManage",
                     "#!/bin/sh\necho 'VBoxManage: error: Unknown option: "
                     "--x' >&2\nexit 2\n");
    EXPECT_EQ(vm.vbm_popen_once(c, output), ERR_INVALID_PARAM);

    // The shell kills itself with signal 9, which counts as exit status 137. There is no output to
    // go by, so the nonzero status alone makes it ERR_EXEC.
    TEMP_SLOT::write(bin + "/VBoxManage", "#!/bin/sh\nkill -KILL $$\n");
    EXPECT_EQ(vm.vbm_popen_once(c, output), ERR_EXEC);
}

// The script prints 142890 bytes, more than twice the 64 KiB a Linux pipe holds by default. A
// runner that waited for the child to end before reading would block, as the child would be stuck
// writing.
TEST_F(SpawnTest, LongOutputArrivesWhole) {
    std::string bin = slot.dir + "/bin";
    // Far more than a pipe holds, in pieces of every size.
    TEMP_SLOT::write(bin + "/VBoxManage",
                     "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do echo \"line $i of the listing "
                     "with some padding text\"; i=$((i+1)); done\n");
    VBOX_COMMAND c("list hdds");
    c.add_program_prefix();
    std::string output;
    EXPECT_EQ(vm.vbm_popen_once(c, output), 0);
    EXPECT_THAT(output, testing::StartsWith("line 0 of the listing"));
    EXPECT_THAT(output, testing::EndsWith("line 2999 of the listing with some padding text\n"));
    // The lines are numbered from 0 to 2999, so 3000 line ends mean that none was lost or doubled
    // in the middle.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3000);
}

// Was the process with this pid collected (not running, not a zombie of ours)?
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(SpawnTest, HungChildIsStoppedAfterItsLimitAndCollected) {
    std::string bin = slot.dir + "/bin";
    std::string pid_file = slot.dir + "/pid";
    // exec replaces the shell by sleep under the same process id, so the id in the file is that of
    // the process the runner has to stop.
    TEMP_SLOT::write(bin + "/VBoxManage",
                     "#!/bin/sh\necho $$ > " + pid_file + "\necho 'Name: half'\nexec sleep 300\n");
    // Both limits are set to half a second, so it does not matter which one the command falls
    // under. The runner is declared before the vm that uses it and so outlives it.
    VBOXMANAGE_RUNNER short_limits(0.5, 0.5);
    vboxmanage::VBOX_VM limited{short_limits};
    VBOX_COMMAND c("showvminfo ");
    c.quoted("vm").add_program_prefix();
    std::string output;
    EXPECT_EQ(limited.vbm_popen_once(c, output), ERR_TIMEOUT);
    // What it printed before it hung is kept.
    EXPECT_EQ(output, "Name: half\n");
    pid_t pid = std::stoi(TEMP_SLOT::read(pid_file));
    // Signal 0 can still be sent to a zombie, so this holds only when the child has been waited
    // for, not merely killed.
    EXPECT_TRUE(gone(pid));

    // One that ignores SIGTERM gets SIGKILL after the grace time.
    TEMP_SLOT::write(bin + "/VBoxManage",
                     "#!/bin/sh\ntrap '' TERM\necho $$ > " + pid_file + "\nexec sleep 300\n");
    // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either and
    // only SIGKILL ends it.
    EXPECT_EQ(limited.vbm_popen_once(c, output), ERR_TIMEOUT);
    pid = std::stoi(TEMP_SLOT::read(pid_file));
    EXPECT_TRUE(gone(pid));
}

// The child leads a process group of its own, so that a signal to ours does
// not reach it; its time limit still ends it, and only it: what it started in
// its group lives on.
TEST_F(SpawnTest, ChildHasItsOwnGroupAndTheLimitStopsOnlyTheChild) {
    std::string bin = slot.dir + "/bin";
    std::string pid_file = slot.dir + "/pid", sibling_file = slot.dir + "/sibling";
    // The background sleep stays in the script's group, since a shell script runs without job
    // control. Field 5 of /proc/<pid>/stat is the process group, which becomes the only output.
    TEMP_SLOT::write(bin + "/VBoxManage", "#!/bin/sh\nsleep 300 &\necho $! > " + sibling_file +
                                              "\necho $$ > " + pid_file +
                                              "\ncut -d' ' -f5 /proc/$$/stat\nexec sleep 300\n");
    VBOXMANAGE_RUNNER short_limits(0.5, 0.5);
    vboxmanage::VBOX_VM limited{short_limits};
    VBOX_COMMAND c("snapshot ");
    c.quoted("vm").add("take quelk_1").add_program_prefix();
    std::string output;
    // The background sleep inherited the output pipe and keeps it open, so the call must return at
    // its limit without waiting for the end of the output.
    EXPECT_EQ(limited.vbm_popen_once(c, output), ERR_TIMEOUT);
    pid_t pid = std::stoi(TEMP_SLOT::read(pid_file));
    pid_t sibling = std::stoi(TEMP_SLOT::read(sibling_file));
    // A group number equal to the child's own process id means that the child leads its group.
    EXPECT_EQ(output, std::to_string(pid) + "\n");
    EXPECT_NE(pid, getpgrp());
    EXPECT_TRUE(gone(pid));
    // Shows two things: the sibling still runs, as getpgid would give -1 otherwise, and its group
    // keeps its number after the leader is gone.
    EXPECT_EQ(getpgid(sibling), pid);
    // Nothing else ends the sibling, which would sleep on for the rest of its 300 seconds.
    kill(sibling, SIGKILL);
}

TEST(CloseOnExec, EveryDescriptorFromTheLowestIsMarked) {
    int a = open("/dev/null", O_RDONLY);
    int b = open("/dev/null", O_RDONLY);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    // The higher of the two descriptors is the limit, so the lower one shows that nothing below it
    // is marked.
    int lowest = std::max(a, b);
    int low = std::min(a, b);
    // 0, 1 and 2 name the way that was used, which depends on the system, so all of them are
    // accepted. The marks on other descriptors above the limit stay for the rest of this process.
    EXPECT_GE(vbm_close_on_exec_from(lowest), 0);
    EXPECT_NE(fcntl(lowest, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(0, F_GETFD) & FD_CLOEXEC, 0);
    close(a);
    close(b);
}

TEST_F(SpawnTest, MissingProgramIsReported) {
    SCOPED_ENV empty_path("PATH", (slot.dir + "/nothing").c_str());
    VBOX_COMMAND c("--version ");
    c.add_program_prefix();
    // Starts with old text to show that the output is emptied even when no process could be made,
    // so a caller does not read the answer of an earlier call.
    std::string output = "stale";
    capture_stderr();
    EXPECT_EQ(vm.vbm_popen_once(c, output), ERR_FOPEN);
    EXPECT_THAT(captured_stderr(), HasSubstr("vbm_popen popen failed! (2)."));
    EXPECT_EQ(output, "");
}

}  // namespace
