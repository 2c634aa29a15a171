// vmtender: runs one QUELK job inside a VirtualBox machine.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/ports.h"
#include "driver/shutdown_signals.h"
#include "runtime/quelk_api.h"
#include "vmcontrol/vbox_vm.h"

// Lives until the process ends and is never destroyed: every end of the job
// calls exit() from inside the loop while the timer thread may still tick.
// Held by a global pointer so that a leak checker sees it reachable at every
// exit, including a return from main.
struct PROCESS_OBJECTS {
    QUELK_RUNTIME runtime;
    CLOCK& clock = system_clock();
    vboxmanage::VBOX_VM vm;
    DRIVER driver{vm, runtime, clock};
};

// External linkage, so that no optimiser drops the only reference.
PROCESS_OBJECTS* vmtender_process_objects = nullptr;

int main(int argc, char** argv) {
    // Someone trying the program by hand gets no stderr.txt, lock file or
    // VirtualBox commands in the current directory.
    switch (find_short_cut(argc, argv)) {
        case SHORT_CUT::help:
            print_usage(stdout, argv[0]);
            return 0;
        case SHORT_CUT::version:
            print_version(stdout);
            return 0;
        case SHORT_CUT::none:
            break;
    }

    note_start_outside_slot();
    quelk_diag_setup(DIAG_DEFAULTS);
    hook_shutdown_signals();
    RUNTIME_OPTIONS options = {};
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.obey_control_msgs = 1;
    quelk_start(&options);
    log_version_line();

    quelk_load_init_data();
    vmtender_process_objects = new PROCESS_OBJECTS;
    vboxmanage::VBOX_VM* vm = &vmtender_process_objects->vm;
    DRIVER* driver = &vmtender_process_objects->driver;
    quelk_copy_init_data(driver->aid);

    parse_command_line(argc, argv, driver->options);
    if (driver->options.register_only) vm->start_confirmed = true;
    driver->checkpoint_offset = choose_checkpoint_offset();
    log_feature_lines(driver->options, driver->checkpoint_offset);

    int r = driver->start_up();
    if (r) return r;
    driver->supervise();
}
