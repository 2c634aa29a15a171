// The guest's lines as vmtender echoes them into stderr.txt across restarts: a guest
// that prints "guest: step N" while it counts N up in a state file that outlives each run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace guest_log {

struct ECHO {
    int pid = 0;   // the vmtender process that echoed it
    int step = 0;  // N of "guest: step N"
};

// The step lines echoed into the job's log, in order.
inline std::vector<ECHO> echoed_steps(const std::string& log) {
    std::vector<ECHO> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find(" (");
        size_t at = line.find("): Guest Log: ");
        size_t step = line.find("guest: step ");
        if (open == std::string::npos || at == std::string::npos || step == std::string::npos)
            continue;
        out.push_back({std::atoi(line.c_str() + open + 2), std::atoi(line.c_str() + step + 12)});
    }
    return out;
}

// Runs the job, asking it to quit `quits` times once its state passed a few more steps
// each time, with as many restarts.
inline RUN_RESULT run_quitting(SCENARIO& s, int quits, const std::function<int()>& state,
                               double boot_timeout, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--restart", std::to_string(quits), "--restart-wait", "0"});
    return s.run(args, [&](SCENARIO& sc) {
        for (int run = 1; run <= quits; ++run) {
            ASSERT_TRUE(sc.wait_for_log("Reporting VM Process ID", boot_timeout, run));
            int from = state();
            ASSERT_TRUE(SCENARIO::wait_until([&] { return state() >= from + 3; }, boot_timeout));
            sc.send("quit");
            ASSERT_TRUE(sc.wait_for_log("Starting VM.", boot_timeout, run + 1));
        }
    });
}

// Every run's lines reach the log, each once, and none of an earlier run comes back
// under a later run's process.
inline void expect_each_step_once(const SCENARIO& s, int runs, int last_step) {
    std::vector<ECHO> echoes = echoed_steps(s.log());
    std::set<int> pids;
    int previous = 0;
    for (const ECHO& e : echoes) {
        EXPECT_GT(e.step, previous) << "step " << e.step << " echoed again by " << e.pid;
        previous = e.step;
        pids.insert(e.pid);
    }
    EXPECT_EQ(static_cast<int>(pids.size()), runs) << s.log();
    ASSERT_FALSE(echoes.empty());
    EXPECT_EQ(echoes.back().step, last_step);
    // A step lost between two runs can only be one the guest printed as it was saved.
    EXPECT_GE(static_cast<int>(echoes.size()), last_step - runs);
}

}  // namespace guest_log
