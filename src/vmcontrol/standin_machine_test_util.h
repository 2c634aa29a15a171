// Test helper: a slot directory with a machine registered in the VirtualBox
// stand-in, made with plain VBoxManage calls so that the controller code under
// test is not needed to set it up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vmcontrol/scripted_runner_test_util.h"
#include "vmcontrol/slot_fixture_test_util.h"
#include "vmcontrol/vbox_vm.h"

// Builds a registered virtual machine in a slot directory on construction and powers it off and
// unregisters it on destruction. Every command goes through run(), which starts the program from
// VMT_STANDIN_BIN directly and collects its output; vbm() reduces that to success or failure and
// info() picks one value out of it. The environment members point both these commands and the
// controller in vm at the same home directory. A test checks ok first, then drives vm and compares
// the outcome with info(), vm_log() and new_invocations().
extern char** environ;

class STANDIN_MACHINE {
  public:
    // A guest that says it started and then idles until powered off.
    static constexpr const char* IDLE_GUEST =
        "#!/bin/sh\necho guest started\nwhile :; do sleep 0.1; done\n";

    explicit STANDIN_MACHINE(const std::string& guest = IDLE_GUEST)
        : home_env_("VBOX_USER_HOME", (slot.dir + "/vbox_home").c_str()),
          path_env_("PATH", (std::string(VMT_STANDIN_BIN) + ":" +
                             (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"))
                                .c_str()) {
        // The initializer of home_env_ spells this path out because home is still empty at that
        // point.
        home = slot.dir + "/vbox_home";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(slot.dir + "/shared");
        TEMP_SLOT::write(slot.dir + "/vm_image.vdi", guest);
        // The chain stops at the first failing command and leaves ok false. Order matters: the
        // controller exists before the disk is attached to it, and the bandwidth group before the
        // network card joins it.
        ok = vbm({"createvm", "--name", name, "--basefolder", slot.dir, "--ostype", "Linux26_64",
                  "--register"}) &&
             vbm({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                  "--controller", "PIIX4"}) &&
             vbm({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                  "--device", "0", "--type", "hdd", "--medium", slot.dir + "/vm_image.vdi"}) &&
             vbm({"modifyvm", name, "--boot1", "disk", "--nic1", "nat", "--cableconnected1",
                  "on"}) &&
             vbm({"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit",
                  "0"}) &&
             vbm({"modifyvm", name, "--nicbandwidthgroup1", name + "_net"}) &&
             vbm({"sharedfolder", "add", name, "--name", "shared", "--hostpath",
                  slot.dir + "/shared"});
        vm.machine_name = vm.vm_ref = name;
        vm.vbox_user_home = home;
        vm.version_banner = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
    }
    // Results are ignored because the machine may already be off or gone. Power off comes first
    // since VirtualBox keeps a running machine locked. The members, slot included, still exist
    // while this body runs.
    ~STANDIN_MACHINE() {
        std::string out;
        run({"controlvm", name, "poweroff"}, out);
        run({"unregistervm", name}, out);
    }
    STANDIN_MACHINE(const STANDIN_MACHINE&) = delete;
    STANDIN_MACHINE& operator=(const STANDIN_MACHINE&) = delete;

    // Runs the stand-in VBoxManage with these arguments (after "-q"); the joined output
    // goes to out, the result is the exit status (or -1).
    int run(const std::vector<std::string>& args, std::string& out) const {
        std::vector<std::string> full{std::string(VMT_STANDIN_BIN) + "/VBoxManage", "-q"};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers refer into the strings of full, so full must not change until the spawn
        // is done.
        for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int p[2];
        // Close-on-exec keeps the original pipe ends out of the child; the duplicates on 1 and 2
        // do not carry the flag.
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held this write end, the read loop below would never see end of file.
        close(p[1]);
        out.clear();
        char buf[4096];
        // Draining before waitpid keeps a child with much output from blocking on a full pipe.
        // After a failed spawn no writer is left, so the loop ends at once.
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        if (rc != 0) return -1;
        int st = 0;
        waitpid(pid, &st, 0);
        // A child ended by a signal has no exit status and gives -1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool vbm(const std::vector<std::string>& args) const {
        std::string out;
        return run(args, out) == 0;
    }
    // One key of `showvminfo --machinereadable`, without its quotes.
    std::string info(const std::string& key) const {
        std::string out;
        run({"showvminfo", name, "--machinereadable"}, out);
        // The leading line feed ties the key to a line start, so "name" does not match inside
        // "hostname="; the one put before out lets the first line match too.
        std::string k = "\n" + key + "=";
        out = "\n" + out;
        size_t pos = out.find(k);
        if (pos == std::string::npos) return "";
        pos += k.size();
        std::string v = out.substr(pos, out.find('\n', pos) - pos);
        // For example, "running" in quotes becomes running, and a lone quote stays as it is. An
        // empty value and a missing key both give an empty string.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }

    void fault(const std::string& rule) const {
        // The temporary stream closes at the end of the statement, so the rule is written out
        // before the next command starts. Earlier rules stay.
        std::ofstream(home + "/standin-faults.txt", std::ios::app) << rule << "\n";
    }
    // Invocation log lines written since the last call of this.
    std::vector<std::string> new_invocations() {
        std::vector<std::string> all = TEMP_SLOT::lines(home + "/standin-invocations.log");
        // With seen_ at 7 and 10 lines in the log, the last 3 are returned; the min keeps the
        // range valid if the log has become shorter.
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                       all.end());
        seen_ = all.size();
        return fresh;
    }
    std::string vm_log() const { return TEMP_SLOT::read(slot.dir + "/" + name + "/Logs/VBox.log"); }

    // Waits up to `seconds` of real time for cond; true when it held.
    static bool wait_for(const std::function<bool()>& cond, double seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!cond()) {
            // The deadline is checked only after cond has failed, so cond is tried at least once,
            // even with zero seconds.
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Declared first because the initializers of the environment members use slot.dir; members are
    // built in declaration order.
    TEMP_SLOT slot;
    std::string home;
    std::string name = "slot_1";
    bool ok = false;
    // Must stay before vm, which keeps a pointer to it and has to be destroyed first.
    CAPPED_WAIT_RUNNER runner;
    vboxmanage::VBOX_VM vm{runner};

  private:
    SCOPED_ENV home_env_;
    SCOPED_ENV path_env_;
    size_t seen_ = 0;
};
