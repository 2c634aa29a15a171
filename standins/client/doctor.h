// quelk-client doctor: can this host run VM jobs? One line per check.
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

enum class VERDICT { pass, warn, fail };
const char* verdict_word(VERDICT v);  // "PASS", "WARN", "FAIL"

struct DOCTOR_CHECK {
    std::string name;  // a stable key: vboxmanage, version, kind, driver, hwvirt, hypervisor, slots
    VERDICT verdict = VERDICT::pass;
    std::string reason;
    std::string advice;  // what to do; empty when nothing needs doing
};

// Where the host is read from: tests give trees of their own to play other hosts.
struct DOCTOR_HOST {
    std::string proc = "/proc";
    std::string dev = "/dev";
    std::string slots;  // where slots live; empty: ./slots when it is there, else here
    bool linux_host = true;
    // May start a throwaway machine to learn whether VirtualBox runs without its driver.
    bool probe = true;
};

// What a trial start of a machine showed.
enum class PROBE_RESULT { not_run, driverless, runs, no_driver, failed };

// What was seen, before it is judged.
struct HOST_OBSERVATIONS {
    std::string vboxmanage;   // its path on PATH; empty when there is none
    std::string standin_dir;  // the stand-in that came with quelk-client, when it is found
    bool answered = false;    // --version gave a version
    std::string version;      // "7.1.6r167084"
    std::string version_error;
    bool standin = false;
    bool service_ok = false;  // list hostinfo answered
    std::string service_error;
    int vbox_hwvirt = -1;  // "Processor supports HW virtualization:" 1 yes, 0 no, -1 not seen
    bool have_module_list = false;
    bool vboxdrv_module = false;
    bool vboxdrv_device = false;
    std::string cpu_virt;         // "vmx", "svm" or empty
    bool cpu_hypervisor = false;  // the host is itself a virtual machine
    std::vector<std::string> kvm_modules;
    bool kvm_device = false;
    PROBE_RESULT probe = PROBE_RESULT::not_run;
    std::string probe_detail;
    std::string slots_dir;
    bool slots_writable = false;
    std::string slots_error;
    double slots_free_bytes = -1;
};

HOST_OBSERVATIONS observe_host(const DOCTOR_HOST& host);
std::vector<DOCTOR_CHECK> judge_host(const HOST_OBSERVATIONS& seen, bool linux_host);
VERDICT worst(const std::vector<DOCTOR_CHECK>& checks);

// The version as numbers from a banner ("7.1.6r167084" -> 7, 1, 6); false when none.
bool parse_vbox_version(const std::string& banner, int& major, int& minor, int& build);

// Whether the VBoxManage first on PATH answers --version, and whether it is the stand-in.
void detect_vboxmanage(bool& answers, bool& standin);

// quelk-client doctor [--json] [--slots DIR] [--no-probe] [--proc DIR] [--dev DIR]:
// 0 all passed, 1 a warning, 2 a failure, 64 bad usage.
int doctor_command(const std::vector<std::string>& args);

}  // namespace quelk_client
