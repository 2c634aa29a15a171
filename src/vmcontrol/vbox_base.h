// The VM controller: VBOX_BASE holds everything vmtender knows about its
// machine and declares every operation the driver can ask for; the
// VBoxManage-backed implementation is vboxmanage::VBOX_VM (vbox_vm.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "job/vbox_job.h"
#include "vmcontrol/command_runner.h"
#include "vmcontrol/vbox_runtime.h"

namespace FloppyIONS {
class FloppyIO;
}

// Time stamp of a "Guest Log:" line: hours, minutes, seconds, fraction.
struct VBOX_LOG_TIME {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t fraction = 0;
    // Guest lines with just this time stamp relayed already: a burst can share one.
    int32_t lines_at_time = 0;
    bool operator==(const VBOX_LOG_TIME&) const = default;
};

// What tells a log file unchanged since it was last looked at.
struct LOG_FILE_SIGNATURE {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const LOG_FILE_SIGNATURE&) const = default;
};

// How far a slot copy of a VirtualBox log is up to date with its source, and
// the last bytes of the copy as last read, so an unchanged log costs a stat.
struct LOG_COPY_STATE {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t copied = 0;
    off_t base = 0;  // where in the source the copy begins (0 until the bound is passed)
    bool cut_logged = false;
    LOG_FILE_SIGNATURE source;  // as they were when the copy was last made current
    LOG_FILE_SIGNATURE copy;
    LOG_FILE_SIGNATURE tail_of;  // the copy as it was when `tail` was read
    std::string tail;
    // The copy and the last guest line time as they were when its guest lines
    // were last echoed: while both stay, there is nothing new to echo.
    LOG_FILE_SIGNATURE echoed_from;
    VBOX_LOG_TIME echoed_up_to;
    // The VM log the guest lines were last taken from: a new one is a new VM process,
    // whose time stamps start again.
    bool echo_started = false;
    int64_t echo_since_ns = 0;  // when this controller was made (wall clock, as file times)
    dev_t echo_dev = 0;
    ino_t echo_ino = 0;
    off_t echoed_end = 0;  // where in the source the last echoed tail ended
};

// What the VM log tests look for: VirtualBox's own failure markers (guest lines do not
// count for these) and the guest's out-of-memory word.
enum class VM_LOG_MARKER : unsigned {
    vtx_disabled,
    vtx_in_use,
    vtx_missing,
    power_up_failure,
    host_out_of_memory,
    guest_out_of_memory,
    driver_not_installed,
    service_gone,
    saved_state_invalid,
    count
};

// The VM log of the current VM run as read so far: every start of the VM process
// begins a new VBox.log (the old one is renamed), and this follows that file from its
// first byte, in bounded pieces as it grows, so that its header and markers are known
// however large it gets and whatever the slot copy keeps.
struct VM_LOG_RUN {
    bool found = false;  // a log of this run is being followed
    dev_t dev = 0;
    ino_t ino = 0;
    off_t scanned = 0;
    // The log that was there before the last start belongs to an earlier run.
    bool before_known = false;
    dev_t before_dev = 0;
    ino_t before_ino = 0;
    int process_id = 0;  // of the header's "Process ID: " line, 0 until seen
    unsigned markers = 0;
    std::string partial;     // the last line read, not yet ended
    std::string last_bytes;  // the bytes before `scanned`, to tell a file rewritten in place
    bool has(VM_LOG_MARKER m) const { return (markers >> static_cast<unsigned>(m)) & 1u; }
};

// How vbm_popen treats a failed command. The defaults are the usual call's:
// a failure is logged, retried, and every run traced. Probes whose failure is
// expected and clean-ups whose failure does not matter set log_error false;
// polling sets log_trace false.
struct VBM_OPTIONS {
    bool log_error = true;       // log a final failure (with the notes)
    bool retry_failures = true;  // retry any failure, not only the lock and service codes
    bool log_trace = true;       // append every run to the trace files
};
// A probe whose failure is expected, or a clean-up whose failure does not
// matter: nothing logged, no notes, only the lock and service codes retried.
inline constexpr VBM_OPTIONS VBM_QUIET = {.log_error = false, .retry_failures = false};

// The medium name under which VirtualBox attaches its own Guest Additions disk;
// used when its path cannot be read.
inline constexpr const char* GUEST_ADDITIONS_BY_NAME = "additions";

class VBOX_BASE : public VBOX_JOB {
  public:
    VBOX_BASE();
    // A controller that runs its commands, waits and reads its clock through
    // `runner`, and learns what it needs of the client through `runtime`; both
    // must outlive it.
    explicit VBOX_BASE(VBOX_RUNNER& runner, VBOX_RUNTIME& runtime = process_vbox_runtime());
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    std::string vbox_user_home;
    std::string install_dir;
    std::string guest_additions_iso;
    std::string version_banner;
    std::unique_ptr<FloppyIONS::FloppyIO> floppy_channel;
    std::string vm_log_tail;
    VBOX_LOG_TIME last_guest_log_time;
    std::string machine_name;
    std::string machine_description;
    std::string vm_ref;
    std::string cpu_count;
    std::string disk_image_file;
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double peak_cpu_time;
    bool paused;
    bool network_disabled;
    bool active;
    bool saving;
    bool restoring;
    bool in_error_state;
    bool start_confirmed;
    bool stop_after_registration;
    int32_t remote_desktop_port;
    bool headless;
    int32_t vm_process_id;

    // Implementation state beyond the members above: the last VM state text
    // reported by polling, and the progress of the incremental log copies.
    std::string last_reported_state = "poweroff";
    std::string vm_state;  // the state VirtualBox reported at the last successful poll
    LOG_COPY_STATE vm_log_copy;
    LOG_COPY_STATE service_log_copy;
    VM_LOG_RUN vm_log_run;
    // True once the host is shutting down (a shutdown signal): a creation stops at its
    // next step and nothing further is started. Unset: never.
    std::function<bool()> stop_requested;
    // The last startvm went through, or did not answer within its time limit: a VM
    // process may run for this job.
    bool vm_may_run = false;
    // The last startvm succeeded but its log named no VM process within the wait.
    bool start_without_process_id = false;

    // The operations, in the order of their slots.
    virtual int setup_environment() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int clear_stale_registration() = 0;
    virtual int poll_vm_state(bool log_changes) = 0;
    virtual int start_vm() = 0;
    virtual int stop_vm() = 0;
    virtual int poweroff_vm() = 0;
    virtual int pause_vm() = 0;
    virtual int resume_vm() = 0;
    virtual int take_snapshot(double elapsed_seconds) = 0;
    virtual int delete_stale_snapshots(bool delete_all) = 0;
    virtual int restore_current_snapshot() = 0;
    virtual int prepare_and_start(bool restore_snapshot);
    virtual void shutdown_and_remove();
    virtual void dump_logs(bool include_log_text);
    virtual void print_status_reports() = 0;
    virtual void echo_guest_log();
    virtual int check_registration() = 0;
    virtual bool check_host_info(std::string& message) = 0;
    virtual bool has_settings_file();
    virtual bool check_disk_registration() = 0;
    virtual bool has_extension_pack() = 0;
    virtual bool log_shows_vtx_disabled();
    virtual bool log_shows_vtx_in_use();
    virtual bool log_shows_vtx_missing();
    virtual bool log_shows_power_up_failure();
    virtual bool log_shows_host_out_of_memory();
    virtual bool log_shows_guest_out_of_memory();
    virtual bool version_newer_than(int major, int minor, int release);
    virtual int find_guest_additions(std::string& path) = 0;
    virtual bool get_slot_dir(std::string& directory);
    virtual int find_default_interface(std::string& name) = 0;
    virtual int get_bytes_sent(double& bytes) = 0;
    virtual int get_bytes_received(double& bytes) = 0;
    virtual int find_process_id() = 0;
    virtual int get_exit_status(unsigned long& status) = 0;
    virtual double get_cpu_time() = 0;
    virtual int read_service_log(std::string& text, bool tail_only, unsigned max_bytes);
    virtual int read_vm_log(std::string& text, bool tail_only, unsigned max_bytes);
    virtual int read_trace_log(std::string& text, bool tail_only, unsigned max_bytes);
    // read_vm_log from the slot copy as it is, without bringing it up to date first.
    int read_vm_log_copy(std::string& text, bool tail_only, unsigned max_bytes);
    // Brings the slot copy of the VM log and what is known of the current run's log up
    // to date (read_vm_log does this too).
    void refresh_vm_log();
    // A VM start is about to be made: the VM log there now is an earlier run's.
    void begin_vm_run();
    // The current run's VM log shows the marker, or the last tail read does.
    bool vm_log_shows(VM_LOG_MARKER marker);
    // Markers beyond the specified tests, read the same way: the service gone under
    // the VM process, a saved state VirtualBox cannot load, no kernel driver.
    virtual bool log_shows_service_gone();
    virtual bool log_shows_saved_state_invalid();
    virtual bool log_shows_driver_not_installed();
    virtual int set_network_enabled(bool enabled) = 0;
    virtual int set_cpu_throttle(int percent) = 0;
    virtual int set_network_throttle(int kilobytes) = 0;
    virtual int floppy_receive(std::string& data);
    // The number of bytes the guest gets (fewer than data holds when the
    // floppy's area cut it), or a negative FloppyIO code: the channel's own on
    // a failed write, FLOPPY_ERR_NOT_READY when the job has no channel.
    virtual int floppy_send(const std::string& data);
    virtual int lower_priority() = 0;
    virtual int normal_priority() = 0;
    virtual int start_service();
    virtual int launch_frontend();

    // The VirtualBox version of the banner is the given one or later (false
    // when the banner holds none).
    bool version_at_least(int major, int minor, int release);
    // VirtualBox reports a state the machine rests in (poweroff, saved, aborted,
    // aborted-saved, gurumeditation), or the VM process of a confirmed start is
    // gone: the machine will not come online by itself.
    bool machine_stopped();

    // Runs one VBoxManage command with retries. The command holds the
    // arguments only and is rewritten in place to the full command line;
    // the output receives everything the tool printed.
    int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* description,
                  VBM_OPTIONS options = {});
    // One invocation of a full command line, no retry.
    int vbm_popen_once(const VBOX_COMMAND& command, std::string& output);
    // Appends to "vbox_replay.txt" and "vbox_trace.txt" in the slot directory.
    void trace_command(const std::string& command_line, const std::string& output, int result);
    // Brings the slot copy dst of the log src up to date (logs.cpp).
    int sync_log_copy(const std::string& src, const std::string& dst, LOG_COPY_STATE& state);
    // What runs the commands, waits and reads the clock for this controller.
    VBOX_RUNNER& runner() const { return *runner_; }
    CLOCK& clock() const { return runner_->clock(); }
    // Where the init data, the slot number and the client's status come from.
    VBOX_RUNTIME& runtime() const { return *runtime_; }

  private:
    VBOX_RUNNER* runner_;
    VBOX_RUNTIME* runtime_;
};

// The controller's own code for a problem that is likely to pass.
constexpr int VBOX_TEMPORARY_PROBLEM = -1000;

// The machine UUID in a showhdinfo output: the text between the first
// "(UUID: " and the next ")" (to the end when there is none).
bool vbm_uuid_in(std::string_view output, std::string& uuid);
