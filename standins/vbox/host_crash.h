// What a power cut of the host leaves behind, played from a `host-crash` fault rule:
// the processes are gone, nothing that was only in memory survives, and a settings
// file may have been cut in the middle of its replacement.
#pragma once

#include <string>
#include <vector>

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
//   save-short         a saved machine's state file cut to a few bytes
//   snapshot-delete-cut  each machine's settings name a disk image that is gone
//   session=N          sessions stay held for N seconds (0x80bb0007)
void apply_host_crash(Store& st, Faults& faults, const Profile& profile);

// startvm of a saved machine whose state file is missing or cut short fails as
// VirtualBox's does. Before 7.1 startvm says so itself (VBOX_E_FILE_ERROR, asking for the
// state to be discarded); from 7.1 the VM process starts, names the cause only in its
// VBox.log (the lines returned here) and exits, and startvm says the session closed.
std::vector<std::string> unusable_saved_state(const Machine& m, const Profile& profile);

// startvm of a machine whose settings name a disk image a cut snapshot delete
// removed fails as VirtualBox's does (VBOX_E_INVALID_OBJECT_STATE).
void require_media_whole(Store& st, const Machine& m);

// A session still held after a crash: the lock error of a command that needs one.
void require_no_crash_session(Store& st, const Machine& m, const char* file);

}  // namespace vbsi
