#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "session_internal.h"
#include "slot.h"

namespace quelk_client {

namespace {
// How often a running job's progress reaches the slot's record (`status` reads it).
constexpr double RECORD_INTERVAL = 2.0;
}  // namespace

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

bool CLIENT_SESSION::run_job(JOB_OUTCOME& outcome) {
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
    segment_.clear();
    control_queue_.clear();
    heartbeat_queue_.clear();
    trickle_in_queue_.clear();
    suspended_ = false;
    progress_ = PROGRESS_STATE{};
    progress_.elapsed = starting_elapsed_;
    timed_out_ = false;
    quit_asked_ = abort_asked_ = killed_ = false;
    run_mark_ = mark_run_start(o_.slot_dir);
    failed_uploads_.clear();
    job_log_shown_ = run_mark_.stderr_offset;

    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quelk-client: pipe: %s\n", std::strerror(errno));
        return false;
    }
    std::vector<std::string> argv_text{o_.app};
    argv_text.insert(argv_text.end(), o_.app_args.begin(), o_.app_args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Own process group: a Ctrl-C on the terminal reaches the client only,
        // which turns it into a quit request.
        setpgid(0, 0);
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            if (null_fd != STDIN_FILENO) close(null_fd);
        }
        int err = 0;
        if (chdir(o_.slot_dir.c_str()) != 0) {
            err = errno;
        } else {
            execvp(argv[0], argv.data());
            err = errno;
        }
        ssize_t ignored = write(exec_pipe[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(exec_pipe[1]);
    if (pid < 0) {
        close(exec_pipe[0]);
        std::fprintf(stderr, "quelk-client: fork: %s\n", std::strerror(errno));
        return false;
    }
    int child_errno = 0;
    ssize_t got = read(exec_pipe[0], &child_errno, sizeof child_errno);
    close(exec_pipe[0]);
    if (got == sizeof child_errno) {
        waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "quelk-client: cannot start %s: %s\n", o_.app.c_str(),
                     std::strerror(child_errno));
        log_.add("start_failed", {{"error", std::strerror(child_errno)}});
        return false;
    }
    job_pid_ = pid;
    double now = monotonic_seconds();
    if (first_start_ < 0) first_start_ = now;
    last_loop_ = now;
    next_heartbeat_ = now;
    log_.add("start", {{"pid", std::to_string(pid)}, {"app", o_.app}});
    record_.job_pid = pid;
    ++record_.runs;
    record_.state = "running";
    save_record();
    message("started " + o_.app + " (pid " + std::to_string(pid) + ")");

    int wait_status = 0;
    for (;;) {
        pid_t r = waitpid(job_pid_, &wait_status, WNOHANG);
        if (r == job_pid_) break;
        if (r < 0 && errno != EINTR) {
            wait_status = 0;
            break;
        }
        handle_interrupts();
        now = monotonic_seconds();
        check_timeout(now);
        tick(now);
        // Wait for input or the next tick.
        bool input = (keys_ != nullptr && keys_->active()) || (o_.stdin_commands && stdin_open_);
        if (input) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) read_input(monotonic_seconds());
        } else {
            usleep(50000);
        }
    }
    job_pid_ = -1;
    // What the job left in its channels before it ended.
    held_ = false;
    drain_job_channels();
    if (o_.verbose) echo_job_log();
    display_.progress(progress_, monotonic_seconds(), true);
    display_.end_bar();
    outcome = read_outcome(o_.slot_dir, wait_status, timed_out_, run_mark_);
    outcome.quit_asked = quit_asked_;
    outcome.abort_asked = abort_asked_;
    outcome.killed = killed_;
    return true;
}

void CLIENT_SESSION::tick(double now) {
    if (!suspended_) progress_.elapsed += now - last_loop_;
    last_loop_ = now;
    run_schedule(now);
    send_pending(now);
    drain_job_channels();
    progress_.suspended = suspended_;
    progress_.network_suspended = network_suspended_;
    progress_.held = held_;
    if (o_.verbose) echo_job_log();
    display_.progress(progress_, now);
    if (now - record_saved_ >= RECORD_INTERVAL) save_record();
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

// --verbose: the job's own log as it grows, each whole line as a step line.
void CLIENT_SESSION::echo_job_log() {
    int fd = open((o_.slot_dir + "/stderr.txt").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < job_log_shown_) {
        if (st.st_size < job_log_shown_) job_log_shown_ = 0;
        close(fd);
        return;
    }
    std::string text(
        static_cast<std::size_t>(std::min<long long>(st.st_size - job_log_shown_, 1 << 20)), '\0');
    ssize_t n = pread(fd, text.data(), text.size(), job_log_shown_);
    close(fd);
    if (n <= 0) return;
    text.resize(static_cast<std::size_t>(n));
    std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return;
    job_log_shown_ += static_cast<long long>(end + 1);
    for (std::size_t at = 0; at < end;) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        auto mark = line.find("): ");
        if (!line.empty())
            message("job: " + (mark == std::string::npos ? line : line.substr(mark + 3)));
        at = nl + 1;
    }
}

}  // namespace quelk_client
