// Test helper: real VirtualBox, given as the directory of its VBoxManage in
// VMT_REAL_VBOX. Without it every test of the lane skips with the reason.
// Each test gets its own VirtualBox home and service (VBOX_IPC_SOCKETID).
#pragma once

#include <string>
#include <vector>

namespace realvbox {

// The directory to put first on PATH; empty when none is given, with why.
// given is false when VMT_REAL_VBOX is unset, true when it is set (even to
// a directory without VBoxManage, which is a failure, not a skip).
std::string given_bin(std::string& why, bool& given);

// What VBoxManage printed, apart.
struct ANSWER {
    std::string out, err;
    int exit_status = -1;
};

// A VirtualBox home and service of one test: VBOX_USER_HOME, VBOX_IPC_SOCKETID
// and PATH are set for the life of the object (and passed to every child).
// At the end it waits for the service it started to exit, then removes the
// service's socket directory.
class SERVICE_SCOPE {
  public:
    SERVICE_SCOPE(const std::string& bin, const std::string& home);
    ~SERVICE_SCOPE();
    SERVICE_SCOPE(const SERVICE_SCOPE&) = delete;
    SERVICE_SCOPE& operator=(const SERVICE_SCOPE&) = delete;

    // Runs VBoxManage with these arguments.
    ANSWER run(const std::vector<std::string>& args) const;
    // The same variables, as "NAME=value" (for a child started by another harness).
    std::vector<std::string> environment() const;

    std::string bin, home, socket_id;

  private:
    std::string old_path, old_home, old_id;
    bool had_path = false, had_home = false, had_id = false;
};

// Processes (other than this one) whose environment holds VBOX_IPC_SOCKETID=id.
std::vector<int> service_processes(const std::string& id);

// Whether this VirtualBox (its --version) runs machines here: the 7.1 build does without
// the kernel driver, the 6.1 and 7.0 builds fail every start for the want of it.
bool runs_machines(const std::string& version);

// At the end of its scope every machine of the service is powered off (a VM process of
// the service killed if it stays) and unregistered with its media, also when the test
// fails half-way: a real machine must not outlive its test.
class MACHINES_REMOVED {
  public:
    explicit MACHINES_REMOVED(const SERVICE_SCOPE& service) : service_(service) {}
    ~MACHINES_REMOVED();
    MACHINES_REMOVED(const MACHINES_REMOVED&) = delete;
    MACHINES_REMOVED& operator=(const MACHINES_REMOVED&) = delete;

  private:
    const SERVICE_SCOPE& service_;
};

}  // namespace realvbox

// Skips the test unless a real VirtualBox is given (fails when the one given
// is not there); sets bin.
#define REQUIRE_REAL_VBOX(bin)                     \
    do {                                           \
        std::string why_;                          \
        bool given_ = false;                       \
        bin = realvbox::given_bin(why_, given_);   \
        if (bin.empty() && given_) FAIL() << why_; \
        if (bin.empty()) GTEST_SKIP() << why_;     \
    } while (0)
