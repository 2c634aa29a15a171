/*
 * Checks option parsing, the short cuts, the checkpoint offset and the notice for a start outside
 * a slot. The parsing tests go through one helper that supplies the program name and returns a
 * fresh result. The offset and notice tests need a directory of their own, because the code under
 * test looks files up by relative name. The notice is read back twice, through a pseudo-terminal
 * and through captured standard error, to show that both receive the same single line.
 */
#include "driver/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>

#include "driver/driver_test_doubles_test_util.h"
#include "job/slot_dir_test_util.h"
#include "support/stderr_capture_test_util.h"

namespace {

COMMAND_LINE parse(std::vector<const char*> args) {
    // Parsing starts at index 1, so without this entry the first option under test would be
    // skipped.
    args.insert(args.begin(), "vmtender");
    COMMAND_LINE cl;
    parse_command_line(static_cast<int>(args.size()), args.data(), cl);
    return cl;
}

TEST(CommandLine, ValueOptionsTakeTheNextArgument) {
    COMMAND_LINE cl =
        parse({"--trickle", "600", "--ncpus", "2", "--memory_size_mb", "1500.2", "--vmimage", "3"});
    EXPECT_EQ(cl.trickle_interval, 600);
    EXPECT_EQ(cl.ncpus_override, 2);
    EXPECT_DOUBLE_EQ(cl.memory_override, 1500.2);
    EXPECT_EQ(cl.vmimage_index, 3);
    EXPECT_FALSE(cl.register_only);
}

TEST(CommandLine, LaterComparisonsOfAPassSeeTheValue) {
    // "--ncpus" is the value of --trickle and is then matched as an option.
    COMMAND_LINE cl = parse({"--trickle", "--ncpus", "4"});
    // The text "--ncpus" converts to 0, which is why the interval looks as if it was never given.
    EXPECT_EQ(cl.trickle_interval, 0);
    EXPECT_EQ(cl.ncpus_override, 4);
}

TEST(CommandLine, UnknownArgumentsAndFlagsRepeated) {
    COMMAND_LINE cl =
        parse({"--foo", "--register_only", "bar", "--register_only", "--TRICKLE", "5"});
    EXPECT_TRUE(cl.register_only);
    EXPECT_EQ(cl.trickle_interval, 0);
    EXPECT_EQ(cl.vmimage_index, 0);
}

TEST(CommandLine, ValueOptionGivenLastIsIgnored) {
    for (const char* option : {"--trickle", "--ncpus", "--memory_size_mb", "--vmimage"}) {
        // The flag comes first to show that a dangling option leaves earlier results intact.
        COMMAND_LINE cl = parse({"--register_only", option});
        EXPECT_TRUE(cl.register_only) << option;
        EXPECT_EQ(cl.trickle_interval, 0) << option;
        EXPECT_EQ(cl.ncpus_override, 0) << option;
        EXPECT_EQ(cl.memory_override, 0) << option;
        EXPECT_EQ(cl.vmimage_index, 0) << option;
    }
}

TEST(CommandLine, ShortCutsAnywhere) {
    const char* a1[] = {"vmtender", "--trickle", "60", "--version"};
    EXPECT_EQ(find_short_cut(4, a1), SHORT_CUT::version);
    // Both short cuts are present, so this pins that the earlier one decides.
    const char* a2[] = {"vmtender", "--help", "--version"};
    EXPECT_EQ(find_short_cut(3, a2), SHORT_CUT::help);
    // Near misses: only a whole, exact match counts, not a prefix or another case.
    const char* a3[] = {"vmtender", "-h", "--Help", "--versions", "help"};
    EXPECT_EQ(find_short_cut(5, a3), SHORT_CUT::none);
}

TEST(CheckpointOffset, WholeSecondsBelow600AndRepeatableForTheSameImage) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vm_image.vdi", "disk");
    // A fixed modification time leaves the clock as the only part of the seed that can change
    // between draws.
    struct utimbuf times = {1500000000, 1500000000};
    ASSERT_EQ(utime("vm_image.vdi", &times), 0);
    for (int i = 0; i < 5; ++i) {
        double a = choose_checkpoint_offset();
        double b = choose_checkpoint_offset();
        EXPECT_GE(a, 0);
        EXPECT_LT(a, 600);
        EXPECT_EQ(a, static_cast<int>(a));
        // Same second, same image: same draw (a second boundary may fall in between).
        if (a != b) {
            // b was drawn after the second changed, so a third draw within that new second has to
            // repeat it.
            EXPECT_EQ(choose_checkpoint_offset(), b);
        }
    }
}

}  // namespace

// Started by hand: the one line reaches the terminal, only outside a slot.
class StartOutsideSlot : public SLOT_DIR_TEST {
  protected:
    // What note_start_outside_slot() writes with standard error on a terminal.
    static std::string on_terminal() {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        // The returned text fails the callers' comparisons and shows up in their output, so a
        // missing terminal is not mistaken for silence.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        // Anything already buffered must go to the old standard error before the descriptor is
        // swapped.
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        dup2(terminal, STDERR_FILENO);
        note_start_outside_slot();
        // Flushed before the restore, or buffered text would miss the terminal.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(terminal);
        std::string text;
        char buffer[1024];
        pollfd p{master, POLLIN, 0};
        // The zero timeout never waits: the notice was written before this loop, and when there is
        // none the loop ends with empty text.
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            // With the terminal side closed, the drained master reports a hang-up, and the failing
            // read ends the loop.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(master);
        return text;
    }
};

TEST_F(StartOutsideSlot, SaysWhatItExpectsOutsideASlotOnly) {
    std::string text = on_terminal();
    EXPECT_EQ(text.rfind("vmtender: expects to be started by a QUELK client", 0), 0u) << text;
    // Counting newlines works even though a terminal may send "\r\n" for each one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // Not on a terminal (a script, a pipe): the same line.
    capture_stderr();
    note_start_outside_slot();
    std::string piped = captured_stderr();
    EXPECT_EQ(piped.rfind("vmtender: expects to be started by a QUELK client", 0), 0u) << piped;
    EXPECT_EQ(std::count(piped.begin(), piped.end(), '\n'), 1) << piped;
    // In a slot: nothing, on a terminal or not.
    std::fclose(std::fopen("init_data.xml", "w"));
    // One empty file is enough, since only its presence is tested.
    EXPECT_EQ(on_terminal(), "");
    capture_stderr();
    note_start_outside_slot();
    EXPECT_EQ(captured_stderr(), "");
}
