// The controller classes the driver can name. vboxmanage::VBOX_VM drives
// VirtualBox through VBoxManage command lines; the driver makes one.
#pragma once

#include <string>

#include "vmcontrol/vbox_base.h"

// Kept for the class tree; adds nothing and implements nothing.
class VBOX_VM : public VBOX_BASE {};

namespace vboxmanage {

class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM();
    // Runs its commands, waits and reads its clock through `runner`; its
    // init data and the client's status come from `runtime`.
    explicit VBOX_VM(VBOX_RUNNER& runner, VBOX_RUNTIME& runtime = process_vbox_runtime());
    ~VBOX_VM() override;

    // Environment, creation, registration (setup_environment.cpp,
    // create_vm.cpp, registration.cpp).
    int setup_environment() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int clear_stale_registration() override;
    int check_registration() override;
    bool check_disk_registration() override;

    // Run control and polling (run_control.cpp).
    int poll_vm_state(bool log_changes) override;
    int start_vm() override;
    int stop_vm() override;
    int poweroff_vm() override;
    int pause_vm() override;
    int resume_vm() override;
    int find_process_id() override;
    int get_exit_status(unsigned long& status) override;
    int lower_priority() override;
    int normal_priority() override;

    // Snapshots (snapshots.cpp).
    int take_snapshot(double elapsed_seconds) override;
    int delete_stale_snapshots(bool delete_all) override;
    int restore_current_snapshot() override;
    // showvminfo's CurrentSnapshotUUID key; true when that cannot be read.
    bool machine_has_current_snapshot();

    // Host and VM queries, throttles (queries.cpp).
    bool check_host_info(std::string& message) override;
    bool has_extension_pack() override;
    int find_guest_additions(std::string& path) override;
    int find_default_interface(std::string& name) override;
    int get_bytes_sent(double& bytes) override;
    int get_bytes_received(double& bytes) override;
    double get_cpu_time() override;
    int set_network_enabled(bool enabled) override;
    int set_cpu_throttle(int percent) override;
    int set_network_throttle(int kilobytes) override;

    // Nothing to report in this implementation (vbox_base.cpp).
    void print_status_reports() override;
};

}  // namespace vboxmanage
