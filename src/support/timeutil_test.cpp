#include "support/timeutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/test_clock_test_util.h"

namespace {

// A test clock at a small reading, where the waits' sum meets the deadline
// without a rounding remainder.
TEST_CLOCK clock_at_1000() {
    TEST_CLOCK c;
    c.mono = 1000;
    return c;
}

// Same kind of wait; a microsecond count may differ by one from the
// decimal figure since the time left is computed in binary.
void expect_wait(const std::string& got, const std::string& want) {
    size_t gs = got.find(' '), ws = want.find(' ');
    ASSERT_EQ(got.substr(0, gs), want.substr(0, ws)) << got << " vs " << want;
    long g = std::stol(got.substr(gs + 1)), w = std::stol(want.substr(ws + 1));
    EXPECT_LE(std::labs(g - w), got[0] == 'u' ? 1 : 0) << got << " vs " << want;
}

TEST(SleepSeconds, WaitSchedule) {
    const struct {
        double s;
        double oversleep;
        std::vector<std::string> waits;
    } cases[] = {
        {0, 0, {}},
        {-3, 0, {}},
        {std::numeric_limits<double>::quiet_NaN(), 0, {}},
        {0.5, 0, {"usleep 500000"}},
        {0.25, 0, {"usleep 250000"}},
        {1, 0, {"sleep 1"}},
        {2.5, 0, {"sleep 2", "usleep 490000"}},
        {3.999, 0, {"sleep 3", "usleep 989000"}},
        // Oversleeping ends the loop after the first wait.
        {2.5, 0.6, {"sleep 2"}},
        {0.005, 0, {"usleep 5000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        TEST_CLOCK fake = clock_at_1000();
        fake.oversleep = c.oversleep;
        fake.sleep(c.s);
        ASSERT_EQ(fake.waits.size(), c.waits.size());
        for (size_t i = 0; i < c.waits.size(); ++i) expect_wait(fake.waits[i], c.waits[i]);
    }
}

// A step of the time of day, either way and at any wait, changes nothing:
// the deadline is on the monotonic clock.
TEST(SleepSeconds, WallClockStepsDoNotMoveTheDeadline) {
    const std::vector<std::string> want = {"sleep 2", "usleep 490000"};
    for (double step : {-3600.0, -1.0, 1.0, 3600.0, -86400.0 * 365}) {
        SCOPED_TRACE(step);
        TEST_CLOCK fake = clock_at_1000();
        fake.step = step;
        fake.step_after = 1;
        fake.sleep(2.5);
        ASSERT_EQ(fake.waits.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) expect_wait(fake.waits[i], want[i]);
    }
}

TEST(SleepSeconds, SystemClockIsMonotonicWithTheTimeOfDayBeside) {
    CLOCK& c = system_clock();
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_NEAR(c.now(), static_cast<double>(mono.tv_sec), 2.0);
    EXPECT_NEAR(monotonic_time(), static_cast<double>(mono.tv_sec), 2.0);
    EXPECT_NEAR(c.wall(), static_cast<double>(time(nullptr)), 2.0);
}

TEST(SleepSeconds, WakingEarlyGoesOnToTheDeadline) {
    // The first sleep is cut short by a signal after 1 s.
    TEST_CLOCK fake = clock_at_1000();
    bool first = true;
    fake.lasts = [&first](double asked) {
        double lasted = first ? 1 : asked;
        first = false;
        return lasted;
    };
    fake.sleep(5);
    const std::vector<std::string> want = {"sleep 5", "sleep 3", "usleep 990000"};
    ASSERT_EQ(fake.waits.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) expect_wait(fake.waits[i], want[i]);
}

TEST(SleepSeconds, HugeRequestStaysInRange) {
    TEST_CLOCK fake = clock_at_1000();
    // Stop after the first wait by jumping the clock past the deadline.
    fake.lasts = [](double) { return 1e30; };
    fake.sleep(1e20);
    EXPECT_EQ(fake.waits, (std::vector<std::string>{"sleep " + std::to_string(UINT_MAX)}));
}

TEST(SleepSeconds, RealSleepReturns) {
    double start = wall_time();
    sleep_seconds(0.05);
    EXPECT_GT(wall_time(), start);
    sleep_seconds(0);
}

TEST(WallTime, MatchesTheSystemClock) {
    double t = wall_time();
    time_t now = time(nullptr);
    EXPECT_NEAR(t, static_cast<double>(now), 2.0);
}

TEST(FindFreePort, GivesABindablePort) {
    for (bool any : {false, true}) {
        SCOPED_TRACE(any);
        int port = -1;
        ASSERT_EQ(find_free_port(any, port), 0);
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);

        // Right after, the port is free for us to bind on loopback.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(s);
    }
}

TEST(FindFreePort, LeavesNoDescriptorOpen) {
    int before = dup(0);
    close(before);
    int port = 0;
    ASSERT_EQ(find_free_port(false, port), 0);
    int after = dup(0);
    close(after);
    EXPECT_EQ(before, after);
}

}  // namespace
