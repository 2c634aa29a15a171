// Small channels between the guest, the slot and the client: the floppy
// init data, port announcements, throttles from the preferences, trickles,
// intermediate uploads, and the guest's trigger and progress files in
// "shared".
#pragma once

#include <set>
#include <string>

class VBOX_BASE;
class RUNTIME_PORT;
struct APP_INIT_DATA;

// The six NAME=value lines of the kelb data format.
std::string kelb_init_data_lines(const APP_INIT_DATA& aid);

// The announced addresses.
std::string web_application_url(int port);
std::string remote_desktop_address(int port);

class SIDE_CHANNELS {
  public:
    SIDE_CHANNELS(VBOX_BASE& machine, RUNTIME_PORT& runtime) : vm(machine), rt(runtime) {}

    // Once the machine is online.
    void send_floppy_init_data(const APP_INIT_DATA& aid);
    void announce_web_application();
    void announce_remote_desktop();

    // On every preference change.
    void apply_throttles(const APP_INIT_DATA& aid);

    // Unsuspended passes.
    void periodic_trickle(double& elapsed_time, double& trickle_interval);
    void scan_trickle_triggers();
    void scan_intermediate_uploads();
    void load_fraction_done(double& fraction_done);

    // Trigger files, every pass.
    bool completion_requested();
    bool temporary_exit_requested();
    void load_completion_request(unsigned long& exit_code, bool& is_notice, std::string& message);
    void load_temporary_exit_request(int& delay, bool& is_notice, std::string& message);
    void remove_temporary_exit_trigger();

    double last_trickle_time = 0;

  private:
    VBOX_BASE& vm;
    RUNTIME_PORT& rt;
    // Upload names already reported as not being regular files.
    std::set<std::string> refused_uploads;
    // Trickle triggers whose present entry has been reported.
    std::set<std::string> reported_triggers;
};
