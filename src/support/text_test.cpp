/*
 * Checks the text helpers mostly through tables of inputs and expected results. The two
 * trim_spaces forms share one table, so they must agree on it. The bounded copies run in buffers
 * filled with a marker byte, which shows a write past the given size. The time tests set the zone
 * themselves, as the expected text depends on it.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace {

TEST(TimeToText, FormatsLocalTime) {
    setenv("TZ", "UTC", 1);
    // tzset makes the new TZ take effect; localtime_r is not required to read it by itself.
    tzset();
    EXPECT_STREQ(time_to_text(0), "---");
    EXPECT_STREQ(time_to_text(1), "01-Jan-1970 00:00:01");
    // The fraction .75 is dropped, not rounded up to the next second.
    EXPECT_STREQ(time_to_text(1700000000.75), "14-Nov-2023 22:13:20");
    EXPECT_STREQ(time_to_text(951782400), "29-Feb-2000 00:00:00");
    // Offsets in TZ count westward, so CET-1 is one hour ahead of UTC and second 1 reads 01:00:01.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_STREQ(time_to_text(1), "01-Jan-1970 01:00:01");
    // Later tests go back to the system's default zone.
    unsetenv("TZ");
    tzset();
}

TEST(TimeToText, NonFiniteGivesEmptyText) {
    EXPECT_STREQ(time_to_text(std::numeric_limits<double>::quiet_NaN()), "");
    EXPECT_STREQ(time_to_text(std::numeric_limits<double>::infinity()), "");
}

struct TRIM_CASE {
    const char* in;
    const char* out;
};

const TRIM_CASE trim_cases[] = {
    {"", ""},
    {"abc", "abc"},
    {"  abc", "abc"},
    {"abc \t\n", "abc"},
    {" \t a b \r\n", "a b"},
    {" \t \n\v\f\r", ""},
    {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // bytes >= 128 stop trimming
    {" \xA0x\xA0 ", "\xA0x\xA0"},
    {"x", "x"},
    {" x ", "x"},
};

TEST(TrimSpaces, CharBuffer) {
    for (const TRIM_CASE& c : trim_cases) {
        char buf[64];
        strcpy(buf, c.in);
        trim_spaces(buf);
        EXPECT_STREQ(buf, c.out) << "input '" << c.in << "'";
    }
}

TEST(TrimSpaces, StringValue) {
    for (const TRIM_CASE& c : trim_cases) {
        std::string s = c.in;
        trim_spaces(s);
        EXPECT_EQ(s, c.out) << "input '" << c.in << "'";
    }
    // The string form goes by size, so it also trims the blanks behind an embedded NUL: 7 bytes
    // become 3.
    std::string with_nul("  a\0b  ", 7);
    trim_spaces(with_nul);
    EXPECT_EQ(with_nul, std::string("a\0b", 3));
}

TEST(Strlcpy, BoundsAndResult) {
    // With size 4 three characters fit beside the NUL, so "abc" returns 3, while "abcd" returns 4
    // and is cut.
    const struct {
        const char* src;
        size_t size;
        const char* expect;
        size_t result;
    } cases[] = {
        {"abcdefghij", 4, "abc", 10},
        {"abc", 4, "abc", 3},
        {"abcd", 4, "abc", 4},
        {"", 4, "", 0},
        {"abc", 1, "", 3},
        {"abc", 100, "abc", 3},
    };
    for (const auto& c : cases) {
        char buf[128];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(strlcpy(buf, c.src, c.size), c.result);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past size";
    }
    char untouched[4] = {'Q', 'Q', 'Q', 'Q'};
    EXPECT_EQ(strlcpy(untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched[0], 'Q');
}

TEST(Strlcat, BoundsAndResult) {
    // For "ab" and "cdefgh" in size 5, two more bytes fit beside the NUL, and the result 2 + 6 = 8
    // reports the cut.
    const struct {
        const char* dst;
        const char* src;
        size_t size;
        const char* expect;
        size_t result;
    } cases[] = {
        {"ab", "cd", 10, "abcd", 4},      {"ab", "cdefgh", 5, "abcd", 8},
        {"abcd", "ef", 5, "abcd", 6},     {"abc", "", 4, "abc", 3},
        {"", "xyz", 2, "x", 3},           {"ab", "cd", 5, "abcd", 4},
        {"abcdef", "gh", 7, "abcdef", 8},
    };
    for (const auto& c : cases) {
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        // Each dst is shorter than its size, so buf[size] still holds the marker before the call.
        strcpy(buf, c.dst);
        EXPECT_EQ(strlcat(buf, c.src, c.size), c.result) << c.dst << "+" << c.src;
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past size";
    }
    // dst not terminated within size: nothing is read or written past size.
    char full[4] = {'a', 'b', 'c', 'd'};
    // The length of dst is taken as 4, the size, so the result is 4 + 2 = 6.
    EXPECT_EQ(strlcat(full, "xy", sizeof full), 6u);
    EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(MoveText, ShiftsTowardsTheFrontInPlace) {
    char buf[] = "   hello";
    move_text(buf, buf + 3);
    EXPECT_STREQ(buf, "hello");
    char one[] = "x";
    // Moving from the terminator copies just the NUL and empties the text.
    move_text(one, one + 1);
    EXPECT_STREQ(one, "");
}

TEST(IsFiniteNumber, Classifies) {
    EXPECT_TRUE(is_finite_number(0));
    EXPECT_TRUE(is_finite_number(-1e308));
    EXPECT_TRUE(is_finite_number(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(std::nan("")));
}

}  // namespace
