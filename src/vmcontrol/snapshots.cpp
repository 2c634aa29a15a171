// Snapshots as checkpoints: take one, keep only the newest, restore it after a restart.
#include <climits>
#include <cmath>
#include <string>

#include "support/errors.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

namespace {

// Elapsed seconds as the whole number in the snapshot name, truncated toward zero;
// values no int holds are clamped rather than left undefined.
int whole_seconds(double s) {
    if (std::isnan(s)) return 0;
    if (s >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (s <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(s);
}

}  // namespace

int VBOX_VM::take_snapshot(double elapsed_seconds) {
    if (disable_automatic_checkpoints) return 0;
    wrapper_log("Creating new snapshot for VM.");
    pause_vm();

    VBOX_COMMAND command("snapshot ");
    command.quoted(vm_ref).add("take quelk_" + std::to_string(whole_seconds(elapsed_seconds)));
    std::string output;
    int rc = vbm_popen(command, output, "create new snapshot");
    // On failure the machine stays paused; the supervision resumes or stops it.
    if (rc != 0) return rc;

    resume_vm();
    poll_vm_state(false);

    rc = delete_stale_snapshots(false);
    if (rc != 0) return rc;
    wrapper_log("Checkpoint completed.");
    return 0;
}

int VBOX_VM::delete_stale_snapshots(bool delete_all) {
    // Removing every snapshot happens while the machine is being deregistered, where a
    // failure does not matter and is not logged.
    bool log_error = !delete_all;
    VBOX_COMMAND list("snapshot ");
    list.quoted(vm_ref).add("list ");
    std::string output;
    int rc = vbm_popen(list, output, "enumerate snapshot(s)",
                       {.log_error = log_error, .retry_failures = false});
    if (rc != 0) return rc;

    for (const std::string& uuid : vbox_output::stale_snapshot_uuids(output, delete_all)) {
        wrapper_log("Deleting stale snapshot.");
        VBOX_COMMAND del("snapshot ");
        del.quoted(vm_ref).add("delete ").quoted(uuid);
        std::string del_output;
        rc = vbm_popen(del, del_output, "delete stale snapshot",
                       {.log_error = log_error, .retry_failures = false});
        if (rc != 0) return rc;
    }
    return 0;
}

bool VBOX_VM::machine_has_current_snapshot() {
    VBOX_COMMAND command("showvminfo ");
    command.quoted(vm_ref).add("--machinereadable");
    std::string output;
    // Unknown (the query failed) counts as having one: the failure stands.
    if (vbm_popen(command, output, "current snapshot", VBM_QUIET) != 0) return true;
    return vbox_output::has_current_snapshot(output);
}

int VBOX_VM::restore_current_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    wrapper_log("Restore from previously saved snapshot.");
    VBOX_COMMAND command("snapshot ");
    command.quoted(vm_ref).add("restorecurrent ");
    std::string output;
    int rc = vbm_popen(command, output, "restore current snapshot", {.retry_failures = false});
    // "This machine does not have any snapshots" (exit 1, no code) can be
    // translated; then the machine-readable key says whether there was
    // anything to restore.
    if (rc == ERR_EXEC && !machine_has_current_snapshot()) return 0;
    if (rc != 0) return rc;
    wrapper_log("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
