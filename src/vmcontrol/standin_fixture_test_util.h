// Test helper: a slot whose VBoxManage is the VirtualBox stand-in, with its
// own VirtualBox home, fault file and invocation log.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_base.h"
#include "vmcontrol/vbox_vm.h"

class STANDIN_SLOT : public TEMP_SLOT {
  public:
    STANDIN_SLOT()
        : home(dir + "/vbox-home"),
          path_env("PATH", (std::string(VMT_STANDIN_BIN) + ":/usr/bin:/bin").c_str()),
          home_env("VBOX_USER_HOME", home.c_str()) {
        std::filesystem::create_directories(home);
    }
    ~STANDIN_SLOT() {
        // Leave no machine running behind a failed test.
        for (const std::string& name : started) {
            std::string output;
            run({"controlvm", name, "poweroff"}, output);
        }
    }

    // Runs the stand-in directly (not through the code under test).
    int run(const std::vector<std::string>& args, std::string& output) {
        VBOX_COMMAND c;
        for (const std::string& a : args) c.quoted(a);
        c.add_program_prefix();
        return probe.vbm_popen_once(c, output);
    }
    std::string run(const std::vector<std::string>& args) {
        std::string output;
        run(args, output);
        return output;
    }

    // The machine-readable information of a machine, values unquoted.
    std::map<std::string, std::string> vminfo(const std::string& vm) {
        std::map<std::string, std::string> info;
        std::string output = run({"showvminfo", vm, "--machinereadable"});
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            std::string line = output.substr(start, end - start);
            start = end + 1;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            auto unquote = [](std::string& s) {
                if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
                    s = s.substr(1, s.size() - 2);
            };
            unquote(key);
            unquote(value);
            info[key] = value;
        }
        return info;
    }

    void faults(const std::string& rules) { write(home + "/standin-faults.txt", rules); }
    // Invocation log lines, each argument in double quotes.
    std::vector<std::string> invocations() { return lines(home + "/standin-invocations.log"); }
    // How many invocations have the given arguments after "VBoxManage" "-q".
    int invoked(const std::string& quoted_args) {
        std::string want = "\"VBoxManage\" \"-q\" " + quoted_args;
        int n = 0;
        for (const std::string& l : invocations()) n += l.rfind(want, 0) == 0 ? 1 : 0;
        return n;
    }

    // A guest that idles until the machine is powered off.
    void write_guest(const std::string& file) { write(file, "#!/bin/sh\nsleep 120\n"); }

    std::string home;
    SCOPED_ENV path_env;
    SCOPED_ENV home_env;
    std::vector<std::string> started;  // machines to power off at the end
    // Waits are real but short: the stand-in answers in milliseconds.
    CAPPED_WAIT_RUNNER runner{0.05};
    vboxmanage::VBOX_VM probe{runner};
};
