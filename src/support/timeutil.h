// Clock, sleeping and a free TCP port.
#pragma once

#include <functional>

// Seconds since the epoch, microsecond resolution: only for a time of day
// that is written, or compared with a file's time.
double wall_time();

// Seconds on the monotonic clock, which no clock step (NTP, a user, a resumed
// laptop) moves: for every sleep, deadline and time limit.
double monotonic_time();

// Sleeps s seconds, waking a little early (deadline s - 0.01) rather than late.
// The first wait is s, each later one the time left to the deadline; a wait
// of 1 s or more uses sleep() with its whole seconds, a shorter one usleep()
// with the microseconds of its fraction. s <= 0 (or NaN) returns at once.
void sleep_seconds(double s);

// The clock and the two waits that sleep_seconds uses, replaceable in tests.
// `now` is the monotonic clock; `wall` is there so that a test can step the
// time of day and see that no wait follows it.
struct SLEEP_CLOCK {
    std::function<double()> now;
    std::function<void(unsigned int seconds)> sleep_whole;
    std::function<void(unsigned int microseconds)> sleep_micro;
    std::function<double()> wall;
};
const SLEEP_CLOCK& system_sleep_clock();
void sleep_seconds(double s, const SLEEP_CLOCK& clock);

// Binds a TCP socket to port 0 on 127.0.0.1 (or every interface) and reports
// the port the system chose; it is free only at that moment.
// 0, ERR_SOCKET or ERR_BIND.
int find_free_port(bool any_interface, int& port);
