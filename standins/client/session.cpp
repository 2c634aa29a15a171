/*
 * Supervises one job program: prepares its slot directory, shared segment and init data, starts
 * it, polls it until it ends and restarts it after a temporary exit. run() calls setup() once and
 * run_job() for each attempt, whose loop reaps, handles signals and the timeout, and calls tick().
 * Scheduled, typed and single-key commands meet in run_actions(), which changes flags, rewrites
 * init data, signals the job or fills queues that send_pending() empties into the channels;
 * drain_job_channels() reads the other direction. The last checkpoint's times pass from one
 * attempt to the next through write_init().
 */
#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "clock.h"
#include "host_detect.h"
#include "machines.h"
#include "slot.h"

namespace quelk_client {

namespace {

// Shared with the signal handlers, hence volatile sig_atomic_t. The handlers just record the
// signal; the main loop acts on it. interrupt_count is not set back: interrupts_seen_ catches up
// with it instead.
volatile sig_atomic_t interrupt_count = 0;
volatile sig_atomic_t terminate_requested = 0;

void on_interrupt(int) { interrupt_count = interrupt_count + 1; }
void on_terminate(int) { terminate_requested = 1; }

// The flags stay zero, so there is no SA_RESTART: a signal cuts short a poll or usleep and the
// loop sees it without waiting out the interval. With SIGPIPE ignored, writing to a closed pipe
// fails with EPIPE instead of ending the client.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_terminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

const std::string UPLOAD_REQUEST_PREFIX = "quelk_ufr_";
const std::string UPLOAD_STATUS_PREFIX = "quelk_ufs_";
// These negative values go into the status file that answers an upload request; 0 there means that
// the file was copied.
constexpr int ERR_FILE_MISSING = -163;
constexpr int ERR_UPLOAD_PERMANENT = -128;

// The number after `tag` in a status message, if there is one.
bool tag_number(const std::string& text, const char* tag, double& value) {
    // Only the opening tag is looked for, and strtod stops at the first character that is not part
    // of a number: "<fraction_done>0.25</fraction_done>" gives 0.25 without the closing tag being
    // checked.
    auto pos = text.find(tag);
    if (pos == std::string::npos) return false;
    const char* start = text.c_str() + pos + std::strlen(tag);
    char* end = nullptr;
    // strtod reports a range error only through errno, so a value left by an earlier call has to
    // be cleared first or a good number would be rejected.
    errno = 0;
    double v = std::strtod(start, &end);
    // An unmoved end pointer means there was no number at all. On failure `value` is left as it
    // was.
    if (end == start || errno != 0) return false;
    value = v;
    return true;
}

// Gives the text between the first opening tag and the next closing one, or all the rest when the
// closing tag is missing. An absent tag and an empty element both give an empty string, so a
// caller that must tell them apart searches for the tag itself.
std::string tag_text(const std::string& text, const std::string& tag) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    auto start = text.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Each random draw supplies up to eight digits, four bits at a time from the low end, so 32 digits
// take four draws. A length that is not a multiple of eight drops the rest of the last draw.
std::string random_hex(std::size_t digits) {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        unsigned v = rd();
        for (int i = 0; i < 8 && out.size() < digits; ++i, v >>= 4) out += hex[v & 15];
    }
    return out;
}

// Trailing slashes are dropped first, so "/work/job/" gives "job" and not an empty name. The path
// "/" keeps its one slash and gives an empty string.
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A process id that is certain to be gone: a child that has ended and been reaped.
int dead_process_id() {
    // The wait matters: until it is reaped, an ended child is a zombie whose pid still exists for
    // kill(). The child leaves with _exit so that it does not flush the parent's buffered output a
    // second time. If fork fails, INT_MAX stands in as a number that no process is expected to
    // have.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) return INT_MAX;
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// Keys run from 0x10000 to 0x7fffffff, so they are positive and can be neither IPC_PRIVATE (0) nor
// the -1 used for a mapped file. shmget without IPC_CREAT only looks the key up; ENOENT is the one
// answer that means no segment has it, and any other result leads to a new draw.
int unused_shm_key() {
    std::random_device rd;
    for (;;) {
        int key = static_cast<int>(rd() % 0x7fff0000u) + 0x10000;
        if (shmget(key, 0, 0) < 0 && errno == ENOENT) return key;
    }
}

// The name is joined to the slot and outbox paths. A request called "quelk_ufr_.." would leave
// "..", which names the parent directory, and a bare prefix would leave nothing.
bool valid_upload_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Single-key control on a terminal: raw input while the session runs.
class TERMINAL_KEYS {
  public:
    // When stdin is not a terminal, tcgetattr fails and the object stays inactive, so the
    // destructor has nothing to restore.
    TERMINAL_KEYS() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // ISIG is left on, so Ctrl-C still raises SIGINT rather than arriving as a byte. Clearing
        // ICANON delivers keys without waiting for Enter.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With VMIN and VTIME both 0, read() returns at once, with 0 bytes when no key is waiting.
        // That is why the main loop polls before it calls read_input().
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    // Without this the shell would be left with no echo and no line editing after the client ends.
    ~TERMINAL_KEYS() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

// display_ is built from o_, not from the moved-from parameter, so o_ has to be declared before
// display_ in the class: members are initialized in declaration order.
CLIENT_SESSION::CLIENT_SESSION(CLIENT_OPTIONS options)
    : o_(std::move(options)), display_(o_.progress, o_.progress_interval, o_.quiet) {
    session_start_ = monotonic_seconds();
    // These flags match o_.schedule by position. They are all false at this point, so sorting the
    // schedule below cannot put them out of step.
    schedule_done_.assign(o_.schedule.size(), false);
    heartbeat_on_ = o_.heartbeat;
    // Scheduled in time order; equal times keep their command-line order.
    std::vector<std::size_t> order(o_.schedule.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return o_.schedule[a].at < o_.schedule[b].at;
    });
    std::vector<SCHEDULED_ACTIONS> sorted;
    for (auto i : order) sorted.push_back(o_.schedule[i]);
    o_.schedule = std::move(sorted);
}

// run_job() sets job_pid_ back to -1 once the job is reaped, so a positive value here means a
// child that still needs ending. The negative pid reaches the job's process group, and waitpid
// keeps the job from staying behind as a zombie.
CLIENT_SESSION::~CLIENT_SESSION() {
    if (job_pid_ > 0) {
        kill(-job_pid_, SIGKILL);
        kill(job_pid_, SIGKILL);
        waitpid(job_pid_, nullptr, 0);
    }
    delete keys_;
    // The flock on the slot lasts as long as this descriptor is open; closing it lets another
    // client claim the slot.
    if (slot_lock_fd_ >= 0) close(slot_lock_fd_);
}

void CLIENT_SESSION::message(const std::string& text) { display_.message(text); }

// Builds the settings in layers: built-in defaults first, then the command line's values through
// the same set_field(), so the order must stay. client_pid_ and shm_key_ must already hold their
// final values, which is why setup() calls this last.
std::string CLIENT_SESSION::build_init_settings() {
    std::string project_dir = o_.job_dir;
    XML_FIELDS& f = init_.fields;
    f.clear();
    set_field(f, "major_version", "7");
    set_field(f, "minor_version", "5");
    set_field(f, "release", "1");
    set_field(f, "app_version", "1");
    set_field(f, "app_name", base_name(o_.app));
    set_field(f, "userid", "1");
    set_field(f, "teamid", "0");
    set_field(f, "hostid", "1");
    set_field(f, "user_name", "quelk-client");
    set_field(f, "team_name", "");
    set_field(f, "project_dir", project_dir);
    set_field(f, "quelk_dir", absolute_path("."));
    std::string wu = base_name(o_.job_dir);
    set_field(f, "wu_name", wu);
    set_field(f, "result_name", wu + "_0");
    // A fresh key for every session: no account key is built in.
    set_field(f, "authenticator", random_hex(32));
    set_field(f, "slot", std::to_string(o_.slot));
    set_field(f, "client_pid", std::to_string(client_pid_));
    set_field(f, "user_total_credit", "0");
    set_field(f, "user_expavg_credit", "0");
    set_field(f, "host_total_credit", "0");
    set_field(f, "host_expavg_credit", "0");
    set_field(f, "resource_share_fraction", "1");
    set_field(f, "rsc_fpops_est", "1e12");
    set_field(f, "rsc_fpops_bound", "1e16");
    set_field(f, "rsc_memory_bound", "536870912");
    set_field(f, "rsc_disk_bound", "10000000000");
    // One week ahead: 7 * 86400 = 604800 seconds after now. The cast makes it a whole number;
    // to_string of a double would print six decimals.
    set_field(f, "computation_deadline",
              std::to_string(static_cast<long>(epoch_seconds()) + 7 * 86400));
    set_field(f, "vbox_window", "0");
    set_field(f, "checkpoint_period", "300");
    set_field(f, "fraction_done_start", "0");
    set_field(f, "fraction_done_end", "1");
    set_field(f, "gpu_device_num", "-1");
    set_field(f, "gpu_opencl_dev_index", "-1");
    set_field(f, "gpu_usage", "0");
    set_field(f, "ncpus", "1");
    set_field(f, "shm_key", std::to_string(shm_key_));
    set_field(f, "wu_cpu_time", "0");
    set_field(f, "starting_elapsed_time", "0");
    set_field(f, "using_sandbox", "0");
    set_field(f, "vm_extensions_disabled", "0");
    // Comes after all the defaults, so that a value from the command line takes the place of the
    // built-in one.
    for (const auto& field : o_.init.fields)
        set_field(f, field.name, field.value, field.self_closing);
    // The command line's values are where a later run starts from.
    if (auto* e = find_field(f, "starting_elapsed_time"))
        starting_elapsed_ = std::atof(e->value.c_str());
    // atof gives 0 for text that is not a number, so such a value makes the count start from zero.
    if (auto* c = find_field(f, "wu_cpu_time")) wu_cpu_time_ = std::atof(c->value.c_str());

    // Detected values come first and the command line's go over them, as with the fields above;
    // the preferences below follow the same pattern.
    init_.host_info = detect_host_info(o_.slot_dir);
    for (const auto& field : o_.init.host_info)
        set_field(init_.host_info, field.name, field.value, field.self_closing);
    init_.global_prefs.clear();
    set_field(init_.global_prefs, "mod_time", std::to_string(static_cast<long>(epoch_seconds())));
    for (const auto& field : o_.init.global_prefs)
        set_field(init_.global_prefs, field.name, field.value, field.self_closing);
    init_.proxy_info = o_.init.proxy_info;
    if (!o_.prefs_xml_file.empty() &&
        !read_regular_file(o_.prefs_xml_file, init_.global_prefs_xml, 65536))
        return "cannot read " + o_.prefs_xml_file;
    if (!o_.project_prefs_file.empty() &&
        !read_regular_file(o_.project_prefs_file, init_.project_preferences, 1 << 20))
        return "cannot read " + o_.project_prefs_file;
    // The rendered text is thrown away here; only the error is wanted.
    std::string error;
    render_init_data(init_, error);  // bad values are refused before anything starts
    return error;
}

// Called before each start and again after a changed preference or field. An empty string means
// success, which includes the case where no init data is to be written.
std::string CLIENT_SESSION::write_init() {
    if (!o_.write_init_data) return {};
    if (!o_.init_data_file.empty()) {
        // Given whole, also when it is not valid: the job's reader is on trial.
        std::string text;
        if (!read_regular_file(o_.init_data_file, text, 1 << 20))
            return "cannot read " + o_.init_data_file;
        // Owner-only. The settings held in init_ play no part when a whole file was given.
        return write_file_whole(o_.slot_dir + "/init_data.xml", text, 0600);
    }
    // report_outcome() may have moved these two to the last checkpoint since the previous write,
    // so they are refreshed from the session's record each time.
    set_field(init_.fields, "starting_elapsed_time", std::to_string(starting_elapsed_));
    set_field(init_.fields, "wu_cpu_time", std::to_string(wu_cpu_time_));
    return write_init_data_file(o_.slot_dir + "/init_data.xml", init_);
}

// The slot is ours for the session (a lock on its directory keeps a second
// client out at once), and it may be reused for this job.
std::string CLIENT_SESSION::claim_slot() {
    // The job directory is checked before anything is created, so a mistyped path leaves no new
    // slot behind.
    struct stat st {};
    if (stat(o_.job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "job directory " + o_.job_dir + " is not a directory";
    std::string error = make_directories(o_.slot_dir);
    if (!error.empty()) return error;
    // The descriptor stays open for the session because it carries the lock. O_CLOEXEC keeps the
    // job from inheriting it; otherwise a job that outlived the client would go on holding the
    // slot.
    slot_lock_fd_ = open(o_.slot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slot_lock_fd_ < 0) return "cannot open the slot " + o_.slot_dir;
    // LOCK_NB makes a second client fail at once instead of waiting for the first one to end.
    if (flock(slot_lock_fd_, LOCK_EX | LOCK_NB) != 0)
        return "slot " + o_.slot_dir + " is in use by another quelk-client; choose another --slot";
    // Judged only under the lock, so another client cannot change the slot between this check and
    // its use.
    error = slot_reuse_refusal(o_.job_dir, o_.slot_dir, o_.fresh);
    if (!error.empty() || !o_.fresh) return error;
    // Emptied under a machine, the slot would leave it registered with its files gone.
    for (const auto& m : slot_machines(o_.slot_dir)) {
        // The first machine that cannot be removed ends the claim, before prepare_slot() touches
        // the slot.
        error = remove_machine(m);
        if (!error.empty()) return "--fresh: " + error;
        message("--fresh: removed machine " + m.name + " of the old run");
    }
    return {};
}

// The order carries dependencies: paths become absolute before anything uses them, the log opens
// before the claim so that a refusal can be recorded, the slot is claimed before it is changed,
// and the pid and segment key are settled before the init data that names them.
std::string CLIENT_SESSION::setup() {
    o_.job_dir = absolute_path(o_.job_dir);
    o_.slot_dir = absolute_path(o_.slot_dir);
    o_.outbox_dir = absolute_path(o_.outbox_dir);
    // The job runs in the slot, so a program named by a relative path is found from here.
    if (o_.app.find('/') != std::string::npos) o_.app = absolute_path(o_.app);
    std::string error = log_.open(o_.events_file, session_start_);
    if (!error.empty()) return error;
    error = claim_slot();
    if (!error.empty()) return error;
    error = prepare_slot(o_.job_dir, o_.slot_dir, o_.links, o_.fresh);
    if (error.empty()) error = make_directories(o_.outbox_dir);
    if (!error.empty()) return error;

    // The number goes to the job as client_pid in the init data. Here it is a value to report and
    // not a process to signal, so it may be 0 or belong to no process.
    switch (o_.pid_mode) {
        case PID_MODE::self:
            client_pid_ = getpid();
            break;
        case PID_MODE::zero:
            client_pid_ = 0;
            break;
        case PID_MODE::dead:
            client_pid_ = dead_process_id();
            break;
        case PID_MODE::given:
            client_pid_ = o_.pid_value;
            break;
    }

    std::string where;
    // A size below SEGMENT_SIZE is accepted: the segment is then attached but has no channels, and
    // send_pending() drops whatever is queued. With neither mode chosen, `error` is still empty
    // from the steps above.
    if (o_.shm_mode == SHM_MODE::sysv) {
        error = segment_.create_sysv(o_.shm_key, o_.shm_size);
        where = "SysV segment key " + std::to_string(segment_.key());
    } else if (o_.shm_mode == SHM_MODE::mapped_file) {
        error = segment_.create_mapped_file(o_.slot_dir + "/quelk_mmap_file", o_.shm_size);
        where = "mapped file quelk_mmap_file";
    } else {
        where = "no segment";
    }
    // Without a segment the init data still names a key, one that does not exist.
    shm_key_ = o_.shm_mode == SHM_MODE::sysv          ? segment_.key()
               : o_.shm_mode == SHM_MODE::mapped_file ? -1
               : o_.shm_key != 0                      ? o_.shm_key
                                                      : unused_shm_key();
    if (!error.empty()) return "cannot create the shared memory segment: " + error;
    // Needs client_pid_ and shm_key_ from above. It also renders the data once, so a bad value
    // ends the setup before a job exists.
    error = build_init_settings();
    if (!error.empty()) return "init data: " + error;
    log_.add("setup", {{"slot", o_.slot_dir},
                       {"outbox", o_.outbox_dir},
                       {"shm", o_.shm_mode == SHM_MODE::sysv          ? "sysv"
                               : o_.shm_mode == SHM_MODE::mapped_file ? "mmap"
                                                                      : "none"},
                       {"shm_key", std::to_string(shm_key_)},
                       {"shm_size", std::to_string(o_.shm_size)},
                       {"client_pid", std::to_string(client_pid_)}});
    message("slot " + o_.slot_dir + ", " + where + ", client pid " + std::to_string(client_pid_));
    return {};
}

// Returns the exit code of the last attempt, or EXIT_SETUP when the setup failed or the job could
// not be started. A later attempt's code replaces an earlier one's.
int CLIENT_SESSION::run() {
    install_signal_handlers();
    std::string error = setup();
    if (!error.empty()) {
        std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
        log_.add("setup_failed", {{"error", error}});
        // A slot refused for its state may still have the old run's machine.
        if (slot_lock_fd_ >= 0 && slot_lock_holder(o_.slot_dir) == 0) report_left_machines();
        return EXIT_SETUP;
    }
    // An explicit option wins. Otherwise keys are used when stdin is a terminal and is not already
    // taken for typed commands.
    bool want_keys = o_.keys.value_or(isatty(STDIN_FILENO) != 0 && !o_.stdin_commands);
    if (want_keys) {
        keys_ = new TERMINAL_KEYS();
        if (keys_->active())
            message(
                "keys: s suspend, r resume, q quit, a abort, p re-read preferences, "
                "n network on/off, h heartbeats on/off, k kill");
    }
    int code = EXIT_NO_OUTCOME;
    // Runs count from 1, and run N may be followed by another while N <= o_.restarts: with 2
    // restarts, runs 1 and 2 can lead to a next one and run 3 ends the loop, three runs at most.
    for (int run_number = 1;; ++run_number) {
        JOB_OUTCOME outcome;
        if (!run_job(outcome)) {
            code = EXIT_SETUP;
            break;
        }
        report_outcome(outcome, run_number);
        code = outcome_exit_code(outcome);
        // Only a temporary exit leads to a restart, and stop_requested_ (an interrupt, a terminate
        // signal or the timeout) rules it out even then.
        if (outcome.kind != OUTCOME_KIND::temporary_exit || stop_requested_ ||
            run_number > o_.restarts)
            break;
        // The job's own delay is kept between 0 and o_.restart_wait: a delay of 600 with a limit
        // of 10 waits 10 seconds, and a negative delay waits none.
        double wait = std::min(static_cast<double>(std::max(outcome.delay, 0)), o_.restart_wait);
        message("restarting the job in " + std::to_string(static_cast<int>(wait + 0.5)) +
                " s (restart " + std::to_string(run_number) + " of " + std::to_string(o_.restarts) +
                ")");
        log_.add("restart",
                 {{"run", std::to_string(run_number + 1)}, {"wait", std::to_string(wait)}});
        // A signal during the wait ends the session with the code of the temporary exit that came
        // before it.
        if (!wait_before_restart(wait)) break;
    }
    // The terminal is restored before the closing messages. The pointer is then cleared because
    // the destructor deletes it too.
    delete keys_;
    keys_ = nullptr;
    report_left_machines();
    segment_.remove();
    log_.add("segment_removed");
    log_.add("exit", {{"code", std::to_string(code)}});
    message("slot " + o_.slot_dir + " (job log: stderr.txt), collected files in " + o_.outbox_dir);
    return code;
}

// A machine left registered (a quit, a temporary exit, a killed job) is named
// with the way back to it and the way to remove it.
void CLIENT_SESSION::report_left_machines() {
    // setup() has made these paths absolute by now, so the printed command does not depend on the
    // directory it is run from.
    std::string resume = "quelk-client run " + o_.job_dir + " --slot " + o_.slot_dir;
    if (o_.app != "vmtender") resume += " --app " + o_.app;
    for (const auto& m : slot_machines(o_.slot_dir)) {
        log_.add("machine_left", {{"name", m.name}, {"state", m.state}});
        message(describe_left_machine(m, resume));
    }
}

// Sleeps in 50 ms steps so that a signal is noticed soon. Returns false if the restart should be
// given up; interrupt_count is not reset, so an interrupt counted earlier in the session also ends
// the wait.
bool CLIENT_SESSION::wait_before_restart(double seconds) {
    double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until) {
        if (interrupt_count > 0 || terminate_requested) return false;
        usleep(50000);
    }
    return true;
}

// Returns false if the job could not be started, with `outcome` left unfilled; returns true after
// a job has run and ended, however it ended.
bool CLIENT_SESSION::run_job(JOB_OUTCOME& outcome) {
    // Both marker files would otherwise still be there from the previous run when read_outcome()
    // looks at the slot.
    unlink((o_.slot_dir + "/quelk_finish_called").c_str());
    unlink((o_.slot_dir + "/quelk_temporary_exit").c_str());
    // Without init data the job must not find one left from an earlier session.
    if (!o_.write_init_data) unlink((o_.slot_dir + "/init_data.xml").c_str());
    std::string error = write_init();
    if (!error.empty()) {
        std::fprintf(stderr, "quelk-client: cannot write init_data.xml: %s\n", error.c_str());
        log_.add("start_failed", {{"error", error}});
        return false;
    }
    // Messages left by or for the previous job are dropped, so the new one finds empty channels.
    // The network and heartbeat switches, the schedule's progress and the last checkpoint are not
    // reset: they belong to the session.
    segment_.clear();
    control_queue_.clear();
    heartbeat_queue_.clear();
    trickle_in_queue_.clear();
    suspended_ = false;
    progress_ = PROGRESS_STATE{};
    // After a restart this is the elapsed time at the last checkpoint, the same figure that
    // write_init() has just given to the job.
    progress_.elapsed = starting_elapsed_;
    timed_out_ = false;
    quit_asked_ = abort_asked_ = killed_ = false;
    run_mark_ = mark_run_start(o_.slot_dir);

    // Tells a failed start from a good one. Both ends close on exec, so a successful exec gives
    // the parent end of file, while a failure sends the child's errno through the pipe. For a
    // missing program the parent reads ENOENT and can name the reason.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quelk-client: pipe: %s\n", std::strerror(errno));
        return false;
    }
    std::vector<std::string> argv_text{o_.app};
    argv_text.insert(argv_text.end(), o_.app_args.begin(), o_.app_args.end());
    // The pointers refer to the strings in argv_text, which must not be changed from here until
    // the exec.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Own process group: a Ctrl-C on the terminal reaches the client only,
        // which turns it into a quit request.
        setpgid(0, 0);
        // Exec puts caught signals back to their default by itself, but an ignored one stays
        // ignored: without this the job would inherit the client's ignored SIGPIPE.
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
        // The job gets an empty stdin so that it does not take keys or command lines meant for the
        // client.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            // If stdin was closed, open() may itself have returned 0; closing it then would undo
            // the redirection.
            if (null_fd != STDIN_FILENO) close(null_fd);
        }
        int err = 0;
        if (chdir(o_.slot_dir.c_str()) != 0) {
            err = errno;
        } else {
            // A name without a slash is searched for in PATH. execvp returns only on failure.
            execvp(argv[0], argv.data());
            err = errno;
        }
        ssize_t ignored = write(exec_pipe[1], &err, sizeof err);
        (void)ignored;
        // _exit skips the destructors and buffered output that the child shares as copies with the
        // parent. The parent goes by the errno in the pipe, not by this 127.
        _exit(127);
    }
    // The parent's own copy of the write end has to go, or the read below would never see end of
    // file and would hang after a good start.
    close(exec_pipe[1]);
    if (pid < 0) {
        close(exec_pipe[0]);
        std::fprintf(stderr, "quelk-client: fork: %s\n", std::strerror(errno));
        return false;
    }
    int child_errno = 0;
    // Blocks until the exec has either succeeded (0 bytes) or failed (a whole int).
    ssize_t got = read(exec_pipe[0], &child_errno, sizeof child_errno);
    close(exec_pipe[0]);
    if (got == sizeof child_errno) {
        // The child has already reported its failure and is about to exit; this reaps it.
        waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "quelk-client: cannot start %s: %s\n", o_.app.c_str(),
                     std::strerror(child_errno));
        log_.add("start_failed", {{"error", std::strerror(child_errno)}});
        return false;
    }
    // Set only once the start is known to have worked. Until then kill_job() finds no positive pid
    // and does nothing.
    job_pid_ = pid;
    double now = monotonic_seconds();
    // Set at the first start and kept over restarts, because schedule times count from the first
    // start of the session.
    if (first_start_ < 0) first_start_ = now;
    // Starting the clock afresh keeps the pause between two runs out of the elapsed time. With
    // next_heartbeat_ at now, the first tick tries to send a heartbeat straight away.
    last_loop_ = now;
    next_heartbeat_ = now;
    log_.add("start", {{"pid", std::to_string(pid)}, {"app", o_.app}});
    message("started " + o_.app + " (pid " + std::to_string(pid) + ")");

    int wait_status = 0;
    for (;;) {
        // Done first in each pass. An unreaped child keeps its pid, so the signals sent further
        // down cannot reach a new process that was given the same number.
        pid_t r = waitpid(job_pid_, &wait_status, WNOHANG);
        if (r == job_pid_) break;
        // waitpid has no child to report, so waiting on would never end. Status 0 is the encoding
        // of a normal exit with code 0.
        if (r < 0 && errno != EINTR) {
            wait_status = 0;
            break;
        }
        // Interrupts and the timeout come before tick() because they may queue a quit, which can
        // then go out in the same pass.
        handle_interrupts();
        now = monotonic_seconds();
        check_timeout(now);
        tick(now);
        // Wait for input or the next tick.
        bool input = (keys_ != nullptr && keys_->active()) || (o_.stdin_commands && stdin_open_);
        if (input) {
            // The 50 ms limit keeps the ticks coming when nobody types; the sleep in the other
            // branch has the same length.
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) read_input(monotonic_seconds());
        } else {
            usleep(50000);
        }
    }
    // The pid has been reaped and may be reused, so it must not stay where kill_job() or the
    // destructor would signal it.
    job_pid_ = -1;
    // What the job left in its channels before it ended.
    held_ = false;
    // Lifting the hold first lets messages that were held back be read now. One pass is enough, as
    // a slot holds a single message and the job itself has ended.
    drain_job_channels();
    display_.progress(progress_, monotonic_seconds(), true);
    display_.end_bar();
    outcome = read_outcome(o_.slot_dir, wait_status, timed_out_, run_mark_);
    outcome.quit_asked = quit_asked_;
    outcome.abort_asked = abort_asked_;
    outcome.killed = killed_;
    return true;
}

void CLIENT_SESSION::report_outcome(const JOB_OUTCOME& o, int run_number) {
    EVENT_FIELDS fields{{"run", std::to_string(run_number)},
                        {"kind", outcome_name(o.kind)},
                        {"exited", o.exited ? "1" : "0"},
                        {"exit_status", std::to_string(o.exit_status)},
                        {"signal", std::to_string(o.signal)}};
    if (o.kind == OUTCOME_KIND::finished) {
        fields.emplace_back("status", std::to_string(o.finish_status));
        if (o.finish_file_bad) fields.emplace_back("finish_file", "unreadable");
    }
    if (o.kind == OUTCOME_KIND::temporary_exit)
        fields.emplace_back("delay", std::to_string(o.delay));
    fields.emplace_back("message", o.message);
    fields.emplace_back("notice", o.notice ? "1" : "0");
    std::string text = describe_outcome(o);
    fields.emplace_back("text", text);
    log_.add("outcome", fields);
    message(text);
    // The client's record of where the job stands: its last checkpoint.
    if (checkpoint_cpu_ > 0) {
        // The next write_init() passes these on. If the job ends at 500 s elapsed and its last
        // checkpoint was seen at 300 s, the restarted job is told 300; the work since then is not
        // counted.
        wu_cpu_time_ = checkpoint_cpu_;
        starting_elapsed_ = elapsed_at_checkpoint_;
    }
}

// Turns the recorded signals into action. stop_requested_ is set in each case, so run() does not
// start the job again.
void CLIENT_SESSION::handle_interrupts() {
    if (terminate_requested) {
        terminate_requested = 0;
        stop_requested_ = true;
        log_.add("terminate");
        kill_job(SIGKILL);
    }
    // Several interrupts may arrive between two passes. Two quick ones are handled in one go: the
    // first queues a quit, the second kills the job.
    while (interrupts_seen_ < interrupt_count) {
        ++interrupts_seen_;
        stop_requested_ = true;
        if (interrupts_seen_ == 1) {
            log_.add("interrupt", {{"action", "quit"}});
            message("interrupted: asking the job to quit (interrupt again to kill it)");
            control_queue_.push_back("<quit/>");
        } else {
            log_.add("interrupt", {{"action", "kill"}});
            message("interrupted again: killing the job");
            kill_job(SIGKILL);
        }
    }
}

// A timeout first asks the job to quit, so that it leaves its machine saved or
// powered off; only a job that has not ended after the grace period is killed.
void CLIENT_SESSION::check_timeout(double now) {
    // Zero or less means no limit. The time runs from the start of the session, so setup, earlier
    // runs and the waits between them count too. With a timeout of 60 and a grace of 10, the quit
    // is queued at 60 s and the kill follows at 70 s.
    if (o_.timeout <= 0) return;
    if (!timed_out_ && now - session_start_ >= o_.timeout) {
        timed_out_ = true;
        stop_requested_ = true;
        quit_deadline_ = now + o_.grace;
        log_.add("timeout", {{"action", "quit"}});
        message("timeout: asking the job to quit (killing it in " +
                std::to_string(static_cast<int>(o_.grace)) + " s if it has not ended)");
        control_queue_.push_back("<quit/>");
    } else if (timed_out_ && !killed_ && now >= quit_deadline_) {
        log_.add("timeout", {{"action", "kill"}});
        message("timeout: the job did not quit in time; killing it");
        kill_job(SIGKILL);
    }
}

// SIGKILL goes to the whole process group, any other signal to the job alone.
void CLIENT_SESSION::kill_job(int signal) {
    // Never a pid <= 0: that would reach our own group or every process.
    if (job_pid_ <= 0) return;
    // Passed on in the outcome, and it also stops check_timeout() from killing again on every
    // later pass.
    if (signal == SIGKILL) killed_ = true;
    kill(job_pid_, signal);
    if (signal == SIGKILL) kill(-job_pid_, SIGKILL);  // its children too
}

void CLIENT_SESSION::tick(double now) {
    // Time spent suspended is not counted. last_loop_ still moves on below, so the suspended
    // stretch is not added in one piece after a resume.
    if (!suspended_) progress_.elapsed += now - last_loop_;
    last_loop_ = now;
    // Runs before send_pending(), so a message that falls due now can leave in this same pass.
    run_schedule(now);
    send_pending(now);
    drain_job_channels();
    progress_.suspended = suspended_;
    progress_.network_suspended = network_suspended_;
    progress_.held = held_;
    display_.progress(progress_, now);
}

void CLIENT_SESSION::run_schedule(double now) {
    for (std::size_t i = 0; i < o_.schedule.size(); ++i) {
        // With the first start at 100 s on the clock and `at` 5, the entry falls due at 105.
        // Entries that fall due between two runs are carried out at the next run's first tick.
        if (schedule_done_[i] || now - first_start_ < o_.schedule[i].at) continue;
        // Each entry runs once in the session; a restarted job does not get it again.
        schedule_done_[i] = true;
        run_actions(o_.schedule[i].actions, now);
    }
}

// A text that is still waiting is not queued twice: three upload answers in a row need just one
// waiting notice. One already put into the slot has left the queue and does not count.
void CLIENT_SESSION::queue_trickle_in(const std::string& text) {
    if (std::find(trickle_in_queue_.begin(), trickle_in_queue_.end(), text) ==
        trickle_in_queue_.end())
        trickle_in_queue_.push_back(text);
}

// The common end of the schedule, typed lines and keys. Messages are only queued here, while
// switches, signals and init data changes take effect at once.
void CLIENT_SESSION::run_actions(const std::vector<ACTION>& actions, double now) {
    for (const auto& a : actions) {
        switch (a.kind) {
            case ACTION_KIND::control:
                control_queue_.push_back(a.text);
                break;
            case ACTION_KIND::heartbeat_text:
                heartbeat_queue_.push_back(a.text);
                break;
            case ACTION_KIND::network_suspend:
            case ACTION_KIND::network_resume:
                network_suspended_ = a.kind == ACTION_KIND::network_suspend;
                next_heartbeat_ = now;  // tell the job at once
                log_.add(network_suspended_ ? "network_suspend" : "network_resume");
                message(network_suspended_ ? "network suspended" : "network resumed");
                break;
            case ACTION_KIND::heartbeat_off:
            case ACTION_KIND::heartbeat_on:
                heartbeat_on_ = a.kind == ACTION_KIND::heartbeat_on;
                next_heartbeat_ = now;
                log_.add(heartbeat_on_ ? "heartbeat_on" : "heartbeat_off");
                message(heartbeat_on_ ? "heartbeats on" : "heartbeats off");
                break;
            // While held, the job's messages stay in their slots, so a full channel takes nothing
            // new from the job until the release.
            case ACTION_KIND::hold:
            case ACTION_KIND::release:
                held_ = a.kind == ACTION_KIND::hold;
                log_.add(held_ ? "hold" : "release");
                break;
            case ACTION_KIND::trickle_down:
                queue_trickle_in("<have_trickle_down/>");
                break;
            case ACTION_KIND::upload_status:
                queue_trickle_in("<upload_file_status/>");
                break;
            case ACTION_KIND::signal:
                log_.add("signal", {{"number", std::to_string(a.number)}});
                message(std::string("sending ") + strsignal(a.number) + " to the job");
                kill_job(a.number);
                break;
            case ACTION_KIND::set_pref:
            case ACTION_KIND::set_init: {
                XML_FIELDS& list =
                    a.kind == ACTION_KIND::set_pref ? init_.global_prefs : init_.fields;
                // The old list is kept because the change is made before it is tested:
                // write_init() works on init_ itself, and if it fails the list is put back, so
                // that one bad value does not spoil later writes.
                XML_FIELDS before = list;
                set_field(list, a.text, a.value, a.self_closing);
                std::string error = write_init();
                if (!error.empty()) {
                    list = before;
                    message("init data not changed: " + error);
                    log_.add("init_data_refused", {{"name", a.text}, {"error", error}});
                } else {
                    log_.add(a.kind == ACTION_KIND::set_pref ? "set_pref" : "set_init",
                             {{"name", a.text}, {"value", a.value}});
                    message("init data: " + a.text + " = " + a.value);
                }
                break;
            }
        }
    }
}

// Sizes that are zero or negative are left out. The network suspension is repeated in each
// heartbeat made here and has no opposite tag: a resumed network shows as a heartbeat without
// <suspend_network/>.
std::string CLIENT_SESSION::heartbeat_text() const {
    std::string text = "<heartbeat/>\n";
    if (o_.wss > 0) text += "<wss>" + std::to_string(o_.wss) + "</wss>\n";
    if (o_.max_wss > 0) text += "<max_wss>" + std::to_string(o_.max_wss) + "</max_wss>\n";
    if (network_suspended_) text += "<suspend_network/>\n";
    return text;
}

// Sends at most one message per channel in a pass. A message whose slot is still full stays at the
// front of its queue, which keeps the order and retries it on the next pass.
void CLIENT_SESSION::send_pending(double now) {
    if (!segment_.has_channels()) {
        // Nothing can reach a job without a segment.
        control_queue_.clear();
        heartbeat_queue_.clear();
        trickle_in_queue_.clear();
        return;
    }
    if (!control_queue_.empty() &&
        channel_put(segment_.channel(CONTROL_IN), control_queue_.front())) {
        // Refers to the queue's front element, so the pop has to stay the last step. The flags
        // below are set here and not when the message is queued, so they reflect what has actually
        // been put into the channel.
        const std::string& text = control_queue_.front();
        // The job handles suspend before resume, so resume wins in one message.
        if (text.find("<resume/>") != std::string::npos)
            suspended_ = false;
        else if (text.find("<suspend/>") != std::string::npos)
            suspended_ = true;
        if (text.find("<quit/>") != std::string::npos) quit_asked_ = true;
        if (text.find("<abort/>") != std::string::npos) abort_asked_ = true;
        log_.add("control", {{"text", text}});
        message("sent " + text);
        control_queue_.pop_front();
    }
    // Both kinds of heartbeat share this slot. A queued text goes before the regular one, is sent
    // even while heartbeats are off, and does not move the time of the next regular one.
    unsigned char* heartbeat = segment_.channel(HEARTBEAT_IN);
    if (!heartbeat_queue_.empty()) {
        if (channel_put(heartbeat, heartbeat_queue_.front())) {
            log_.add("heartbeat", {{"text", heartbeat_queue_.front()}});
            heartbeat_queue_.pop_front();
        }
    } else if (heartbeat_on_ && now >= next_heartbeat_) {
        std::string text = heartbeat_text();
        if (channel_put(heartbeat, text)) {
            log_.add("heartbeat", {{"text", text}});
            // Moved on only after a successful put: a full slot is tried again on each pass, and
            // the period counts from the actual sending.
            next_heartbeat_ = now + o_.heartbeat_period;
        }
    }
    if (!trickle_in_queue_.empty() &&
        channel_put(segment_.channel(TRICKLE_IN), trickle_in_queue_.front())) {
        log_.add("trickle_in", {{"text", trickle_in_queue_.front()}});
        trickle_in_queue_.pop_front();
    }
}

void CLIENT_SESSION::drain_job_channels() {
    // Leaving the slots untouched while held is what stops the job from sending more.
    if (!segment_.has_channels() || held_) return;
    std::string text;
    if (channel_take(segment_.channel(STATUS_OUT), text)) handle_status(text);
    // The notice leaves its slot only once its files are collected: while it
    // is there the job writes no new trickle_up.xml over the announced one.
    if (channel_peek(segment_.channel(TRICKLE_OUT), text)) {
        handle_trickle_notice(text);
        channel_release(segment_.channel(TRICKLE_OUT));
    }
    if (channel_take(segment_.channel(GRAPHICS_OUT), text)) handle_graphics(text);
}

// Picks out whichever tags are present; one that is missing or unreadable leaves the earlier value
// in place. `v` is reused, which works because each use follows a successful tag_number().
void CLIENT_SESSION::handle_status(const std::string& text) {
    EVENT_FIELDS fields{{"text", text}};
    double v = 0;
    if (tag_number(text, "<current_cpu_time>", v)) {
        progress_.cpu = v;
        fields.emplace_back("cpu", std::to_string(v));
    }
    if (tag_number(text, "<checkpoint_cpu_time>", v)) {
        fields.emplace_back("checkpoint_cpu", std::to_string(v));
        // A changed positive value marks a new checkpoint. The job does not send the elapsed time
        // for it, so the client's own count at this moment is stored as its partner; a repeated
        // report must not move it.
        if (v > 0 && v != checkpoint_cpu_) {
            checkpoint_cpu_ = v;
            elapsed_at_checkpoint_ = progress_.elapsed;
        }
    }
    if (tag_number(text, "<fraction_done>", v)) {
        progress_.fraction = v;
        progress_.have_status = true;
        fields.emplace_back("fraction", std::to_string(v));
    }
    // These are only logged. They pass through a double, so a pid of 42 appears as "42.000000".
    for (const char* tag : {"other_pid", "bytes_sent", "bytes_received"}) {
        std::string open = std::string("<") + tag + ">";
        if (tag_number(text, open.c_str(), v)) fields.emplace_back(tag, std::to_string(v));
    }
    log_.add("status", fields);
}

// One notice may carry both tags, so both are tested. The caller releases the slot only after this
// returns.
void CLIENT_SESSION::handle_trickle_notice(const std::string& text) {
    log_.add("trickle_notice", {{"text", text}});
    if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle_up();
    if (text.find("<have_new_upload_file/>") != std::string::npos) answer_upload_requests();
}

void CLIENT_SESSION::collect_trickle_up() {
    std::string path = o_.slot_dir + "/trickle_up.xml";
    std::string text;
    // A missing file is reported but does not block the channel: the caller still releases the
    // notice.
    if (!read_regular_file(path, text)) {
        log_.add("trickle_up_missing");
        message("trickle-up announced, but trickle_up.xml is missing");
        return;
    }
    // Taken: the job may write the next one once this notice is gone.
    unlink(path.c_str());
    // The count runs on over restarts, so within a session trickle_up_1.xml is followed by
    // trickle_up_2.xml and nothing saved earlier is overwritten.
    ++trickles_collected_;
    std::string saved =
        o_.outbox_dir + "/trickle_up_" + std::to_string(trickles_collected_) + ".xml";
    std::string error = write_file_whole(saved, text);
    std::string variety = tag_text(text, "variety");
    auto body_start = text.find("</variety>");
    // 10 is the length of "</variety>". With "<variety>a</variety>" followed by a newline and
    // "hello", the cut leaves the newline and "hello", and the next line drops the newline.
    // Without the tag the whole text is the body.
    std::string body = body_start == std::string::npos ? text : text.substr(body_start + 10);
    if (!body.empty() && body[0] == '\n') body.erase(0, 1);
    // An empty file name in the event means that the copy could not be saved.
    log_.add("trickle_up",
             {{"variety", variety}, {"text", body}, {"file", error.empty() ? saved : ""}});
    message("trickle-up (" + variety + "): " + first_line(body));
}

void CLIENT_SESSION::answer_upload_requests() {
    DIR* d = opendir(o_.slot_dir.c_str());
    if (d == nullptr) return;
    // The names are collected before any is answered, because answering deletes and creates files
    // in this same directory, and what readdir shows of such changes is not defined.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry.rfind(UPLOAD_REQUEST_PREFIX, 0) == 0)
            names.push_back(entry.substr(UPLOAD_REQUEST_PREFIX.size()));
    }
    closedir(d);
    // readdir gives no particular order; sorting makes the order of answers and log events
    // repeatable.
    std::sort(names.begin(), names.end());
    if (names.empty()) log_.add("upload_missing");
    for (const auto& name : names) answer_upload(name);
    // Queued after the status files have been dealt with, and once for the whole batch.
    if (!names.empty()) queue_trickle_in("<upload_file_status/>");
}

// For "quelk_ufr_out.txt" the slot's out.txt is copied to the outbox, "<status>0</status>" is
// written to quelk_ufs_out.txt and the request is deleted.
void CLIENT_SESSION::answer_upload(const std::string& name) {
    std::string request = o_.slot_dir + "/" + UPLOAD_REQUEST_PREFIX + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link bearing a request's name is refused like a
    // directory would be. A refused request gets no status file.
    if (lstat(request.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !valid_upload_name(name)) {
        unlink(request.c_str());
        log_.add("upload_refused", {{"name", name}});
        return;
    }
    int status = 0;
    std::string detail;
    // A status set for this name is answered without looking at the file or copying it.
    if (auto forced = o_.upload_results.find(name); forced != o_.upload_results.end()) {
        status = forced->second;
        detail = "status set on the command line";
    } else {
        std::string source = o_.slot_dir + "/" + name;
        std::string text;
        // A soft-link file names the real file.
        if (read_regular_file(source, text, 4096)) {
            std::string target = soft_link_target(first_line(text));
            // An empty target means an ordinary file, and `source` stays the file in the slot.
            if (!target.empty()) source = target;
        }
        if (lstat(source.c_str(), &st) != 0) {
            status = ERR_FILE_MISSING;
            detail = "file missing";
        } else {
            std::string error = copy_regular_file(source, o_.outbox_dir + "/" + name);
            status = error.empty() ? 0 : ERR_UPLOAD_PERMANENT;
            detail = error.empty() ? std::to_string(st.st_size) + " bytes" : error;
        }
    }
    // Written before the request is deleted, so the request does not vanish while its answer is
    // still to come.
    std::string status_file = o_.slot_dir + "/" + UPLOAD_STATUS_PREFIX + name;
    std::string error =
        write_file_whole(status_file, "<status>" + std::to_string(status) + "</status>\n");
    unlink(request.c_str());
    log_.add("upload", {{"name", name},
                        {"status", std::to_string(status)},
                        {"detail", detail},
                        {"status_file", error.empty() ? "written" : error}});
    message("upload of " + name + ": status " + std::to_string(status) + " (" + detail + ")");
}

void CLIENT_SESSION::handle_graphics(const std::string& text) {
    log_.add("graphics", {{"text", text}});
    std::string url = tag_text(text, "web_graphics_url");
    std::string addr = tag_text(text, "remote_desktop_addr");
    // The tag is searched for again because tag_text() gives an empty string both for a missing
    // tag and for an empty one; an empty address is still reported.
    if (text.find("<web_graphics_url>") != std::string::npos) {
        log_.add("web_graphics_url", {{"url", url}});
        message("web graphics at " + url);
    }
    if (text.find("<remote_desktop_addr>") != std::string::npos) {
        log_.add("remote_desktop_addr", {{"addr", addr}});
        message("remote desktop at " + addr);
    }
}

// Meant to be called when poll() has reported stdin ready, so 0 bytes are taken as the end of
// input and not as "no key yet".
void CLIENT_SESSION::read_input(double now) {
    char buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // EINTR and EAGAIN are passing conditions and keep the input open. After end of file or
        // another error, typed commands are no longer polled for.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) stdin_open_ = false;
        if (keys_ != nullptr && n == 0) {
            // Restores the terminal and also sends the main loop back to its plain sleep; polling
            // a closed input would return at once each time and spin.
            delete keys_;
            keys_ = nullptr;
        }
        return;
    }
    if (keys_ != nullptr && keys_->active()) {
        // One read may bring several keys, and each is acted on in turn. The toggles look at the
        // current flag, so "nn" suspends the network and then resumes it.
        for (ssize_t i = 0; i < n; ++i) {
            const char* word = nullptr;
            switch (buffer[i]) {
                case 's':
                    word = "suspend";
                    break;
                case 'r':
                    word = "resume";
                    break;
                case 'q':
                    word = "quit";
                    break;
                case 'a':
                    word = "abort";
                    break;
                case 'p':
                    word = "reread";
                    break;
                case 'n':
                    word = network_suspended_ ? "network_resume" : "network_suspend";
                    break;
                case 'h':
                    word = heartbeat_on_ ? "heartbeat_off" : "heartbeat_on";
                    break;
                case 'k':
                    word = "kill";
                    break;
                default:
                    break;
            }
            std::vector<ACTION> actions;
            std::string error;
            // A key becomes the same word that could be typed as a command, so both go through one
            // parser. Other keys leave `word` null and are ignored.
            if (word != nullptr && parse_actions(word, actions, error)) {
                log_.add("key", {{"action", word}});
                run_actions(actions, now);
            }
        }
        return;
    }
    // A read can end in the middle of a line, so the rest waits here for its newline: "sus"
    // followed by "pend" and a newline runs one suspend. A last line without a newline is not run.
    stdin_buffer_.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = stdin_buffer_.find('\n'); nl != std::string::npos;
         nl = stdin_buffer_.find('\n')) {
        std::string line = stdin_buffer_.substr(0, nl);
        stdin_buffer_.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::vector<ACTION> actions;
        std::string error;
        // A line that does not parse is answered with its error and dropped; the lines after it
        // are still handled.
        if (parse_actions(line, actions, error)) {
            log_.add("command", {{"line", line}});
            run_actions(actions, now);
        } else {
            message(error);
        }
    }
}

}  // namespace quelk_client
