// What a power cut of the host leaves behind, played from a `host-crash` fault rule:
// the processes are gone, nothing that was only in memory survives, and a settings
// file may have been cut in the middle of its replacement.
#pragma once

#include <string>

namespace vbsi {

class Faults;
class Store;
struct Machine;
struct Profile;

// Applies a pending `host-crash` rule once, before the store is loaded: VM processes
// and their guests are ended, a machine that ran shows what VirtualBox shows after
// a power cut (poweroff from 7.0 on, aborted on 6.1; a save cut short leaves its
// partial state file, recorded by nobody), and the rule's damage is done:
//   settings-missing   each machine's .vbox gone, its -prev and -tmp beside it
//   settings-garbled   each machine's .vbox cut in half
//   session=N          sessions stay held for N seconds (0x80bb0007)
void apply_host_crash(Store& st, Faults& faults, const Profile& profile);

// A session still held after a crash: the lock error of a command that needs one.
void require_no_crash_session(Store& st, const Machine& m, const char* file);

}  // namespace vbsi
