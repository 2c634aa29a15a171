#include "driver/transient_faults.h"

#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "support/errors.h"
#include "vmcontrol/vbox_base.h"

namespace {

const char* const DRIVER_MARKER = "VERR_VM_DRIVER_NOT_INSTALLED";

struct CODE_CAUSE {
    int code;
    const char* note;
    const char* reason;
};

const CODE_CAUSE CODE_CAUSES[] = {
    {VBOX_SERVICE_UNREACHABLE_CODE,
     "NOTE: VirtualBox's service (VBoxSVC) could not be reached, even after waiting for it.",
     "VirtualBox's service could not be reached; the job is kept and tried again later."},
    {ERR_TIMEOUT, "NOTE: A VirtualBox command did not finish within its time limit.",
     "VirtualBox did not answer in time; the job is kept and tried again later."},
    {VBOX_E_ACCESSDENIED_CODE,
     "NOTE: VirtualBox reports the job's machine inaccessible (its settings file cannot be "
     "read).",
     "VirtualBox cannot read the job's machine settings; the job is kept and tried again later."},
};

bool driver_not_installed(VBOX_BASE& vm) {
    if (vm.log_shows_driver_not_installed()) return true;
    // 6.1 stops before it opens a VM log; the command's own output says it.
    std::string trace;
    vm.read_trace_log(trace, true, VM_LOG_TAIL_BYTES);
    return trace.find(DRIVER_MARKER) != std::string::npos;
}

// startvm's words for a medium the settings name but VirtualBox cannot use.
const char* const DAMAGED_MEDIA_TEXTS[] = {
    "Could not open the medium",
    "of its parent medium stored in the media registry",
};

const char* slot_reason(int err) {
    switch (err) {
        case ENOSPC:
            return "No space left on the slot's file system; free some space there.";
        case EDQUOT:
            return "Disk quota exceeded on the slot's file system; free some space there.";
        case EROFS:
            return "The slot's file system is mounted read-only.";
        default:
            return "The slot directory cannot be written.";
    }
}

}  // namespace

bool find_transient_cause(VBOX_BASE& vm, int code, int (*write_problem)(const char* dir),
                          TRANSIENT_CAUSE& cause) {
    std::string slot;
    vm.get_slot_dir(slot);
    if (int err = write_problem(slot.c_str())) {
        cause.note = "NOTE: The slot directory cannot be written now";
        cause.reason = std::string(slot_reason(err)) + " (" + strerror(err) +
                       "); the job is kept and tried again later.";
        return true;
    }
    for (const CODE_CAUSE& c : CODE_CAUSES) {
        if (c.code == code) {
            cause.note = c.note;
            cause.reason = c.reason;
            return true;
        }
    }
    if (driver_not_installed(vm)) {
        cause.note =
            "NOTE: VirtualBox's kernel driver (vboxdrv) is not loaded, as after a kernel update.";
        cause.reason =
            "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig to rebuild "
            "and load it (or reinstall VirtualBox); the job is kept and tried again later.";
        return true;
    }
    return false;
}

bool find_damaged_media(VBOX_BASE& vm, int code, TRANSIENT_CAUSE& cause) {
    if (code != VBOX_E_INVALID_OBJECT_STATE_CODE) return false;
    std::string trace;
    vm.read_trace_log(trace, true, VM_LOG_TAIL_BYTES);
    bool damaged = false;
    for (const char* text : DAMAGED_MEDIA_TEXTS) {
        damaged = damaged || trace.find(text) != std::string::npos;
    }
    if (!damaged) return false;
    cause.note =
        "NOTE: VirtualBox cannot open a disk image of the job's machine, as a snapshot "
        "operation cut short by a crash leaves it. Nothing was removed.";
    cause.reason = "VirtualBox cannot open a disk image of the job's machine '" + vm.vm_ref +
                   "' (a snapshot operation cut short by a crash?): repair or remove that "
                   "machine in VirtualBox (VBoxManage showvminfo " +
                   vm.vm_ref + "), then the job is tried again.";
    return true;
}

bool find_unusable_saved_state(VBOX_BASE& vm, TRANSIENT_CAUSE& cause) {
    std::string trace;
    vm.read_trace_log(trace, true, VM_LOG_TAIL_BYTES);
    if (!vm.log_shows_saved_state_invalid() &&
        trace.find("VM failed to start because the saved state file") == std::string::npos) {
        return false;
    }
    cause.note =
        "NOTE: VirtualBox cannot load the saved state of the job's machine (cut short by a "
        "crash?) and it could not be discarded. Nothing was removed.";
    cause.reason = "VirtualBox cannot load the saved state of the job's machine '" + vm.vm_ref +
                   "': discard it (VBoxManage discardstate " + vm.vm_ref +
                   "), then the job is tried again.";
    return true;
}
