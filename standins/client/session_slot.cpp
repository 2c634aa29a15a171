// The slot: claimed, prepared, the segment created; machines left in it reported.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "clock.h"
#include "job_check.h"
#include "machines.h"
#include "session.h"
#include "session_internal.h"
#include "slot.h"

namespace quelk_client {

namespace {

// A process id that is certain to be gone: a child that has ended and been reaped.
int dead_process_id() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) return INT_MAX;
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

int unused_shm_key() {
    std::random_device rd;
    for (;;) {
        int key = static_cast<int>(rd() % 0x7fff0000u) + 0x10000;
        if (shmget(key, 0, 0) < 0 && errno == ENOENT) return key;
    }
}

}  // namespace

// The slot is ours for the session (a lock on its directory keeps a second
// client out at once), and it may be reused for this job.
std::string CLIENT_SESSION::claim_slot() {
    struct stat st {};
    if (stat(o_.job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "job directory " + o_.job_dir + " is not a directory";
    std::string error = make_directories(o_.slot_dir);
    if (!error.empty()) return error;
    slot_lock_fd_ = open(o_.slot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slot_lock_fd_ < 0) return "cannot open the slot " + o_.slot_dir;
    if (flock(slot_lock_fd_, LOCK_EX | LOCK_NB) != 0)
        return "slot " + o_.slot_dir + " is in use by another quelk-client; choose another --slot";
    slot_claimed_ = true;
    error = slot_reuse_refusal(o_.job_dir, o_.slot_dir, o_.fresh);
    if (!error.empty() || !o_.fresh) return error;
    // Emptied under a machine, the slot would leave it registered with its files gone.
    for (const auto& m : slot_machines(o_.slot_dir)) {
        error = remove_machine(m);
        if (!error.empty()) return "--fresh: " + error;
        message("--fresh: removed machine " + m.name + " of the old run");
    }
    return {};
}

// A VM job is looked over before it runs, as `check` does: one with errors would only
// fail later, or run to the timeout at 0%.
std::string CLIENT_SESSION::check_first() {
    struct stat st {};
    bool vm_job = stat((o_.job_dir + "/vbox_job.xml").c_str(), &st) == 0 ||
                  o_.app.substr(o_.app.rfind('/') + 1) == "vmtender";
    if (!o_.check || !vm_job) return {};
    int vmimage = 0;
    for (std::size_t i = 0; i + 1 < o_.app_args.size(); ++i)
        if (o_.app_args[i] == "--vmimage") vmimage = std::atoi(o_.app_args[i + 1].c_str());
    int warnings = 0;
    HOST_FACTS host = detect_host_facts();
    host.for_run = true;
    int errors =
        print_findings(o_.job_dir, check_job_dir(o_.job_dir, host, vmimage), stderr, warnings);
    log_.add("check", {{"errors", std::to_string(errors)}, {"warnings", std::to_string(warnings)}});
    if (errors == 0) return {};
    return "the job has " + std::to_string(errors) +
           " error(s), listed above; fix them, or run it anyway with --no-check";
}

std::string CLIENT_SESSION::setup() {
    o_.job_dir = absolute_path(o_.job_dir);
    o_.slot_dir = absolute_path(o_.slot_dir);
    o_.outbox_dir = absolute_path(o_.outbox_dir);
    // The job runs in the slot, so a program named by a relative path is found from here.
    if (o_.app.find('/') != std::string::npos) o_.app = absolute_path(o_.app);
    std::string error = log_.open(o_.events_file, session_start_);
    if (!error.empty()) return error;
    error = check_first();
    if (!error.empty()) return error;
    error = claim_slot();
    if (!error.empty()) return error;
    error = prepare_slot(o_.job_dir, o_.slot_dir, o_.links, o_.fresh);
    if (error.empty()) error = make_directories(o_.outbox_dir);
    if (!error.empty()) return error;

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
    start_record();
    return {};
}

// The slot keeps how its job was started, so `resume` needs nothing but the slot.
void CLIENT_SESSION::start_record() {
    record_ = SLOT_RECORD{};
    char cwd[PATH_MAX];
    record_.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : absolute_path(".");
    record_.args = o_.command_args;
    record_.job_dir = o_.job_dir;
    record_.slot_dir = o_.slot_dir;
    record_.app = o_.app;
    if (const XML_FIELD* f = find_field(init_.fields, "result_name"))
        record_.result_name = f->value;
    record_.slot_number = o_.slot;
    record_.started = static_cast<long long>(epoch_seconds());
    record_.client_pid = getpid();
    record_.state = "set up";
    record_.checkpoint_elapsed = starting_elapsed_;
    record_.checkpoint_cpu = wu_cpu_time_;
    save_record();
}

void CLIENT_SESSION::save_record() {
    if (record_.args.empty()) return;
    record_.have_fraction = progress_.have_status;
    record_.fraction = progress_.fraction;
    record_.elapsed = progress_.elapsed;
    record_.cpu = progress_.cpu;
    record_saved_ = monotonic_seconds();
    std::string error = save_slot_record(o_.slot_dir, record_);
    // Losing the record costs only `resume` and `status`: say so once, run on.
    if (!error.empty() && !record_failed_) {
        record_failed_ = true;
        message("cannot keep the slot's record: " + error);
        log_.add("record_failed", {{"error", error}});
    }
}

// A machine left registered (a quit, a temporary exit, a killed job) is named
// with the way back to it and the way to remove it.
void CLIENT_SESSION::report_left_machines(bool resumable) {
    std::string resume = resumable ? "quelk-client resume " + o_.slot_dir : "";
    for (const auto& m : slot_machines(o_.slot_dir)) {
        log_.add("machine_left", {{"name", m.name}, {"state", m.state}});
        message(describe_left_machine(m, resume));
    }
}

}  // namespace quelk_client
