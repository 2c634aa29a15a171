// VBOX_JOB and VBOX_PORT_FORWARD: reading "vbox_job.xml".
#include "job/vbox_job.h"

#include <cstdio>

#include "support/errors.h"
#include "support/files.h"
#include "support/wrapper_log.h"

namespace {

// Highest TCP port; expansion of a port range stops beyond it.
constexpr int MAX_TCP_PORT = 65535;

bool is_port(int value) { return value >= 1 && value <= MAX_TCP_PORT; }

// VirtualBox would refuse the rule (or, for 0, pick a port of its own).
bool refuse_port(PARSE_LOG& log, const char* which, int value) {
    if (is_port(value)) return false;
    char text[80];
    snprintf(text, sizeof text, "%s port %d is not a port (1 to 65535)", which, value);
    log.problem(text);
    return true;
}

}  // namespace

// A port of 0 means not given, and nports 0 means a single port; parse() and add_port_forward()
// rely on both.
void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

// For a rule read on its own: the log, and with it the line limit, covers this one rule, and no
// observer is passed.
int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
    PARSE_LOG log("VBOX_PORT_FORWARD::parse()");
    return parse(xp, log);
}

// Reads from just after the opening port_forward tag to the closing one. Fields are not reset
// first, so the caller clears the rule. The ports are judged only at the closing tag, which lets
// the child tags come in any order.
int VBOX_PORT_FORWARD::parse(XML_READER& xp, PARSE_LOG& log,
                             const JOB_ITEM_OBSERVER& on_unexpected) {
    while (!xp.next_tag()) {
        if (xp.item_is_tag) {
            if (xp.match("/port_forward")) {
                if (!host_port) {
                    log.problem("unspecified host port");
                    return ERR_XML_SYNTAX;
                }
                if (!guest_port) {
                    log.problem("unspecified guest port");
                    return ERR_XML_SYNTAX;
                }
                // 0 has been dealt with above, so this catches negative numbers and those over
                // 65535, such as 70000. A refused host port ends the test, and the guest port is
                // then not logged.
                if (refuse_port(log, "host", host_port) || refuse_port(log, "guest", guest_port))
                    return ERR_XML_SYNTAX;
                return 0;
            }
            if (xp.read_bool("is_remote", is_remote)) continue;
            if (xp.read_int("host_port", host_port)) continue;
            if (xp.read_int("guest_port", guest_port)) continue;
            if (xp.read_int("nports", nports)) continue;
        }
        // The observer, when set, is called for each unknown item, while the log stops at its
        // limit.
        if (on_unexpected) on_unexpected(xp);
        log.unexpected(xp.item);
    }
    // No closing tag was reached; fields read so far keep their values.
    return ERR_XML_SYNTAX;
}

// parse() does not call this, so the values set here are what remains for a tag the file omits:
// ide, PIIX4 and 600 rather than empty or zero. Without a clear() in between, a second parse would
// also append to the lists of the first.
void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_kelb_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse(const std::string& path) {
    int retval = parse_xml_file(path.c_str(), [this](XML_READER& xp) { return parse(xp); });
    // Only a failure to open is logged here; a syntax error is just returned.
    if (retval == ERR_FOPEN) wrapper_log("VBOX_JOB::parse(): can't open job file %s", path.c_str());
    return retval;
}

// Succeeds only on reaching the closing vbox_job tag. Unknown items and refused port rules are
// reported but do not fail the job, whereas input without that tag gives ERR_XML_SYNTAX, with the
// fields read so far left in place.
int VBOX_JOB::parse(XML_READER& xp) {
    if (!xp.expect_start("vbox_job")) return ERR_XML_SYNTAX;
    PARSE_LOG log("VBOX_JOB::parse()");
    // One log serves all port_forward rules, so the line limit holds for the whole file and not
    // for each rule.
    PARSE_LOG rules_log("VBOX_PORT_FORWARD::parse()");
    std::string s;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) {
            if (on_unexpected) on_unexpected(xp);
            log.unexpected(xp.item);
            continue;
        }
        if (xp.match("/vbox_job")) return 0;
        if (xp.read_string("os_name", os_name)) continue;
        if (xp.read_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.read_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.read_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.read_bool("enable_kelb_dataformat", enable_kelb_dataformat)) continue;
        if (xp.read_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.read_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.read_bool("enable_network", enable_network)) continue;
        if (xp.read_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.read_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.read_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.read_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.read_bool("enable_gbac", enable_gbac)) continue;
        if (xp.read_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.read_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
        if (xp.read_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) continue;
        if (xp.read_double("job_duration", job_duration)) continue;
        if (xp.read_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.read_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.read_int("pf_host_port", pf_host_port)) continue;
        if (xp.read_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        // This tag and the next two may repeat: each value passes through s and is appended, in
        // file order.
        if (xp.read_string("copy_to_shared", s)) {
            copy_to_shared.push_back(s);
            continue;
        }
        if (xp.read_string("trickle_trigger_file", s)) {
            trickle_trigger_files.push_back(s);
            continue;
        }
        if (xp.read_string("intermediate_upload_file", s)) {
            INTERMEDIATE_UPLOAD_FILE iuf;
            iuf.file_name = s;
            intermediate_upload_files.push_back(iuf);
            continue;
        }
        if (xp.read_string("completion_trigger_file", completion_trigger_file)) continue;
        if (xp.read_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) continue;
        if (xp.match("port_forward")) {
            add_port_forward(xp, rules_log);
            continue;
        }
        if (on_unexpected) on_unexpected(xp);
        log.unexpected(xp.item);
    }
    return ERR_XML_SYNTAX;
}

// Turns one port_forward element into zero or more entries of port_forwards, each for a single
// port.
void VBOX_JOB::add_port_forward(XML_READER& xp, PARSE_LOG& log) {
    VBOX_PORT_FORWARD pf;
    pf.clear();
    // A rule without a host or guest port, or with one outside 1..65535, cannot
    // be set up; its parse has logged why, and it is left out.
    if (pf.parse(xp, log, on_unexpected)) {
        if (on_unexpected) on_unexpected(xp);
        return;
    }
    if (pf.nports == 0) {
        port_forwards.push_back(pf);
        return;
    }
    // Each entry is a copy with nports 0 and both ports moved up together: host 8000, guest 80 and
    // nports 3 give 8000/80, 8001/81 and 8002/82.
    VBOX_PORT_FORWARD one = pf;
    one.nports = 0;
    for (int i = 0; i < pf.nports; ++i) {
        // Host 65534, guest 80 and nports 5 add 65534 and 65535, then stop at i = 2 and log 2
        // ports. Because the test comes before the entry is added, a huge nports yields at most
        // 65535 entries and the increments cannot overflow.
        if (one.host_port > MAX_TCP_PORT || one.guest_port > MAX_TCP_PORT) {
            char text[96];
            snprintf(text, sizeof text, "port range from host port %d stops after %d ports",
                     pf.host_port, i);
            log.problem(text);
            break;
        }
        port_forwards.push_back(one);
        ++one.host_port;
        ++one.guest_port;
    }
}
