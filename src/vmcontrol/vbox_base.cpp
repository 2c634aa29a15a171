// The controller's construction, its way of running one VBoxManage command
// (retries, traces) and the operations that need no command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "floppyio/floppyio.h"
#include "support/errors.h"
#include "support/owned.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_vm.h"

namespace {

// The runner of every controller not given one (one thread drives them).
// Never destroyed: exit() may run while a call is still busy.
VBOX_RUNNER& process_runner() {
    static auto* runner = new VBOXMANAGE_RUNNER;
    return *runner;
}

}  // namespace

VBOX_BASE::VBOX_BASE() : VBOX_BASE(process_runner()) {}

VBOX_BASE::VBOX_BASE(VBOX_RUNNER& runner, VBOX_RUNTIME& runtime)
    : peak_cpu_time(0),
      paused(false),
      network_disabled(false),
      active(false),
      saving(false),
      restoring(false),
      in_error_state(false),
      start_confirmed(false),
      stop_after_registration(false),
      remote_desktop_port(0),
      headless(true),
      vm_process_id(0),
      runner_(&runner),
      runtime_(&runtime) {
    VBOX_JOB::clear();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    vm_log_copy.echo_since_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Out of line so that FloppyIO is complete where it is deleted.
VBOX_BASE::~VBOX_BASE() = default;

// The slot directory is the working directory. The name is read whole,
// however long it is; a failure gives an empty name, never stale text.
bool VBOX_BASE::get_slot_dir(std::string& directory) {
    directory.clear();
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return false;
    directory = cwd;
    free(cwd);
    return !directory.empty();
}

int VBOX_BASE::floppy_send(const std::string& data) {
    if (!enable_floppyio || !floppy_channel) return FloppyIONS::FLOPPY_ERR_NOT_READY;
    return floppy_channel->send(data);
}

// The guest's direction of the channel is not read by this system.
int VBOX_BASE::floppy_receive(std::string&) { return 1; }

// VirtualBox's service starts on demand on this platform.
int VBOX_BASE::start_service() { return ERR_EXEC; }

// Machines are started by start_vm; no separate front end is launched, so
// this reports that nothing was run.
int VBOX_BASE::launch_frontend() { return ERR_EXEC; }

int VBOX_BASE::vbm_popen_once(const VBOX_COMMAND& command, std::string& output) {
    output.clear();
    VBOX_RUNNER::CHILD_END end;
    int err = runner().run(command.args(), runner().time_limit(command.args()), output, end);
    int result;
    if (err != 0) {
        wrapper_log("vbm_popen popen failed! (%d).", err);
        // Say why, after the line above: a missing program is the usual cause.
        const char* path = getenv("PATH");
        if (err == ENOENT)
            wrapper_log(
                "VBoxManage is not on PATH (%s): install VirtualBox, or put the "
                "directory that holds VBoxManage first on PATH.",
                path != nullptr ? path : "not set");
        else if (err == EACCES)
            wrapper_log("VBoxManage on PATH (%s) cannot be run: permission denied.",
                        path != nullptr ? path : "not set");
        result = ERR_FOPEN;
        if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
            result = VBOX_RPC_SERVER_UNAVAILABLE_CODE;
        }
    } else if (end.timed_out) {
        result = ERR_TIMEOUT;
    } else {
        result = vbm_call_result(output, end.exit_status);
    }
    return result;
}

int VBOX_BASE::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* description,
                         VBM_OPTIONS options) {
    command.add_program_prefix();
    int retry_count = 0;
    double delay = 1.0;
    std::string notes;
    int result;

    for (;;) {
        result = vbm_popen_once(command, output);
        if (options.log_trace) trace_command(command.text(), output, result);
        if (result == 0) break;
        if (result == ERR_TIMEOUT) {
            // A hung VBoxManage is not asked again: the next call would hang too.
            wrapper_log("VBoxManage did not finish within %d seconds and was stopped. (%s)",
                        static_cast<int>(runner().time_limit(command.args())), description);
            break;
        }

        if (result == VBOX_E_INVALID_OBJECT_STATE_CODE) {
            // The code also comes with media a crash left unusable, where nobody holds
            // a lock; and what follows is the caller's to say (mostly a temporary exit).
            if (output.find("locked") != std::string::npos &&
                notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. QUELK cannot properly monitor this VM\n"
                    "while it is locked.\n\n";
            }
            if (retry_count > 0) delay *= 2;
        }
        if (result == VBOX_SERVICE_UNREACHABLE_CODE) {
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retry_count > 0) delay *= 2;
        }
        if (!options.retry_failures && result != VBOX_E_INVALID_OBJECT_STATE_CODE &&
            result != VBOX_SERVICE_UNREACHABLE_CODE) {
            break;
        }
        if (retry_count > 4) break;
        ++retry_count;
        clock().sleep(delay);
    }

    if (result != 0 && options.log_error) {
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", description, result,
                    command.text().c_str(), output.c_str());
    }
    return result;
}

void VBOX_BASE::trace_command(const std::string& command_line, const std::string& output,
                              int result) {
    if (OWNED_FILE f{fopen("vbox_replay.txt", "ae")}) {
        fprintf(f.get(), "%s\n", command_line.c_str());
    }
    if (OWNED_FILE f{fopen("vbox_trace.txt", "ae")}) {
        char stamp[64] = "";
        time_t now = time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        fprintf(f.get(), "%s (%d): \nCommand: %s\nExit Code: %d\nOutput:\n%s\n", stamp,
                static_cast<int>(getpid()), command_line.c_str(), result, output.c_str());
    }
}

namespace vboxmanage {

VBOX_VM::VBOX_VM() = default;
VBOX_VM::VBOX_VM(VBOX_RUNNER& runner, VBOX_RUNTIME& runtime) : VBOX_BASE(runner, runtime) {}
VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::print_status_reports() {}

}  // namespace vboxmanage
