// vmtender: runs one QUELK job inside a VirtualBox machine.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/ports.h"
#include "runtime/quelk_api.h"
#include "vmcontrol/vbox_vm.h"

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
    RUNTIME_OPTIONS options = {};
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.obey_control_msgs = 1;
    quelk_start(&options);
    log_version_line();

    quelk_load_init_data();
    // These live until the process ends: every end of the job calls exit()
    // from inside the loop.
    auto* runtime = new QUELK_RUNTIME;
    auto* clock = new SYSTEM_CLOCK;
    auto* vm = new vboxmanage::VBOX_VM;
    auto* driver = new DRIVER(*vm, *runtime, *clock);
    quelk_copy_init_data(driver->aid);

    parse_command_line(argc, argv, driver->options);
    if (driver->options.register_only) vm->start_confirmed = true;
    driver->checkpoint_offset = choose_checkpoint_offset();
    log_feature_lines(driver->options, driver->checkpoint_offset);

    int r = driver->start_up();
    if (r) return r;
    driver->supervise();
}
