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

namespace FloppyIONS {
class FloppyIO;
}

// One VBoxManage command, kept as an argument list beside the text that
// traces, the replay file and error messages show. Values are added with
// quoted() and always stay one argument, whatever quotes, blanks or line
// ends they hold; only our own literal words are split at blanks.
class VBOX_COMMAND {
  public:
    VBOX_COMMAND() = default;
    explicit VBOX_COMMAND(std::string_view words) { add(words); }

    // Literal text: every blank-separated word becomes one argument, and text
    // that continues a word without a blank extends that argument.
    VBOX_COMMAND& add(std::string_view words);
    // Q(x): x as one argument, shown as a double quote, x, a double quote and
    // one blank.
    VBOX_COMMAND& quoted(std::string_view value);
    // x as one argument, shown between double quotes without a blank after.
    VBOX_COMMAND& quoted_end(std::string_view value);
    // x as one argument, shown as it is followed by one blank (a value such
    // as the processor count that is shown unquoted but must not split).
    VBOX_COMMAND& value(std::string_view value);

    // Puts "VBoxManage -q " in front (done by vbm_popen).
    void add_program_prefix();

    const std::string& text() const { return text_; }
    const std::vector<std::string>& args() const { return args_; }
    bool empty() const { return args_.empty(); }

  private:
    std::string text_;
    std::vector<std::string> args_;
    bool open_word_ = false;  // last argument is a literal word not yet ended by a blank
    bool prefixed_ = false;   // "VBoxManage -q " is in front
};

// Time stamp of a "Guest Log:" line: hours, minutes, seconds, fraction.
struct VBOX_LOG_TIME {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t fraction = 0;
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
};

// How the controller runs VBoxManage, waits and tells the time. The
// controller uses the process runner below unless it is given another one
// (tests give it a scripted runner that checks argument lists and records
// waits without waiting).
class VBOX_RUNNER {
  public:
    // How a child ended: its exit status (128 + signal when killed), or that it
    // overran its time limit and was stopped.
    struct CHILD_END {
        int exit_status = 0;
        bool timed_out = false;
    };
    // The time limits of a call, in seconds: queries and quick changes, and
    // the long operations (see vbm_time_limit).
    static constexpr double QUICK_LIMIT = 120;
    static constexpr double SLOW_LIMIT = 900;

    explicit VBOX_RUNNER(double quick_limit = QUICK_LIMIT, double slow_limit = SLOW_LIMIT)
        : quick_limit_(quick_limit), slow_limit_(slow_limit) {}
    virtual ~VBOX_RUNNER() = default;
    VBOX_RUNNER(const VBOX_RUNNER&) = delete;
    VBOX_RUNNER& operator=(const VBOX_RUNNER&) = delete;

    // Runs the full argument list (program first) with its standard output
    // and error joined into `output`, stopping it when it is not done within
    // `limit` seconds. 0, or an errno value when the process could not be made.
    virtual int run(const std::vector<std::string>& argv, double limit, std::string& output,
                    CHILD_END& end) = 0;
    // Waits between retries and while a machine starts or stops.
    virtual void sleep(double seconds) = 0;
    // Seconds on a clock that is never set or stepped, for deadlines.
    virtual double now() = 0;

    // Seconds the call argv may take.
    double time_limit(const std::vector<std::string>& argv) const;

  private:
    double quick_limit_;
    double slow_limit_;
};

// The real runner: one VBoxManage process per call, looked up on PATH and
// started with posix_spawn, waits and deadlines on the monotonic clock. One
// thread at a time.
class VBOXMANAGE_RUNNER : public VBOX_RUNNER {
  public:
    using VBOX_RUNNER::VBOX_RUNNER;
    int run(const std::vector<std::string>& argv, double limit, std::string& output,
            CHILD_END& end) override;
    void sleep(double seconds) override;
    double now() override;

  private:
    // Starts argv with its output on fd; 0 or an errno value.
    int start(const std::vector<std::string>& argv, int fd, pid_t& pid);
    // The program last found, kept while its name and PATH stay: the search
    // is done here rather than in the child, so that a program that cannot be
    // run is reported however the child is made (valgrind, for one, cannot
    // report the child's failed exec).
    struct FOUND_PROGRAM {
        std::string name;
        std::string path;
        bool with_path = false;  // PATH was set (an empty one is the working directory)
        std::string file;
    } found_;
};

// The medium name under which VirtualBox attaches its own Guest Additions disk;
// used when its path cannot be read.
inline constexpr const char* GUEST_ADDITIONS_BY_NAME = "additions";

class VBOX_BASE : public VBOX_JOB {
  public:
    VBOX_BASE();
    // A controller that runs its commands, waits and reads its clock through
    // `runner`, which must outlive it.
    explicit VBOX_BASE(VBOX_RUNNER& runner);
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
                  bool log_error = true, bool retry_failures = true, bool log_trace = true);
    // One invocation of a full command line, no retry.
    int vbm_popen_once(const VBOX_COMMAND& command, std::string& output);
    // Appends to "vbox_replay.txt" and "vbox_trace.txt" in the slot directory.
    void trace_command(const std::string& command_line, const std::string& output, int result);
    // Brings the slot copy dst of the log src up to date (logs.cpp).
    int sync_log_copy(const std::string& src, const std::string& dst, LOG_COPY_STATE& state);
    // What runs the commands, waits and reads the clock for this controller.
    VBOX_RUNNER& runner() const { return *runner_; }

  private:
    VBOX_RUNNER* runner_;
};

// VirtualBox result codes the runner treats specially.
constexpr int VBOX_E_INVALID_OBJECT_STATE_CODE = static_cast<int>(0x80BB0007u);
constexpr int VBOX_SERVICE_UNREACHABLE_CODE = static_cast<int>(0x80080005u);
constexpr int VBOX_RPC_SERVER_UNAVAILABLE_CODE = static_cast<int>(0x800706BAu);
// The dead-service codes of Linux (XPCOM).
constexpr int NS_ERROR_CALL_FAILED_CODE = static_cast<int>(0x800706BEu);
constexpr int NS_ERROR_ABORT_CODE = static_cast<int>(0x80004004u);
// The controller's own code for a problem that is likely to pass.
constexpr int VBOX_TEMPORARY_PROBLEM = -1000;

// The result code a VBoxManage output names: the code of the first
// "Details: code NAME (0x...)" or "Code NAME (0x...) -" line, else the
// first "(0x...)" anywhere, else 0. The service gone: "Failed to create the
// VirtualBox object!" makes it 0x80080005 (not reachable); NS_ERROR_CALL_FAILED,
// NS_ERROR_ABORT without extended info and "RPC_S_SERVER_UNAVAILABLE" make it
// 0x800706BA (died).
int vbm_result_code(std::string_view output);

// The result of one call from its output and exit status: the code the output
// names; else, for a call that failed without one (nonzero exit status or an
// error line), ERR_INVALID_PARAM for a syntax error, ERR_NOT_FOUND for
// something missing or not running, ERR_EXEC otherwise. "does not have any
// snapshots" is no failure.
int vbm_call_result(std::string_view output, int exit_status);

// Seconds a call may take: `slow` for starting, stopping, snapshots, removal
// and medium deletion, `quick` for everything else.
double vbm_time_limit(const std::vector<std::string>& argv, double quick = VBOX_RUNNER::QUICK_LIMIT,
                      double slow = VBOX_RUNNER::SLOW_LIMIT);

// The machine UUID in a showhdinfo output: the text between the first
// "(UUID: " and the next ")" (to the end when there is none).
bool vbm_uuid_in(std::string_view output, std::string& uuid);

// Environment for a VBoxManage child made from `env` (NAME=value entries):
// LC_MESSAGES=C, no LC_ALL or LANGUAGE, a value of LC_ALL moved to LC_CTYPE.
// The entries point into env, which must stay as it is while they are used;
// the one entry built here lives in lc_ctype. No terminating null.
std::vector<const char*> vbm_child_environment(const char* const* env, std::string& lc_ctype);

// Where the program `name` runs from along `path`, as execvp looks for it:
// the name itself when it holds a '/', else the first regular file along the
// path that we may run (an empty entry is the working directory; no path is
// "/bin:/usr/bin"). 0, ENOENT, or EACCES when only files we may not run (or
// directories we may not search) were found.
int vbm_find_program(const char* name, const char* path, std::string& file);

// Marks every descriptor from `lowest` up close-on-exec, for a C library
// whose spawn cannot close them in the child: close_range where the kernel
// has it (0), else the ones /proc/self/fd lists (1), else all up to the
// descriptor limit (2).
int vbm_close_on_exec_from(int lowest);
