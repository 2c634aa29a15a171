// Turning the slot directory into a registered, configured machine.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "floppyio/floppyio.h"
#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/timeutil.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

namespace {

// Creates a VirtualBox machine for one slot by sending a sequence of VBoxManage commands through
// vbm_popen. The machine is registered first, then given memory, CPUs, network and device
// settings, and then controllers, media, bandwidth group, port forwards, remote desktop and a
// shared folder. Small helpers build the common command beginnings, and a separate decision step
// settles hardware acceleration between the device settings and the storage. Results that outlast
// the call are written back to the object: the machine reference, the controller choice, the ports
// picked and the floppy channel. An early return runs no commands to undo earlier steps.
constexpr const char* DISK_CONTROLLER = "Hard Disk Controller";
constexpr const char* FLOPPY_CONTROLLER = "Floppy Controller";

// VirtualBox's authentication type that checks a viewer against the
// accounts of the host.
constexpr const char* HOST_ACCOUNT_AUTH = "external";

// Option text added in the middle of a command brings its own trailing space, so keep that space
// when adding new options.
VBOX_COMMAND modifyvm(const std::string& vm) {
    VBOX_COMMAND c("modifyvm ");
    c.quoted(vm);
    return c;
}

// VirtualBox finds a controller by its name, so the name passed here must be the one storagectl
// was given. Sharing the two constants keeps both sides equal.
VBOX_COMMAND attach(const std::string& vm, const char* controller) {
    VBOX_COMMAND c("storageattach ");
    c.quoted(vm).add("--storagectl ").quoted(controller);
    return c;
}

// The comparison is exact and case-sensitive, which is why callers list both "sata" and "SATA";
// "Sata" would match neither. Because s is a std::string, == compares the text and not the
// pointers.
bool is_one_of(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (s == n) return true;
    }
    return false;
}

// Strictly newer: the first differing part decides, and an equal version gives false. Against
// 7.2.16, a client at 7.2.16 gives false, 7.2.17 gives true by release, and 7.3.0 gives true by
// minor version without looking at the release.
bool client_newer_than(const APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}

std::string forward_rule_text(const VBOX_PORT_FORWARD& rule) {
    char text[128];
    snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1", rule.host_port,
             rule.guest_port);
    return text;
}

// Whether hardware acceleration must be off, and what that asks of VirtualBox.
// From 6.1 on there is no raw mode: VirtualBox keeps acceleration on whatever
// --hwvirtex says, so nothing is switched off and no guest is refused for it;
// a host that really lacks VT-x fails at start.
int decide_acceleration(VBOX_VM& vm, const APP_INIT_DATA& aid) {
    const char* features = aid.host_info.p_features;
    bool no_extensions = !strstr(features, "vmx") && !strstr(features, "svm");
    bool under_hypervisor = strstr(features, "hypervisor") != nullptr;
    bool failed_before = client_newer_than(aid, 7, 2, 16) && aid.vm_extensions_disabled;
    bool legacy = !client_newer_than(aid, 7, 2, 16) && vm.cpu_count == "1";
    if (vm.version_at_least(6, 1, 0)) {
        if (no_extensions || under_hypervisor || failed_before || legacy) {
            wrapper_log(
                "Hardware acceleration stays enabled: this VirtualBox has no raw mode and keeps it "
                "on.");
        }
        return 0;
    }
    bool disable_acceleration = false;
    if (no_extensions) {
        wrapper_log(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
    }
    if (under_hypervisor) {
        wrapper_log(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        disable_acceleration = true;
    }
    if (failed_before) {
        wrapper_log(
            "Hardware acceleration failed with previous execution. Disabling VirtualBox "
            "hardware acceleration support.");
        disable_acceleration = true;
    } else if (legacy) {
        wrapper_log(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
            "support.");
        wrapper_log(
            "NOTE: Upgrading to QUELK 7.2.16 or better may re-enable hardware acceleration.");
        disable_acceleration = true;
    }
    if (disable_acceleration) {
        if (vm.os_name.find("_64") == std::string::npos) {
            wrapper_log("Disabling hardware acceleration support for virtualization.");
            VBOX_COMMAND command = modifyvm(vm.vm_ref).add("--hwvirtex off ");
            std::string output;
            return vm.vbm_popen(command, output, "VT-x/AMD-V support");
        } else {
            wrapper_log(
                "ERROR: Invalid configuration.  VM type requires acceleration but the current "
                "configuration cannot support it.");
            return ERR_INVALID_PARAM;
        }
    }
    return 0;
}

// One creation: the steps below, in the order of CREATION_STEPS, each sending
// one command (or one small group of alike commands) and logging what it does.
// A step returns 0 or the failure that ends the creation.
class CREATION {
  public:
    CREATION(VBOX_VM& machine, const std::string& slot_dir) : vm(machine), D(slot_dir) {
        vm.runtime().copy_init_data(aid);
    }

    int slot() const { return aid.slot; }

    int choose_disk_controller() {
        if (vm.enable_isocontextualization && vm.vm_disk_controller_model == "PIIX4") {
            wrapper_log("Updating drive controller type and model for desired configuration.");
            vm.vm_disk_controller_type = "sata";
            vm.vm_disk_controller_model = "IntelAHCI";
        }
        return 0;
    }

    int create_machine() {
        VBOX_COMMAND c("createvm ");
        c.add("--name ").quoted(R).add("--basefolder ").quoted(D);
        c.add("--ostype ").quoted(vm.os_name).add("--register");
        return run(c, "create");
    }

    int describe() {
        run_optional(modifyvm(R).add("--description ").quoted(vm.machine_description),
                     "modifydescription");
        return 0;
    }

    int set_memory() {
        int memory = static_cast<int>(vm.memory_size_mb);
        wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
        return run(modifyvm(R).add("--memory " + std::to_string(memory) + " "), "modifymem");
    }

    int set_cpus() {
        wrapper_log("Setting CPU Count for VM. (%s)", vm.cpu_count.c_str());
        return run(modifyvm(R).add("--cpus ").value(vm.cpu_count), "modifycpu");
    }

    int set_chipset() {
        wrapper_log("Setting Chipset Options for VM.");
        return run(modifyvm(R).add("--acpi on --ioapic on "), "modifychipset");
    }

    int set_boot_order() {
        wrapper_log("Setting Boot Options for VM.");
        return run(modifyvm(R).add("--boot1 disk --boot2 dvd --boot3 none --boot4 none "),
                   "modifyboot");
    }

    int set_network_mode() {
        int rc;
        if (vm.network_bridged_mode) {
            wrapper_log("Setting Network Configuration for Bridged Mode.");
            if ((rc = run(modifyvm(R).add("--nic1 bridged --cableconnected1 off "),
                          "set bridged mode"))) {
                return rc;
            }
            std::string interface_name;
            vm.find_default_interface(interface_name);
            wrapper_log("Setting Bridged Interface. (%s)", interface_name.c_str());
            // An empty name would bridge to nothing.
            if (interface_name.empty()) return ERR_NOT_FOUND;
            return run(modifyvm(R).add("--bridgeadapter1 ").quoted(interface_name),
                       "set bridged interface");
        }
        wrapper_log("Setting Network Configuration for NAT.");
        return run(modifyvm(R).add("--nic1 nat --natdnsproxy1 on --cableconnected1 off "),
                   "set nat mode");
    }

    int set_network_access() {
        if (vm.enable_network) {
            wrapper_log("Enabling VM Network Access.");
            return run(modifyvm(R).add("--cableconnected1 on "), "enable network");
        }
        wrapper_log("Disabling VM Network Access.");
        return run(modifyvm(R).add("--cableconnected1 off "), "disable network");
    }

    int disable_devices() {
        struct DEVICE_OFF {
            const char* log_line;
            const char* options;
            const char* description;
        };
        static constexpr DEVICE_OFF devices_off[] = {
            {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
            {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
            {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
            {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
            {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
            {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ",
             "modifydragdrop"},
        };
        for (const DEVICE_OFF& d : devices_off) {
            wrapper_log("%s", d.log_line);
            run_optional(modifyvm(R).add(d.options), d.description);
        }
        return 0;
    }

    int set_acceleration() { return decide_acceleration(vm, aid); }

    int add_disk_controller() {
        wrapper_log("Adding storage controller(s) to VM.");
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(DISK_CONTROLLER);
        c.add("--add ").quoted(vm.vm_disk_controller_type);
        c.add("--controller ").quoted(vm.vm_disk_controller_model);
        const std::string& type = vm.vm_disk_controller_type;
        if (is_one_of(type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
            c.add("--hostiocache off ");
        }
        if (is_one_of(type, {"sata", "SATA"})) {
            c.add(vm.version_newer_than(4, 3, 0) ? "--portcount 3" : "--sataportcount 3");
        }
        return run(c, "add storage controller (fixed disk)");
    }

    int add_floppy_controller() {
        if (!vm.enable_floppyio) return 0;
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(FLOPPY_CONTROLLER).add("--add floppy ");
        return run(c, "add storage controller (floppy)");
    }

    // The ISO image the machine boots from, or its disk image.
    int attach_boot_medium() {
        if (vm.enable_isocontextualization) {
            wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)",
                        vm.iso_image_file.c_str());
            return run(attach(R, DISK_CONTROLLER)
                           .add("--port 0 --device 0 --type dvddrive --medium ")
                           .quoted(D + "/" + vm.iso_image_file),
                       "storage attach (ISO 9660 image)");
        }
        wrapper_log("Adding virtual disk drive to VM. (%s)", vm.disk_image_file.c_str());
        return run(attach_disk(0, vm.disk_image_file), "storage attach (fixed disk)");
    }

    // After the ISO image port 1 is the cache disk's. Asked for by name (its path
    // was not readable) the disk stays optional: a host without one still runs the job.
    int attach_guest_additions() {
        if (vm.guest_additions_iso.empty()) return 0;
        wrapper_log("Adding VirtualBox Guest Additions to VM.");
        const char* port = vm.enable_isocontextualization ? "2" : "1";
        bool by_name = vm.guest_additions_iso == GUEST_ADDITIONS_BY_NAME;
        int rc = vm.vbm_popen(attach(R, DISK_CONTROLLER)
                                  .add("--port ")
                                  .add(port)
                                  .add(" --device 0 --type dvddrive --medium ")
                                  .quoted(vm.guest_additions_iso),
                              output, "storage attach (guest additions image)",
                              {.log_error = !by_name, .retry_failures = !by_name});
        return by_name ? 0 : rc;
    }

    int attach_cache_disk() {
        if (!vm.enable_isocontextualization || !vm.enable_cache_disk) return 0;
        wrapper_log("Adding virtual cache disk drive to VM. (%s)", vm.cache_disk_file.c_str());
        return run(attach_disk(1, vm.cache_disk_file), "storage attach (cached disk)");
    }

    int attach_floppy() {
        if (!vm.enable_floppyio) return 0;
        vm.floppy_channel = std::make_unique<FloppyIONS::FloppyIO>(vm.floppy_image_file.c_str());
        if (!vm.floppy_channel->ready()) {
            wrapper_log("Creating virtual floppy image failed.");
            wrapper_log("Error Code '%d' Error Message '%s'", vm.floppy_channel->error_code,
                        vm.floppy_channel->error_message.c_str());
            return ERR_FWRITE;
        }
        wrapper_log("Adding virtual floppy disk drive to VM.");
        return run(attach(R, FLOPPY_CONTROLLER)
                       .add("--port 0 --device 0 --medium ")
                       .quoted(D + "/" + vm.floppy_image_file),
                   "storage attach (floppy disk)");
    }

    int add_bandwidth_group() {
        if (!vm.version_newer_than(4, 2, 0)) return 0;
        wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        VBOX_COMMAND c("bandwidthctl ");
        c.quoted(R).add("add ").quoted(R + "_net").add("--type network --limit 1024G ");
        int rc;
        if ((rc = run(c, "network throttle group (add)"))) return rc;
        // A group limits only the adapters bound to it.
        return run(modifyvm(R).add("--nicbandwidthgroup1 ").quoted(R + "_net"),
                   "network throttle group (bind)");
    }

    int forward_ports() {
        if (!vm.enable_network) return 0;
        int rc;
        if (vm.pf_guest_port) {
            VBOX_PORT_FORWARD rule;
            rule.guest_port = vm.pf_guest_port;
            rule.host_port = vm.pf_host_port;
            rule.is_remote = false;
            if (!vm.pf_host_port) {
                int port = 0;
                if ((rc = find_free_port(false, port))) return rc;
                rule.host_port = port;
                vm.pf_host_port = port;
            }
            vm.port_forwards.push_back(rule);
        }
        for (const VBOX_PORT_FORWARD& rule : vm.port_forwards) {
            wrapper_log("forwarding host port %d to guest port %d", rule.host_port,
                        rule.guest_port);
            if ((rc = run(modifyvm(R).add("--natpf1 ").quoted(forward_rule_text(rule)),
                          "add updated port forwarding rule"))) {
                return rc;
            }
        }
        return 0;
    }

    int enable_remote_desktop() {
        if (!vm.enable_remotedesktop) return 0;
        wrapper_log("Enabling remote desktop for VM.");
        if (!vm.has_extension_pack()) {
            wrapper_log("Required extension pack not installed, remote desktop not enabled.");
            return 0;
        }
        // A port restored from the checkpoint was already announced; keep it.
        if (!vm.remote_desktop_port) {
            int port = 0;
            int rc;
            if ((rc = find_free_port(false, port))) return rc;
            vm.remote_desktop_port = port;
        }
        VBOX_COMMAND c = modifyvm(R);
        c.add("--vrde on --vrdeextpack default --vrdeauthlibrary default ");
        c.add("--vrdeauthtype ").add(HOST_ACCOUNT_AUTH).add(" ");
        c.add("--vrdeport " + std::to_string(vm.remote_desktop_port) + " ");
        return run(c, "remote desktop");
    }

    int share_directory() {
        if (!vm.enable_shared_directory) return 0;
        wrapper_log("Enabling shared directory for VM.");
        VBOX_COMMAND c("sharedfolder add ");
        c.quoted(R).add("--name ").quoted("shared").add("--hostpath ").quoted_end(D + "/shared");
        return run(c, "enable shared dir");
    }

  private:
    // A disk image of the slot on the disk controller's port; an empty UUID
    // has VirtualBox give the image a new one.
    VBOX_COMMAND attach_disk(int port, const std::string& file) {
        VBOX_COMMAND c = attach(R, DISK_CONTROLLER);
        c.add("--port " + std::to_string(port) + " --device 0 --type hdd --setuuid ").quoted("");
        c.add("--medium ").quoted(D + "/" + file);
        return c;
    }
    int run(VBOX_COMMAND command, const char* description) {
        return vm.vbm_popen(command, output, description);
    }
    void run_optional(VBOX_COMMAND command, const char* description) {
        vm.vbm_popen(command, output, description, VBM_QUIET);
    }

    VBOX_VM& vm;
    const std::string D;  // the slot directory
    const std::string& R = vm.vm_ref;
    APP_INIT_DATA aid;
    std::string output;
};

using CREATION_STEP = int (CREATION::*)();
constexpr CREATION_STEP CREATION_STEPS[] = {
    &CREATION::choose_disk_controller,
    &CREATION::create_machine,
    &CREATION::describe,
    &CREATION::set_memory,
    &CREATION::set_cpus,
    &CREATION::set_chipset,
    &CREATION::set_boot_order,
    &CREATION::set_network_mode,
    &CREATION::set_network_access,
    &CREATION::disable_devices,
    &CREATION::set_acceleration,
    &CREATION::add_disk_controller,
    &CREATION::add_floppy_controller,
    &CREATION::attach_boot_medium,
    &CREATION::attach_guest_additions,
    &CREATION::attach_cache_disk,
    &CREATION::attach_floppy,
    &CREATION::add_bandwidth_group,
    &CREATION::forward_ports,
    &CREATION::enable_remote_desktop,
    &CREATION::share_directory,
};

}  // namespace

int VBOX_VM::create_vm() {
    std::string slot_dir;
    get_slot_dir(slot_dir);
    CREATION creation(*this, slot_dir);
    wrapper_log("Create VM. (%s, slot#%d)", machine_name.c_str(), creation.slot());
    vm_ref = machine_name;
    for (CREATION_STEP step : CREATION_STEPS) {
        // A host that shuts down gives seconds: what is half built waits for the next
        // start, which repairs it.
        if (stop_requested && stop_requested()) {
            wrapper_log("Creation of VM %s stopped for a shutdown; the next start completes it.",
                        machine_name.c_str());
            return VBOX_TEMPORARY_PROBLEM;
        }
        if (int rc = (creation.*step)()) return rc;
    }
    return 0;
}

}  // namespace vboxmanage
