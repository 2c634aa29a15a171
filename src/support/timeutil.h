// Clock, sleeping and a free TCP port.
#pragma once

// The clock that every wait, deadline and time stamp reads. The base class
// is the system's clock; tests replace the readings and the two waits.
class CLOCK {
  public:
    virtual ~CLOCK() = default;

    // Seconds on the monotonic clock, which no clock step (NTP, a user, a
    // resumed laptop) moves: for every sleep, deadline and time limit.
    virtual double now();
    // Seconds since the epoch, microsecond resolution: only for a time of day
    // that is written, or compared with a file's time.
    virtual double wall();
    // Sleeps s seconds on now()'s clock, waking a little early (deadline
    // s - 0.01) rather than late. The first wait is s, each later one the
    // time left to the deadline; a wait of 1 s or more uses sleep() with its
    // whole seconds, a shorter one usleep() with the microseconds of its
    // fraction. s <= 0 (or NaN) returns at once.
    virtual void sleep(double s);

  protected:
    // The two waits that sleep() is made of.
    virtual void sleep_whole(unsigned int seconds);
    virtual void sleep_micro(unsigned int microseconds);
};

// The system's clock. Never destroyed: the timer thread may still sleep
// while exit runs.
CLOCK& system_clock();

// The system clock's readings and sleep, for code that is given no clock.
double wall_time();
double monotonic_time();
void sleep_seconds(double s);

// Binds a TCP socket to port 0 on 127.0.0.1 (or every interface) and reports
// the port the system chose; it is free only at that moment.
// 0, ERR_SOCKET or ERR_BIND.
int find_free_port(bool any_interface, int& port);
