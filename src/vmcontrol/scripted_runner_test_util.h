// Test helper: stands in for VBoxManage and the clock, so tests can check
// exact argument lists and wait schedules without real waits.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/test_clock_test_util.h"
#include "vmcontrol/vbox_base.h"

// Given to the controller under test (vboxmanage::VBOX_VM vm{runner}).
class SCRIPTED_RUNNER : public VBOX_RUNNER {
  public:
    SCRIPTED_RUNNER() : VBOX_RUNNER(QUICK_LIMIT, SLOW_LIMIT, time) {}

    struct RULE {
        std::string
            prefix;  // matched against the arguments after "VBoxManage -q", joined by blanks
        std::string output;
        int times;        // replies left; -1 = unlimited
        int spawn_error;  // nonzero: the process "cannot be made" with this errno
        int exit_status = 0;
        bool hangs = false;  // overruns its time limit
    };

    // Calls are answered by the rules; a sleep only records and advances the
    // test clock.
    int run(const std::vector<std::string>& argv, double, std::string& output,
            CHILD_END& end) override;

    // Forgets every rule, call, sleep and hook, as a new runner would have none; what
    // commands do to files (after()) stays.
    SCRIPTED_RUNNER& reset() {
        rules.clear();
        calls.clear();
        sleeps.clear();
        time.waits.clear();
        on_call = nullptr;
        return *this;
    }

    // Commands starting with prefix print output (for the next `times` calls).
    SCRIPTED_RUNNER& on(const std::string& prefix, const std::string& output, int times = -1) {
        rules.push_back({prefix, output, times, 0});
        return *this;
    }
    // The same, ending with the given exit status.
    SCRIPTED_RUNNER& on_exit(const std::string& prefix, const std::string& output, int status,
                             int times = -1) {
        rules.push_back({prefix, output, times, 0, status});
        return *this;
    }
    // Commands starting with prefix do not finish within their time limit.
    SCRIPTED_RUNNER& hang(const std::string& prefix, int times = -1) {
        rules.push_back({prefix, "", times, 0, 0, true});
        return *this;
    }
    SCRIPTED_RUNNER& fail_spawn(const std::string& prefix, int error, int times = -1) {
        rules.push_back({prefix, "", times, error});
        return *this;
    }

    // Commands starting with prefix also run `effect` (before on_call), as a command
    // that changes files would: a startvm writing its VM log.
    SCRIPTED_RUNNER& after(const std::string& prefix, std::function<void()> effect) {
        effects.emplace_back(prefix, std::move(effect));
        return *this;
    }
    // What a VM start does to the machine's VBox.log: the old one becomes VBox.log.1
    // and the new one holds `text`.
    static void new_vm_log(const std::string& path, const std::string& text) {
        std::rename(path.c_str(), (path + ".1").c_str());
        std::ofstream(path, std::ios::binary) << text;
    }
    // startvm begins a new VM log at path holding text.
    SCRIPTED_RUNNER& start_writes_vm_log(const std::string& path, const std::string& text) {
        return after("startvm", [path, text] { new_vm_log(path, text); });
    }

    // Arguments after "VBoxManage -q", joined by blanks, of every call so far.
    std::vector<std::string> joined() const {
        std::vector<std::string> out;
        for (const auto& argv : calls) out.push_back(join(argv));
        return out;
    }
    // How many calls started with prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& argv : calls) n += join(argv).rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    std::vector<RULE> rules;
    std::vector<std::vector<std::string>> calls;  // full argument lists, program first
    TEST_CLOCK time;
    std::vector<double>& sleeps = time.sleeps;
    // Called for every command before the rules; may change the world the
    // rules describe (for example mark a machine as registered).
    std::function<void(const std::vector<std::string>& argv)> on_call;
    std::vector<std::pair<std::string, std::function<void()>>> effects;

    static std::string join(const std::vector<std::string>& argv) {
        std::string s;
        for (size_t i = 2; i < argv.size(); ++i) {
            if (i > 2) s += ' ';
            s += argv[i];
        }
        return s;
    }
};

inline int SCRIPTED_RUNNER::run(const std::vector<std::string>& argv, double, std::string& output,
                                CHILD_END& end) {
    calls.push_back(argv);
    std::string text = join(argv);
    for (const auto& [prefix, effect] : effects) {
        if (text.rfind(prefix, 0) == 0) effect();
    }
    if (on_call) on_call(argv);
    for (RULE& r : rules) {
        if (r.times == 0 || text.rfind(r.prefix, 0) != 0) continue;
        if (r.times > 0) --r.times;
        output = r.output;
        end.exit_status = r.exit_status;
        end.timed_out = r.hangs;
        return r.spawn_error;
    }
    return 0;
}

// The real process runner with every wait cut to at most `longest` seconds
// (0: no waiting at all), for tests against the stand-in, which answers in
// milliseconds.
class CAPPED_WAIT_RUNNER : public VBOXMANAGE_RUNNER {
  public:
    explicit CAPPED_WAIT_RUNNER(double longest_wait = std::numeric_limits<double>::infinity(),
                                double quick_limit = QUICK_LIMIT, double slow_limit = SLOW_LIMIT)
        : VBOXMANAGE_RUNNER(quick_limit, slow_limit, capped_), capped_(longest_wait) {}

  private:
    struct CAPPED_CLOCK : CLOCK {
        explicit CAPPED_CLOCK(double l) : longest(l) {}
        void sleep(double seconds) override { CLOCK::sleep(std::min(seconds, longest)); }
        double longest;
    } capped_;

  public:
    double& longest = capped_.longest;
};
