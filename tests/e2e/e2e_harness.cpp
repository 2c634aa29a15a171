/*
 * Drives a client process against a private temporary directory and lets a test inspect the files
 * it leaves behind. The constructor creates the directory tree, and the setup methods fill it
 * before run() forks the client. While the callback of run() is active, send() writes commands
 * into a pipe that is the client's standard input. The wait and count helpers learn about progress
 * by rereading the log, invocation and event files, so they share no memory with the client. The
 * destructor ends leftover processes before it deletes the tree.
 */
#include "e2e_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, just as an empty one does. The polling
// helpers depend on this, since they may look for a log before it exists.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<EVENT> RUN_RESULT::all(const std::string& kind) const {
    std::vector<EVENT> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

EVENT RUN_RESULT::first(const std::string& kind) const {
    for (const auto& e : events)
        if (e.kind == kind) return e;
    return {};
}

// Runs are counted from zero by their order among the "outcome" events: with two of them,
// outcome(1) is the second and outcome(2) is an empty event.
EVENT RUN_RESULT::outcome(int run) const {
    auto outcomes = all("outcome");
    if (run < static_cast<int>(outcomes.size())) return outcomes[run];
    return {};
}

SCENARIO::SCENARIO(const std::string& name) {
    std::string tmpl = (fs::temp_directory_path() / ("vmt_e2e_" + name + "_XXXXXX")).string();
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    root = buf.data();
    job = root + "/job";
    slot = root + "/slot";
    home = root + "/vbox";
    fs::create_directories(job);
    fs::create_directories(slot);
    fs::create_directories(home);
}

SCENARIO::~SCENARIO() {
    // This comes before the removal, because a process still running could go on writing into the
    // tree.
    stop_leftover_vms();
    if (::testing::Test::HasFailure() || getenv("VMT_E2E_KEEP")) {
        fprintf(stderr, "scenario kept in %s\n", root.c_str());
        return;
    }
    // With the error code overload, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
}

void SCENARIO::use_example(const std::string& name) {
    fs::path src = fs::path(VMT_SOURCE_DIR) / "examples" / name;
    for (const auto& entry : fs::directory_iterator(src)) {
        fs::copy(entry.path(), fs::path(job) / entry.path().filename(),
                 fs::copy_options::overwrite_existing);
    }
}

void SCENARIO::write_job(const std::string& xml) { write_text_file(job + "/vbox_job.xml", xml); }
void SCENARIO::write_guest(const std::string& script) {
    write_text_file(job + "/vm_image.vdi", script);
}
void SCENARIO::write_slot_file(const std::string& name, const std::string& text) {
    write_text_file(slot + "/" + name, text);
}

void SCENARIO::fault(const std::string& rule) {
    // Append mode lets several calls build up a list, one rule per line.
    std::ofstream(home + "/standin-faults.txt", std::ios::app) << rule << "\n";
}

RUN_RESULT SCENARIO::run(const std::vector<std::string>& client_args,
                         const std::function<void(SCENARIO&)>& during,
                         const std::vector<std::string>& environment) {
    std::string events_file = root + "/events.tsv";
    // The client's own timeout only stops a scenario that went wrong; each one
    // ends well within it.
    std::vector<std::string> args = {std::string(VMT_STANDIN_BIN) + "/quelk-client", "run", job,
                                     "--slot", slot, "--events", events_file, "--progress", "none",
                                     "--quiet", "--no-keys", "--stdin-commands", "--timeout", "100",
                                     // Scenarios try vmtender with faulty jobs too.
                                     "--no-check", "--app", std::string(VMT_BIN) + "/vmtender"};
    args.insert(args.end(), client_args.begin(), client_args.end());

    RUN_RESULT result;
    int commands[2];
    // Close-on-exec keeps the client from inheriting the pipe's write end. If it held a copy,
    // closing the parent's end would never give it end of file. The descriptor that dup2 makes for
    // standard input doesn't carry the flag and survives the exec.
    if (pipe2(commands, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit, so it neither runs the test program's exit handlers nor
        // flushes its copied output buffers.
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(commands[0], STDIN_FILENO);
        std::string path = std::string(VMT_STANDIN_BIN) + ":" +
                           (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        for (const auto& kv : environment) putenv(strdup(kv.c_str()));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(commands[0]);
    if (pid < 0) {
        close(commands[1]);
        ADD_FAILURE() << "fork failed";
        return result;
    }
    // From here until it is reset to -1, send() is usable; outside that span its assertion fails.
    command_fd_ = commands[1];
    if (during) {
        during(*this);
        if (::testing::Test::HasFatalFailure()) send("kill");
    }
    // Closing the write end gives the client end of file on its standard input; only then does the
    // parent wait for it to exit.
    close(command_fd_);
    command_fd_ = -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
    result.client_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.events = quelk_client::read_event_file(events_file);
    return result;
}

void SCENARIO::send(const std::string& actions) {
    ASSERT_GE(command_fd_, 0) << "send() outside a run";
    std::string line = actions + "\n";
    // A client that has already ended reads nothing; the write must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(command_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()))
        << actions;
}

bool SCENARIO::wait_until(const std::function<bool()>& condition, double timeout_seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and means a zero timeout still tests once.
    return condition();
}

bool SCENARIO::wait_for_log(const std::string& text, double timeout_seconds, int times) const {
    return wait_until(
        [&] {
            std::string l = log();
            int n = 0;
            // Each search resumes behind the previous match, so overlapping matches aren't counted
            // twice.
            for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + text.size()))
                ++n;
            return n >= times;
        },
        timeout_seconds);
}

bool SCENARIO::wait_for_invocations(const std::vector<std::string>& words, int times,
                                    double timeout_seconds) const {
    return wait_until([&] { return count_invocations(words) >= times; }, timeout_seconds);
}

std::vector<EVENT> SCENARIO::events() const {
    return quelk_client::read_event_file(root + "/events.tsv");
}

std::string SCENARIO::log() const { return read_text_file(slot + "/stderr.txt"); }
std::string SCENARIO::invocations() const {
    return read_text_file(home + "/standin-invocations.log");
}
std::string SCENARIO::slot_file(const std::string& name) const {
    return read_text_file(slot + "/" + name);
}
bool SCENARIO::slot_has(const std::string& name) const {
    std::error_code ec;
    // symlink_status doesn't follow links, so a symbolic link counts as present even when its
    // target is missing.
    return fs::exists(fs::symlink_status(slot + "/" + name, ec));
}

int SCENARIO::count_invocations(const std::vector<std::string>& words) const {
    std::istringstream in(invocations());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        bool all = true;
        // The added quotes make a word match only as a whole quoted argument: "start" doesn't
        // match "startvm". The order of the words doesn't matter.
        for (const auto& w : words) all = all && line.find("\"" + w + "\"") != std::string::npos;
        if (all) ++n;
    }
    return n;
}

int SCENARIO::count_log_lines(const std::string& text) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        size_t p = line.find("): ");
        // The offset 3 skips the "): " that ends the line's prefix, so the text must start the
        // message itself and not merely occur in it.
        if (p != std::string::npos && line.compare(p + 3, text.size(), text) == 0) ++n;
    }
    return n;
}

int SCENARIO::job_pid() const {
    std::istringstream in(log());
    std::string line;
    int pid = 0;
    while (std::getline(in, line)) {
        size_t p = line.find("): vmtender (");
        // Searches backwards from the match for the parenthesis that opens the number. In "x
        // (4711): vmtender (", open + 2 points at 4711, and atoi stops at the closing parenthesis.
        // Later matches overwrite pid, so the last one wins.
        size_t open = line.rfind(" (", p);
        if (p != std::string::npos && open != std::string::npos)
            pid = atoi(line.c_str() + open + 2);
    }
    return pid;
}

std::string SCENARIO::machine_log_path() const {
    for (const auto& entry : fs::directory_iterator(slot)) {
        fs::path log = entry.path() / "Logs" / "VBox.log";
        if (entry.path().filename().string().rfind("quelk_", 0) == 0 && fs::exists(log))
            return log.string();
    }
    return {};
}

void SCENARIO::stop_leftover_vms() {
    // Every process that runs with this scenario's own VirtualBox home was
    // started by it (VM processes and their guests); end those left over.
    std::string needle = "VBOX_USER_HOME=" + home;
    // Entries in environ end with a null byte. Including it in the needle keeps a home path from
    // matching a longer one that merely begins the same way.
    needle.push_back('\0');
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = atoi(name.c_str());
        if (pid <= 1 || pid == getpid()) continue;
        // An environ that can't be read comes back empty and matches nothing, so that process is
        // left alone.
        std::string env = read_text_file("/proc/" + name + "/environ");
        if (env.find(needle) != std::string::npos) kill(pid, SIGKILL);
    }
}
