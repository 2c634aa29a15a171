// The machines vmtender made for jobs, as VBoxManage (VirtualBox or its
// stand-in, whichever is first on PATH) sees them: list, report, remove.
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

// Runs VBoxManage with `args` (no shell), its messages in English, stdout in
// `out`. Its exit status; -1 when it cannot be run; -2 when it hung past the limit.
int run_vboxmanage(const std::vector<std::string>& args, std::string& out,
                   double limit_seconds = 120);

struct MACHINE {
    std::string name;
    std::string state;        // VirtualBox's word: running, paused, saved, poweroff, aborted...
    std::string settings;     // the settings file (CfgFile)
    std::string description;  // vmtender writes the result name here
    std::vector<std::pair<std::string, std::string>> media;  // attachment key, path

    // The slot the machine was made in: its settings folder's parent.
    std::string slot_dir() const;
    bool active() const;  // running, paused or otherwise holding a VM process
};

// Made by vmtender for a job: "quelk_" and 16 hex digits, or "quelk_standalone".
bool is_job_machine_name(const std::string& name);

// Parses `showvminfo --machinereadable` output.
MACHINE parse_machine_info(const std::string& text);
// False when VBoxManage does not know the machine (or cannot be run).
bool query_machine(const std::string& name, MACHINE& machine);
// Every registered machine made for a job. False (with a reason) when VBoxManage failed.
bool list_job_machines(std::vector<MACHINE>& machines, std::string& error);
// The registered machines whose settings folder is in `slot_dir`.
std::vector<MACHINE> slot_machines(const std::string& slot_dir);

// Powers the machine off when it is active, unregisters it and releases the
// media of its slot from VirtualBox's registry; deletes no file. Empty or the reason.
std::string remove_machine(const MACHINE& machine);

// One line per machine: name, state, slot; and how to resume or remove it.
// `resume` is the command line that goes on with the job; empty when the slot cannot.
std::string describe_left_machine(const MACHINE& machine, const std::string& resume);

// quelk-client machines [--json] / clean [NAME...]: exit statuses 0, or 1 on a failure.
int machines_command(bool json = false);
int clean_command(const std::vector<std::string>& names);

}  // namespace quelk_client
