// The controller's construction and the operations that need no command.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "floppyio/floppyio.h"
#include "support/errors.h"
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

VBOX_BASE::VBOX_BASE(VBOX_RUNNER& runner)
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
      runner_(&runner) {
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

namespace vboxmanage {

VBOX_VM::VBOX_VM() = default;
VBOX_VM::VBOX_VM(VBOX_RUNNER& runner) : VBOX_BASE(runner) {}
VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::print_status_reports() {}

}  // namespace vboxmanage
