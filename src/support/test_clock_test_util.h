// Test helper: a clock that never waits. Its time moves only when it is
// waited on (by what each wait asked, plus `oversleep`) or read (by
// `per_reading`, to model slow work); its time of day moves with it and can
// be stepped once, after a given wait. Every sleep asked for and every wait
// it was made of are recorded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/timeutil.h"

class TEST_CLOCK : public CLOCK {
  public:
    double mono = 1000000;
    double time_of_day = 1.8e9;
    double per_reading = 0;
    double oversleep = 0;
    // The time of day jumps by `step` right after wait number `step_after`
    // (counted from 1; 0: never).
    double step = 0;
    size_t step_after = 0;
    // How long a wait of `asked` seconds lasts, when not asked + oversleep.
    std::function<double(double asked)> lasts;

    std::vector<double> sleeps;      // each sleep() asked for
    std::vector<std::string> waits;  // the waits they were made of: "sleep 2", "usleep 490000"

    void advance(double s) {
        mono += s;
        time_of_day += s;
    }
    double now() override {
        double r = mono;
        advance(per_reading);
        return r;
    }
    double wall() override { return time_of_day; }
    void sleep(double s) override {
        sleeps.push_back(s);
        CLOCK::sleep(s);
    }

  protected:
    void sleep_whole(unsigned int s) override { waited("sleep " + std::to_string(s), s); }
    void sleep_micro(unsigned int us) override { waited("usleep " + std::to_string(us), us / 1e6); }

  private:
    void waited(std::string what, double asked) {
        waits.push_back(std::move(what));
        advance(lasts ? lasts(asked) : asked + oversleep);
        if (waits.size() == step_after) time_of_day += step;
    }
};
