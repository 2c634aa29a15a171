/*
 * Turns a failed VirtualBox operation into a note and a reason that tell why the job is kept and
 * tried again. Each of the three finders returns true once it has filled both, or false with the
 * cause untouched. The evidence is the error code, the state of the slot directory, the logs read
 * through VBOX_BASE and, on Linux, the driver's device file. Only the end of the trace log is
 * read, so the finders belong right after the failed command, before others push its output away.
 */
#include "driver/transient_faults.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "support/errors.h"
#include "vmcontrol/vbox_base.h"
#include "vmcontrol/vbox_output.h"

namespace {

const char* const DRIVER_MARKER = "VERR_VM_DRIVER_NOT_INSTALLED";

struct CODE_CAUSE {
    int code;
    const char* note;
    const char* reason;
};

// These codes name their cause by themselves. They are matched exactly and before the search for
// driver evidence, so no log is read for them.
const CODE_CAUSE CODE_CAUSES[] = {
    {.code = VBOX_SERVICE_UNREACHABLE_CODE,
     .note = "NOTE: VirtualBox's service (VBoxSVC) could not be reached, even after waiting for "
             "it.",
     .reason = "VirtualBox's service could not be reached; the job is kept and tried again "
               "later."},
    {.code = ERR_TIMEOUT,
     .note = "NOTE: A VirtualBox command did not finish within its time limit.",
     .reason = "VirtualBox did not answer in time; the job is kept and tried again later."},
    {.code = VBOX_E_ACCESSDENIED_CODE,
     .note = "NOTE: VirtualBox reports the job's machine inaccessible (its settings file cannot "
             "be read).",
     .reason = "VirtualBox cannot read the job's machine settings; the job is kept and tried "
               "again later."},
};

// The output of the last command in the trace: the failed startvm's.
std::string last_command_output(VBOX_BASE& vm) {
    std::string trace;
    vm.read_trace_log(trace, true, VM_LOG_TAIL_BYTES);
    size_t at = trace.rfind("Command:");
    // If the output is so long that its "Command:" line falls outside the tail, the whole tail is
    // returned; it then still belongs to the last command.
    return at == std::string::npos ? trace : trace.substr(at);
}

// With named, a log or the command's output names the driver; no_device and hardening are
// conclusions drawn after an unexplained end at start-up.
enum class DRIVER_EVIDENCE { none, named, no_device, hardening };

// How we know that VirtualBox's kernel driver is missing, if we do.
DRIVER_EVIDENCE driver_evidence(VBOX_BASE& vm, const char* driver_device) {
    if (vm.log_shows_driver_not_installed()) return DRIVER_EVIDENCE::named;
    std::string output = last_command_output(vm);
    if (output.find(DRIVER_MARKER) != std::string::npos) return DRIVER_EVIDENCE::named;
    // 6.1's VM process ends before it opens a VM log and names no cause; the host
    // still tells: a hardened VirtualBox points at its start-up log, and below 7.0
    // (which has no driverless mode) Linux has no driver device without the driver.
    if (output.find("has terminated unexpectedly during startup") == std::string::npos)
        return DRIVER_EVIDENCE::none;
    // Comes before the device test and holds for every platform and version, so a host showing
    // both signs is reported as hardening.
    if (output.find("VBoxHardening.log") != std::string::npos) return DRIVER_EVIDENCE::hardening;
#ifdef __linux__
    int major = 0, minor = 0, release = 0;
    // The order matters: a banner that cannot be parsed or a major of 7 and up proves nothing, and
    // errno is meaningful only just after access has failed. Only ENOENT counts, since other
    // errors do not show that the device is missing.
    if (vbox_output::parse_banner_version(vm.version_banner, major, minor, release) && major < 7 &&
        access(driver_device, F_OK) != 0 && errno == ENOENT)
        return DRIVER_EVIDENCE::no_device;
#else
    (void)driver_device;
#endif
    return DRIVER_EVIDENCE::none;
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
                          const char* driver_device, TRANSIENT_CAUSE& cause) {
    std::string slot;
    vm.get_slot_dir(slot);
    // write_problem returns 0 or an errno value. It is asked first, so a slot that cannot be
    // written wins over whatever code the command failed with.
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
    // named and no_device share one reason, which states that the driver is not loaded; hardening
    // gets its own, since that is only one possible cause there.
    if (DRIVER_EVIDENCE e = driver_evidence(vm, driver_device); e != DRIVER_EVIDENCE::none) {
        cause.note =
            e == DRIVER_EVIDENCE::no_device
                ? "NOTE: VirtualBox's kernel driver (vboxdrv) is not loaded, as after a kernel "
                  "update: its VM process ended during start-up and /dev/vboxdrv is missing."
            : e == DRIVER_EVIDENCE::hardening
                ? "NOTE: VirtualBox's kernel driver (vboxdrv) is not loaded, or its start-up "
                  "checks failed: its VM process ended during start-up (VBoxHardening.log, named "
                  "above, tells which)."
                : "NOTE: VirtualBox's kernel driver (vboxdrv) is not loaded, as after a kernel "
                  "update.";
        cause.reason =
            e == DRIVER_EVIDENCE::hardening
                ? "VirtualBox's VM process ended in its start-up checks (its VBoxHardening.log "
                  "says why): when its kernel driver is not loaded, as root, run "
                  "/sbin/vboxconfig (or reinstall VirtualBox); the job is kept and tried again "
                  "later."
                : "VirtualBox's kernel driver is not loaded: as root, run /sbin/vboxconfig to "
                  "rebuild and load it (or reinstall VirtualBox); the job is kept and tried "
                  "again later.";
        return true;
    }
    return false;
}

// Needs both the code and one of the texts in the tail, because the code alone does not point to a
// medium: pausing a machine can fail with it too.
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
    // Either source is enough, the controller's own check or startvm's words in the trace. The
    // note below says the state could not be discarded, so a caller must have tried that first.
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
