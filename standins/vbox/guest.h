// What runs inside a machine: a guest program on the host (a "#!" image) or a real
// virtual machine under QEMU (a guest bundle or a disk image QEMU reads). The VM process
// drives either through this interface and keeps the state, the log and the requests.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk_kind.h"
#include "state.h"

namespace vbsi {

// Launch data beside the run record that only a guest needs: the machine's boot disk when it
// is no "#!" image, the snapshot a restored machine resumes, the NAT rules of adapter 1.
struct GuestLaunch {
    std::string disk, snapshot;
    std::vector<NatRule> nat;
};
std::string guest_launch_file(const std::string& run_file);
// NAT rules on one line ("name,proto,host_ip,host_port,guest_ip,guest_port;...").
std::string nat_rules_text(const std::vector<NatRule>& rules);
std::vector<NatRule> parse_nat_rules(const std::string& text);
bool save_guest_launch(const std::string& run_file, const GuestLaunch& g);
GuestLaunch load_guest_launch(const std::string& run_file);

// What the VM process lends a guest.
struct GuestHost {
    const RunInfo& info;
    const GuestLaunch& launch;
    std::string uuid, net_file, run_dir;
    std::function<void(const std::string&)> log;         // a VBox.log line
    std::function<void(const std::string&)> guest_line;  // a line the guest printed
};

struct GuestEnd {
    bool aborted = false;
    std::string why;  // VBox.log line
};

class Guest {
  public:
    virtual ~Guest() = default;
    // Starts the guest (or resumes its saved state); false with the reason in error.
    virtual bool start(std::string& error) = 0;
    // Descriptors to wait on; after the wait, service() reads them, runs the CPU cap's duty
    // cycle and reaps. It returns how soon (ms) it wants to be called again.
    virtual void watch(std::vector<pollfd>& fds) = 0;
    virtual int service() = 0;
    // True once the guest ended on its own.
    virtual bool ended(GuestEnd& how) = 0;
    // Each returns "" or the error text for the request's reply.
    virtual std::string pause() = 0;
    virtual std::string resume() = 0;
    virtual std::string save() = 0;  // savestate; the guest stays stopped until stop()
    virtual std::string snapshot(const std::string&) { return ""; }
    virtual void drop_snapshot(const std::string&) {}
    virtual void set_cap(int cap) = 0;
    virtual void set_link(bool) {}
    // The NAT rules of adapter 1 changed while the machine runs.
    virtual std::string set_nat(const std::vector<NatRule>&) { return ""; }
    virtual void acpi() = 0;
    // Ends what is left of the guest and flushes its output.
    virtual void stop() = 0;
    virtual int pgid() const { return 0; }
};

std::unique_ptr<Guest> make_process_guest(GuestHost& host);
std::unique_ptr<Guest> make_qemu_guest(GuestHost& host);

// Kills every descendant of this process left (the VM process is their subreaper).
void kill_descendants();

}  // namespace vbsi
