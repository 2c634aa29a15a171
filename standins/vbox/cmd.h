// One VBoxManage subcommand run: its arguments, the locked store and the fault rules.
#pragma once

#include <string>
#include <vector>

#include "faults.h"
#include "profile.h"
#include "state.h"

namespace vbsi {

struct Cmd {
    Store& st;
    Faults& faults;
    std::vector<std::string> args;  // after the subcommand word
    std::string exe_dir;            // where VBoxManage and VBoxHeadless live
    const Profile& profile;         // the VirtualBox version played
};

void out(const std::string& text);  // stdout, at once
void err(const std::string& text);  // stderr, at once
void progress();                    // "0%...10%...100%" on stderr

// Option scanning in RTGetOpt's manner: "--opt value" and "--opt=value".
class Opts {
  public:
    // missing_exit: the exit code of a value left out (modifyvm reports every option
    // error as a plain failure).
    Opts(const std::vector<std::string>& args, size_t start, int missing_exit = 2)
        : a_(args), i_(start), missing_exit_(missing_exit) {}
    bool done() const { return i_ >= a_.size(); }
    const std::string& peek() const { return a_[i_]; }
    // Takes the next word; an option name has its "=value" split off into the pending value.
    std::string next();
    std::string value();  // the option's value (fails with a syntax error when missing)
    bool has_inline() const { return has_inline_; }

  private:
    const std::vector<std::string>& a_;
    size_t i_;
    std::string current_, inline_;
    bool has_inline_ = false;
    int missing_exit_;
};

bool parse_onoff(const std::string& v, bool& out);
[[noreturn]] void unknown_option(const std::string& opt, int exit_code = 2);
std::string mr_quote(const std::string& s);  // showvminfo --machinereadable string form
// A bandwidth group's "BandwidthGroupN=" value: 7.x quotes only the name, 6.1 nothing.
std::string bwgroup_mr(const Profile& p, const BandwidthGroup& g);

// Handlers, one per subcommand.
void cmd_createvm(Cmd& c);
void cmd_registervm(Cmd& c);
void cmd_unregistervm(Cmd& c);
void cmd_modifyvm(Cmd& c);
void cmd_showvminfo(Cmd& c);
void cmd_list(Cmd& c);
void cmd_discardstate(Cmd& c);
void cmd_storagectl(Cmd& c);
void cmd_storageattach(Cmd& c);
void cmd_showmediuminfo(Cmd& c, const std::string& kind);
void cmd_closemedium(Cmd& c);
void cmd_createmedium(Cmd& c);
void cmd_bandwidthctl(Cmd& c);
void cmd_sharedfolder(Cmd& c);
void cmd_startvm(Cmd& c);
void cmd_controlvm(Cmd& c);
void cmd_debugvm(Cmd& c);
void cmd_snapshot(Cmd& c);

// Shared by the handlers.
std::string additions_iso(Cmd& c);
// The translated-labels mode (`translated` rule) and a label in the language in force.
bool translated(Cmd& c);
std::string label_text(Cmd& c, const std::string& label);
bool has_extpack(Cmd& c);
// controlvm and debugvm on a machine that does not run (6.1: no full stop).
[[noreturn]] void fail_not_running(Cmd& c, const std::string& name);
// 7.2.6 and later: the base package's remote desktop library is there (the
// `no-vrdp-library` fault takes it away).
bool has_vrdp_library(Faults& faults, const Profile& profile);
// The value of `list systemproperties`' "Remote desktop ExtPack:".
std::string remote_desktop_pack(Cmd& c);
void require_unlocked(Cmd& c, Machine& m, const char* file);  // write-lock check
bool vm_request(const std::string& socket, const std::string& request, std::string& reply,
                int timeout_ms);
void wait_vm_gone(Store& st, Machine& m, int timeout_ms);
std::string state_label(const std::string& state);
std::string nic_device(const Hardware& h);  // the first adapter's device: "e1000#0", ...  //
                                            // "powered off", "running", ...
std::string snapshot_listing(Machine& m, bool machine_readable);

}  // namespace vbsi
