// Turning the slot directory into a registered, configured machine.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "floppyio/floppyio.h"
#include "runtime/quelk_api.h"
#include "support/errors.h"
#include "support/timeutil.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_vm.h"

namespace vboxmanage {

namespace {

constexpr const char* DISK_CONTROLLER = "Hard Disk Controller";
constexpr const char* FLOPPY_CONTROLLER = "Floppy Controller";

// VirtualBox's authentication type that checks a viewer against the
// accounts of the host.
constexpr const char* HOST_ACCOUNT_AUTH = "external";

VBOX_COMMAND modifyvm(const std::string& vm) {
    VBOX_COMMAND c("modifyvm ");
    c.quoted(vm);
    return c;
}

VBOX_COMMAND attach(const std::string& vm, const char* controller) {
    VBOX_COMMAND c("storageattach ");
    c.quoted(vm).add("--storagectl ").quoted(controller);
    return c;
}

bool is_one_of(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (s == n) return true;
    }
    return false;
}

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
            return vm.vbm_popen(command, output, "VT-x/AMD-V support", true, true, true);
        } else {
            wrapper_log(
                "ERROR: Invalid configuration.  VM type requires acceleration but the current "
                "configuration cannot support it.");
            return ERR_INVALID_PARAM;
        }
    }
    return 0;
}

// The Guest Additions disk on the given port. Asked for by name (its path
// was not readable) it stays optional: a host without one still runs the job.
int attach_guest_additions(VBOX_VM& vm, VBOX_COMMAND command, int port) {
    command.add("--port " + std::to_string(port) + " --device 0 --type dvddrive --medium ")
        .quoted(vm.guest_additions_iso);
    std::string output;
    bool by_name = vm.guest_additions_iso == GUEST_ADDITIONS_BY_NAME;
    int rc = vm.vbm_popen(command, output, "storage attach (guest additions image)", !by_name,
                          !by_name, true);
    return by_name ? 0 : rc;
}

}  // namespace

int VBOX_VM::create_vm() {
    APP_INIT_DATA aid;
    quelk_copy_init_data_p(&aid);
    std::string slot_dir;
    get_slot_dir(slot_dir);
    const std::string& D = slot_dir;

    wrapper_log("Create VM. (%s, slot#%d)", machine_name.c_str(), aid.slot);
    vm_ref = machine_name;
    const std::string& R = vm_ref;

    std::string output;
    int rc;
    auto run = [&](VBOX_COMMAND command, const char* description) {
        return vbm_popen(command, output, description, true, true, true);
    };
    auto run_optional = [&](VBOX_COMMAND command, const char* description) {
        vbm_popen(command, output, description, false, false, true);
    };

    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        wrapper_log("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    {
        VBOX_COMMAND c("createvm ");
        c.add("--name ").quoted(R).add("--basefolder ").quoted(D).add("--ostype ").quoted(os_name);
        c.add("--register");
        if ((rc = run(c, "create"))) return rc;
    }

    run_optional(modifyvm(R).add("--description ").quoted(machine_description),
                 "modifydescription");

    int memory = static_cast<int>(memory_size_mb);
    wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
    if ((rc = run(modifyvm(R).add("--memory " + std::to_string(memory) + " "), "modifymem"))) {
        return rc;
    }

    wrapper_log("Setting CPU Count for VM. (%s)", cpu_count.c_str());
    if ((rc = run(modifyvm(R).add("--cpus ").value(cpu_count), "modifycpu"))) return rc;

    wrapper_log("Setting Chipset Options for VM.");
    if ((rc = run(modifyvm(R).add("--acpi on --ioapic on "), "modifychipset"))) return rc;

    wrapper_log("Setting Boot Options for VM.");
    if ((rc = run(modifyvm(R).add("--boot1 disk --boot2 dvd --boot3 none --boot4 none "),
                  "modifyboot"))) {
        return rc;
    }

    if (network_bridged_mode) {
        wrapper_log("Setting Network Configuration for Bridged Mode.");
        if ((rc = run(modifyvm(R).add("--nic1 bridged --cableconnected1 off "),
                      "set bridged mode"))) {
            return rc;
        }
        std::string interface_name;
        find_default_interface(interface_name);
        wrapper_log("Setting Bridged Interface. (%s)", interface_name.c_str());
        // An empty name would bridge to nothing.
        if (interface_name.empty()) return ERR_NOT_FOUND;
        if ((rc = run(modifyvm(R).add("--bridgeadapter1 ").quoted(interface_name),
                      "set bridged interface"))) {
            return rc;
        }
    } else {
        wrapper_log("Setting Network Configuration for NAT.");
        if ((rc = run(modifyvm(R).add("--nic1 nat --natdnsproxy1 on --cableconnected1 off "),
                      "set nat mode"))) {
            return rc;
        }
    }

    if (enable_network) {
        wrapper_log("Enabling VM Network Access.");
        if ((rc = run(modifyvm(R).add("--cableconnected1 on "), "enable network"))) return rc;
    } else {
        wrapper_log("Disabling VM Network Access.");
        if ((rc = run(modifyvm(R).add("--cableconnected1 off "), "disable network"))) return rc;
    }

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
        {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
    };
    for (const DEVICE_OFF& d : devices_off) {
        wrapper_log("%s", d.log_line);
        run_optional(modifyvm(R).add(d.options), d.description);
    }

    if ((rc = decide_acceleration(*this, aid))) return rc;

    wrapper_log("Adding storage controller(s) to VM.");
    {
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(DISK_CONTROLLER);
        c.add("--add ").quoted(vm_disk_controller_type);
        c.add("--controller ").quoted(vm_disk_controller_model);
        const std::string& type = vm_disk_controller_type;
        if (is_one_of(type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
            c.add("--hostiocache off ");
        }
        if (is_one_of(type, {"sata", "SATA"})) {
            c.add(version_newer_than(4, 3, 0) ? "--portcount 3" : "--sataportcount 3");
        }
        if ((rc = run(c, "add storage controller (fixed disk)"))) return rc;
    }

    if (enable_floppyio) {
        VBOX_COMMAND c("storagectl ");
        c.quoted(R).add("--name ").quoted(FLOPPY_CONTROLLER).add("--add floppy ");
        if ((rc = run(c, "add storage controller (floppy)"))) return rc;
    }

    if (enable_isocontextualization) {
        wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
        if ((rc = run(attach(R, DISK_CONTROLLER)
                          .add("--port 0 --device 0 --type dvddrive --medium ")
                          .quoted(D + "/" + iso_image_file),
                      "storage attach (ISO 9660 image)"))) {
            return rc;
        }
        if (!guest_additions_iso.empty()) {
            wrapper_log("Adding VirtualBox Guest Additions to VM.");
            if ((rc = attach_guest_additions(*this, attach(R, DISK_CONTROLLER), 2))) return rc;
        }
        if (enable_cache_disk) {
            wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
            if ((rc = run(attach(R, DISK_CONTROLLER)
                              .add("--port 1 --device 0 --type hdd --setuuid ")
                              .quoted("")
                              .add("--medium ")
                              .quoted(D + "/" + cache_disk_file),
                          "storage attach (cached disk)"))) {
                return rc;
            }
        }
    } else {
        wrapper_log("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
        if ((rc = run(attach(R, DISK_CONTROLLER)
                          .add("--port 0 --device 0 --type hdd --setuuid ")
                          .quoted("")
                          .add("--medium ")
                          .quoted(D + "/" + disk_image_file),
                      "storage attach (fixed disk)"))) {
            return rc;
        }
        if (!guest_additions_iso.empty()) {
            wrapper_log("Adding VirtualBox Guest Additions to VM.");
            if ((rc = attach_guest_additions(*this, attach(R, DISK_CONTROLLER), 1))) return rc;
        }
    }

    if (enable_floppyio) {
        floppy_channel = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_file.c_str());
        if (!floppy_channel->ready()) {
            wrapper_log("Creating virtual floppy image failed.");
            wrapper_log("Error Code '%d' Error Message '%s'", floppy_channel->error_code,
                        floppy_channel->error_message.c_str());
            return ERR_FWRITE;
        }
        wrapper_log("Adding virtual floppy disk drive to VM.");
        if ((rc = run(attach(R, FLOPPY_CONTROLLER)
                          .add("--port 0 --device 0 --medium ")
                          .quoted(D + "/" + floppy_image_file),
                      "storage attach (floppy disk)"))) {
            return rc;
        }
    }

    if (version_newer_than(4, 2, 0)) {
        wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        VBOX_COMMAND c("bandwidthctl ");
        c.quoted(R).add("add ").quoted(R + "_net").add("--type network --limit 1024G ");
        if ((rc = run(c, "network throttle group (add)"))) return rc;
        // A group limits only the adapters bound to it.
        if ((rc = run(modifyvm(R).add("--nicbandwidthgroup1 ").quoted(R + "_net"),
                      "network throttle group (bind)"))) {
            return rc;
        }
    }

    if (enable_network) {
        if (pf_guest_port) {
            VBOX_PORT_FORWARD rule;
            rule.guest_port = pf_guest_port;
            rule.host_port = pf_host_port;
            rule.is_remote = false;
            if (!pf_host_port) {
                int port = 0;
                if ((rc = find_free_port(false, port))) return rc;
                rule.host_port = port;
                pf_host_port = port;
            }
            port_forwards.push_back(rule);
        }
        for (const VBOX_PORT_FORWARD& rule : port_forwards) {
            wrapper_log("forwarding host port %d to guest port %d", rule.host_port,
                        rule.guest_port);
            if ((rc = run(modifyvm(R).add("--natpf1 ").quoted(forward_rule_text(rule)),
                          "add updated port forwarding rule"))) {
                return rc;
            }
        }
    }

    if (enable_remotedesktop) {
        wrapper_log("Enabling remote desktop for VM.");
        if (has_extension_pack()) {
            // A port restored from the checkpoint was already announced; keep it.
            if (!remote_desktop_port) {
                int port = 0;
                if ((rc = find_free_port(false, port))) return rc;
                remote_desktop_port = port;
            }
            VBOX_COMMAND c = modifyvm(R);
            c.add("--vrde on --vrdeextpack default --vrdeauthlibrary default ");
            c.add("--vrdeauthtype ").add(HOST_ACCOUNT_AUTH).add(" ");
            c.add("--vrdeport " + std::to_string(remote_desktop_port) + " ");
            if ((rc = run(c, "remote desktop"))) return rc;
        } else {
            wrapper_log("Required extension pack not installed, remote desktop not enabled.");
        }
    }

    if (enable_shared_directory) {
        wrapper_log("Enabling shared directory for VM.");
        VBOX_COMMAND c("sharedfolder add ");
        c.quoted(R).add("--name ").quoted("shared").add("--hostpath ").quoted_end(D + "/shared");
        return run(c, "enable shared dir");
    }
    return 0;
}

}  // namespace vboxmanage
