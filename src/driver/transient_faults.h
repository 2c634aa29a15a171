// Causes of a failed start that can pass by themselves: the job is kept, with
// its machine and disks, and tried again later.
#pragma once

#include <string>

class VBOX_BASE;

// E_ACCESSDENIED: VirtualBox reports the machine inaccessible ("The object
// functionality is limited"), its settings file unreadable.
inline constexpr int VBOX_E_ACCESSDENIED_CODE = static_cast<int>(0x80070005u);

struct TRANSIENT_CAUSE {
    const char* note;  // logged: what happened and what, if anything, to do
    std::string reason;
};

// Where Linux shows VirtualBox's kernel driver while it is loaded.
inline constexpr const char* VBOX_DRIVER_DEVICE = "/dev/vboxdrv";

// The cause of a start failure with this code when it can pass by itself;
// false for a fault of the job. write_problem tells why the slot directory
// cannot be written (directory_write_problem); driver_device is where the
// kernel driver shows (VBOX_DRIVER_DEVICE).
bool find_transient_cause(VBOX_BASE& vm, int code, int (*write_problem)(const char* dir),
                          const char* driver_device, TRANSIENT_CAUSE& cause);

// A start refused because the machine's settings name disk images that are gone
// or no longer fit together, as a snapshot operation cut short by a crash leaves
// them. VirtualBox gives the session lock's code for it, but waiting does not
// mend it: the cause says what a person must do, and nothing is removed.
bool find_damaged_media(VBOX_BASE& vm, int code, TRANSIENT_CAUSE& cause);

// A start refused on a saved state VirtualBox cannot load, still there after the
// controller's own repair failed (the state could not be discarded): the job's disk is
// whole, so nothing is removed and the cause says what a person can do.
bool find_unusable_saved_state(VBOX_BASE& vm, TRANSIENT_CAUSE& cause);
