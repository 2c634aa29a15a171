// Time stamps, guest lines and tail trimming of VM log text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmcontrol/vbox_output.h"

namespace {

using vbox_output::GUEST_LOG_MARK;
using vbox_output::LOG_TIME;

TEST(LogTime, ParseAndOrder) {
    LOG_TIME t;
    ASSERT_TRUE(vbox_output::parse_log_time("00:00:14.571359 VMMDev: Guest Log: x", t));
    EXPECT_EQ(t.hours, 0);
    EXPECT_EQ(t.minutes, 0);
    EXPECT_EQ(t.seconds, 14);
    EXPECT_EQ(t.fraction, 571359);
    ASSERT_TRUE(vbox_output::parse_log_time("123:59:01.000001 long run", t));
    EXPECT_EQ(t.hours, 123);
    EXPECT_EQ(t.fraction, 1);
    for (const char* bad :
         {"", "VMMDev: Guest Log: 1:2:3.4", "00:00:14 no fraction", "00:00.1 short", ":1:2.3"}) {
        EXPECT_FALSE(vbox_output::parse_log_time(bad, t)) << bad;
    }
    // Digits beyond what an int holds saturate instead of overflowing.
    ASSERT_TRUE(vbox_output::parse_log_time("99999999999999999999:0:0.0 x", t));
    EXPECT_EQ(t.hours, 2147483647);

    EXPECT_TRUE(vbox_output::log_time_later({0, 0, 5, 100}, {0, 0, 5, 99}));
    EXPECT_TRUE(vbox_output::log_time_later({1, 0, 0, 0}, {0, 59, 59, 999999}));
    EXPECT_FALSE(vbox_output::log_time_later({0, 0, 5, 100}, {0, 0, 5, 100}));
    EXPECT_FALSE(vbox_output::log_time_later({0, 0, 5, 99}, {0, 0, 5, 100}));
}

TEST(GuestLogLines, NewLinesOnlyOnce) {
    const std::string log =
        "00:00:01.524599 Process ID: 11867\n"
        "00:00:14.571359 VMMDev: Guest Log: 06:10:33.139651 main     booting\n"
        "00:00:15.000001 VMMDev: Guest Log: 06:10:34.000000 main     job started\n"
        "00:00:16.000000 Guest Log: partial line without line feed";
    GUEST_LOG_MARK mark;
    using V = std::vector<std::string>;
    EXPECT_EQ(vbox_output::new_guest_log_lines(log, mark),
              (V{"Guest Log: 06:10:33.139651 main     booting",
                 "Guest Log: 06:10:34.000000 main     job started"}));
    EXPECT_EQ(mark.time.seconds, 15);
    EXPECT_EQ(mark.time.fraction, 1);
    // A second poll that sees the same lines echoes nothing.
    EXPECT_TRUE(vbox_output::new_guest_log_lines(log, mark).empty());
    // Once the partial line is complete it is new.
    EXPECT_EQ(vbox_output::new_guest_log_lines(log + "\n", mark),
              (V{"Guest Log: partial line without line feed"}));
}

// The lines of one burst often share a stamp; each is taken once, whichever read of the
// log it arrives in.
TEST(GuestLogLines, LinesSharingAStampAreEachTakenOnce) {
    using V = std::vector<std::string>;
    const std::string a = "00:00:00.002180 VMMDev: Guest Log: a\n";
    const std::string b = "00:00:00.002180 VMMDev: Guest Log: b\n";
    const std::string c = "00:00:00.002181 VMMDev: Guest Log: c\n";
    const std::string other = "00:00:00.002180 Console: not the guest\n";
    GUEST_LOG_MARK whole;
    EXPECT_EQ(vbox_output::new_guest_log_lines(a + other + b + c, whole),
              (V{"Guest Log: a", "Guest Log: b", "Guest Log: c"}));
    EXPECT_TRUE(vbox_output::new_guest_log_lines(a + other + b + c, whole).empty());

    GUEST_LOG_MARK bursts;
    EXPECT_EQ(vbox_output::new_guest_log_lines(a, bursts), V{"Guest Log: a"});
    EXPECT_EQ(bursts.at_time, 1);
    EXPECT_EQ(vbox_output::new_guest_log_lines(a + other + b, bursts), V{"Guest Log: b"});
    EXPECT_EQ(bursts.at_time, 2);
    EXPECT_TRUE(vbox_output::new_guest_log_lines(a + b, bursts).empty());
    EXPECT_EQ(vbox_output::new_guest_log_lines(a + b + c, bursts), V{"Guest Log: c"});
    EXPECT_EQ(bursts.at_time, 1);
    // A line stamped zero is a line too.
    GUEST_LOG_MARK zero;
    EXPECT_EQ(vbox_output::new_guest_log_lines("00:00:00.000000 Guest Log: z\n", zero).size(), 1u);
}

TEST(GuestLogLines, RestartedLogWaitsForItsClockToPass) {
    GUEST_LOG_MARK mark;
    std::string first = "00:00:05.100 VMMDev: Guest Log: a\n";
    ASSERT_EQ(vbox_output::new_guest_log_lines(first, mark).size(), 1u);
    std::string restarted =
        "00:00:05.099 VMMDev: Guest Log: b\n00:00:05.101 VMMDev: Guest Log: c\n";
    EXPECT_EQ(vbox_output::new_guest_log_lines(restarted, mark),
              std::vector<std::string>{"Guest Log: c"});
}

TEST(GuestLogLines, LineWithoutTimeStampSkipped) {
    GUEST_LOG_MARK mark;
    EXPECT_TRUE(vbox_output::new_guest_log_lines("Guest Log: no stamp\n", mark).empty());
    EXPECT_EQ(mark.time.hours + mark.time.minutes + mark.time.seconds + mark.time.fraction, 0);
    EXPECT_EQ(mark.at_time, 0);
}

TEST(TrimPartialFirstLine, Threshold) {
    // At least max_bytes - 115 long: the first line goes, even if nothing was cut.
    std::string text(8077 - 6, 'x');
    text = "first\n" + text;
    ASSERT_EQ(text.size(), 8077u);
    std::string t = text;
    vbox_output::trim_partial_first_line(t, 8192);
    EXPECT_EQ(t, text.substr(6));
    // Shorter: kept whole.
    t = text.substr(1);
    vbox_output::trim_partial_first_line(t, 8192);
    EXPECT_EQ(t, text.substr(1));
    // No line feed: nothing to drop.
    t = std::string(9000, 'y');
    vbox_output::trim_partial_first_line(t, 8192);
    EXPECT_EQ(t.size(), 9000u);
    // A limit below 115 does not wrap around.
    t = "a\nb";
    vbox_output::trim_partial_first_line(t, 10);
    EXPECT_EQ(t, "b");
}

}  // namespace
