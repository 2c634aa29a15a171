// Finding the VirtualBox user home and the installed version at start-up.
#include <cstdlib>
#include <string>

#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

int VBOX_VM::setup_environment() {
    APP_INIT_DATA aid;
    runtime().copy_init_data(aid);

    install_dir.clear();

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vbox_user_home = user_home;
    } else if (home) {
        vbox_user_home = std::string(home) + "/.VirtualBox";
    }

    // A sandboxed client account has no usable home of its own: keep
    // VirtualBox's state beside the project.
    if (aid.using_sandbox || !home) {
        vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!path_exists(vbox_user_home.c_str())) make_directory(vbox_user_home.c_str());
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            wrapper_log("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    VBOX_COMMAND command("--version ");
    std::string output;
    int rc = vbm_popen(command, output, "version check");
    if (rc != 0) return rc;
    // Warnings may come first (a user id that does not match, the kernel
    // module); the version is the first line that starts with one. Without
    // one nothing about this VirtualBox is known, and guessing an old one
    // would pick options it refuses.
    std::string version;
    if (!vbox_output::version_line(output, version)) {
        wrapper_log("No version in the answer of VBoxManage --version:\n%s", output.c_str());
        return ERR_NOT_FOUND;
    }
    version_banner = "VirtualBox VboxManage Interface (Version: " + version + ")";

    find_guest_additions(guest_additions_iso);
    return 0;
}

}  // namespace vboxmanage
