// Jobs on real running machines: quelk-client runs vmtender against a real
// VirtualBox that can run machines (VMT_REAL_VM names the directory of its
// VBoxManage), with boot-sector guests assembled from tests/realvm/guests.
// Each test has its own slot, VirtualBox home and service; whatever it leaves
// (a machine registered or running, the service) is ended by the fixture, also
// when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "realvbox.h"

namespace realvm {

// The directory of the VBoxManage to use; empty with why when there is none.
// given is true when VMT_REAL_VM is set at all (then a bad value is a failure).
std::string given_bin(std::string& why, bool& given);

// The job description: vbox_job with these elements beside the usual ones.
std::string job_xml(const std::string& extra);

// A process of the test's VirtualBox: its pid and program name.
struct PROCESS {
    int pid = 0;
    std::string name;
};

class REAL_VM : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The job: its description and the guest (a file of guests/ without ".asm"),
    // assembled and turned into the job's disk with its own disk UUID.
    void use_guest(const std::string& guest, const std::string& xml);
    // The job's disk placed in the slot with modification time 0, which fixes the
    // checkpoint offset at 18 seconds (the slot keeps it over the job's copy).
    void pin_checkpoint_offset();

    // quelk-client with vmtender on the real VirtualBox; the client's own timeout
    // only stops a test that went wrong.
    RUN_RESULT run(const std::vector<std::string>& client_args,
                   const std::function<void(SCENARIO&)>& during = nullptr);

    // VBoxManage in the test's VirtualBox.
    realvbox::ANSWER vbox(const std::vector<std::string>& args) const;
    // Names of the registered machines.
    std::vector<std::string> machines() const;
    // The job's machine (the one registered quelk_ machine), or "".
    std::string machine() const;
    // Its VMState, or "" when it is not registered.
    std::string vm_state() const;
    // A value of its showvminfo --machinereadable ("" when absent).
    std::string vm_info(const std::string& key) const;
    std::string vm_info_of(const std::string& name, const std::string& key) const;
    // Processes of the test's VirtualBox (VM processes, service, IPC daemon).
    std::vector<PROCESS> processes(const std::string& name = "") const;
    std::vector<int> vm_processes() const;

    // Waits for the machine's state, for a process count, for a guest line in the
    // job's log (the text after "Guest Log: "), for a line of the machine's own VBox.log.
    bool wait_for_state(const std::string& state, double timeout_seconds = 90) const;
    bool wait_for_guest(const std::string& text, double timeout_seconds = 90, int times = 1) const;
    bool wait_for_vm_processes(size_t count, double timeout_seconds = 60) const;
    // Guest lines relayed to the job's log, in order.
    std::vector<std::string> relayed_guest_lines() const;
    // Guest lines in a VBox.log, in order.
    static std::vector<std::string> guest_lines_of(const std::string& vbox_log);
    // The highest N of the lines "GUEST: tick N" (0 when there is none).
    static int last_tick(const std::vector<std::string>& lines, const std::string& guest);

    // The guest's side of the shared folder: a file written whole into slot/shared.
    void guest_writes(const std::string& name, const std::string& text) const;
    // The machine's folder (in the slot; "" when there is none) and its VBox.log.
    std::string machine_folder() const;
    std::string machine_log() const;

    // The end of a job: no machine registered, no VM process; the job's disk gone
    // from the slot or kept as said.
    void expect_removed() const;
    // A temporary exit that keeps the machine (in the state given) and its disk,
    // with no VM process running.
    void expect_kept(const std::string& state) const;

    std::string bin, nasm;
    std::unique_ptr<SCENARIO> s;
    std::unique_ptr<realvbox::SERVICE_SCOPE> service;

  private:
    void end_leftovers();
};

// The events of a kind in a run, and numbers taken from them.
double fraction_of(const EVENT& e);
void expect_finished(const RUN_RESULT& r, int status, int run = 0);
void expect_temporary(const RUN_RESULT& r, int delay, int run = 0);

}  // namespace realvm
