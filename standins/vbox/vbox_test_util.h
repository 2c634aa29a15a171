// Drives the built VBoxManage through posix_spawn with a private VBOX_USER_HOME.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vbtest {

struct Outcome {
    int exit_code = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Waits (polling) until pred holds; false when it still does not after the limit.
bool eventually(const std::function<bool()>& pred, double limit_seconds = 20);
char proc_state(int pid);  // 'R', 'S', 'T', 'Z', ... or 0 when gone
int parent_of(int pid);
int session_of(int pid);
std::vector<int> children_of(int pid);
double tree_cpu_seconds(int pid);  // user+system of pid and its descendants
bool alive(int pid);               // exists and is not a zombie
// Live processes that carry this VirtualBox user home in their environment: the VM
// processes of its machines and everything their guests started.
std::vector<int> processes_of_home(const std::string& home);

class VBoxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // With shell_setup, VBoxManage is started by bash after running that text, so that it
    // inherits what the shell set up (ignored signals, limits).
    Outcome vbm(const std::vector<std::string>& args, const std::string& shell_setup = "");
    // VMState of a machine, "" when showvminfo fails.
    std::string state(const std::string& vm);
    std::string info(const std::string& vm);  // showvminfo --machinereadable
    int vm_pid(const std::string& vm);        // from the "Process ID: " line of VBox.log
    std::string vm_log(const std::string& vm);
    // Waits until VBox.log holds the text: the VM process writes its log in chunks.
    bool log_shows(const std::string& vm, const std::string& text, double limit_seconds = 20);
    // createvm in the slot, an IDE controller, and the guest program as the disk.
    void make_vm(const std::string& vm, const std::string& guest_script);
    void faults(const std::string& text) { spit(home + "/standin-faults.txt", text); }
    std::vector<std::string> invocations();

    std::string root, home, slot;
};

}  // namespace vbtest
