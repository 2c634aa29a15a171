/*
 * Gives each test a VirtualBox service and home of its own and runs jobs on it with tiny guests
 * assembled on the spot. Setting up checks the tools first, then creates the scenario and, inside
 * its home, the service; cleaning up goes the other way round. A test makes a guest disk, runs the
 * client, and meanwhile or afterwards compares what VBoxManage, /proc and the logs report. Those
 * queries hold no state: each one asks again, so the waiting methods simply repeat them until they
 * match or time runs out.
 */
#include "realvm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace realvm {

namespace {

// Bounds of the fixture's clean-up: a service ends about 5 s after its last client.
constexpr double SERVICE_END_SECONDS = 20;
constexpr double PROCESS_END_SECONDS = 15;

// The full path is needed because run_program uses execv, which does not search PATH. Empty PATH
// entries are skipped, and an empty result means no executable was found.
std::string program_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs a program (no shell) with its output in a file; its exit status.
int run_program(const std::vector<std::string>& argv, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        // Only this descriptor closes on exec: dup2 does not copy the flag, so descriptors 1 and 2
        // stay open for the program.
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // _exit leaves without running the parent's exit handlers or flushing its buffered output
        // a second time. 126 means the output file could not be opened, 127 below that the program
        // could not be started.
        if (out < 0) _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        // execv wants writable char pointers, and args points into these strings, so the copy has
        // to live until the call.
        std::vector<std::string> copy = argv;
        for (std::string& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0) return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives 128 plus its number, so SIGKILL (9) reads as 137 and
    // cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string process_name(int pid) {
    std::string comm = read_text_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

bool process_is_zombie(int pid) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may itself hold spaces or parentheses, so the state is
    // looked for after the last one: "4711 (VBoxHeadless) Z 1" has " Z " there. Without a
    // parenthesis there was nothing to read, and the process counts as gone.
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// Keeps, in order, what follows the first marker in each line that has one; other lines are
// dropped.
std::vector<std::string> lines_after(const std::string& text, const std::string& marker) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find(marker);
        if (p != std::string::npos) out.push_back(line.substr(p + marker.size()));
    }
    return out;
}

std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterized tests have slashes in their names, which would turn into directories in a
    // path.
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

}  // namespace

// An empty result comes with a reason in why; given tells the caller whether the variable was
// unset or empty, or set to something unusable.
std::string given_bin(std::string& why, bool& given) {
    const char* dir = getenv("VMT_REAL_VM");
    given = dir && *dir;
    if (!given) {
        why =
            "no VirtualBox that runs machines given (VMT_REAL_VM names the directory of its "
            "VBoxManage)";
        return "";
    }
    std::string d = dir;
    bool headless = access((d + "/VBoxHeadless").c_str(), X_OK) == 0 ||
                    access((d + "/../VBoxHeadless").c_str(), X_OK) == 0;
    if (d[0] != '/' || access((d + "/VBoxManage").c_str(), X_OK) != 0 || !headless) {
        why = "VMT_REAL_VM=" + d +
              " is no absolute directory holding VBoxManage of a VirtualBox with VBoxHeadless";
        return "";
    }
    return d;
}

std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>32</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

// An unset variable or a missing nasm skips the test, but a wrong directory fails it, so a
// mistyped setting does not go unnoticed. Each early return leaves s and service null.
void REAL_VM::SetUp() {
    std::string why;
    bool given = false;
    bin = given_bin(why, given);
    if (bin.empty() && given) FAIL() << why;
    if (bin.empty()) GTEST_SKIP() << why;
    nasm = program_on_path("nasm");
    if (nasm.empty())
        GTEST_SKIP() << "nasm is not installed (the test guests are assembled with it)";
    s = std::make_unique<SCENARIO>(test_name());
    service = std::make_unique<realvbox::SERVICE_SCOPE>(bin, s->home);
}

// GoogleTest calls this after a skipped or failed SetUp too, so the clean-up has to cope with null
// pointers.
void REAL_VM::TearDown() { end_leftovers(); }

// The order matters: machines are powered off and unregistered while the service still answers,
// then VM processes go, then the service, and last the scenario that holds its home. Both pointers
// end up null, so a second call does nothing.
void REAL_VM::end_leftovers() {
    if (service) {
        for (const std::string& m : machines()) {
            std::string state = vm_info_of(m, "VMState");
            if (state != "poweroff" && state != "saved" && state != "aborted")
                vbox({"controlvm", m, "poweroff"});
            // If unregistering is refused, any saved state is discarded and it is tried once more.
            // Without --delete the machine's files are left on disk.
            if (vbox({"unregistervm", m}).exit_status != 0) {
                vbox({"discardstate", m});
                vbox({"unregistervm", m});
            }
        }
        // Waits for the processes of that name to end; an empty name stands for all VirtualBox
        // processes of this service.
        auto gone = [this](const std::string& name) {
            return SCENARIO::wait_until([&] { return processes(name).empty(); },
                                        PROCESS_END_SECONDS);
        };
        for (const PROCESS& p : processes("VBoxHeadless")) kill(p.pid, SIGKILL);
        gone("VBoxHeadless");
        // The service ends by itself once nothing holds it; one that does not is ended.
        if (!SCENARIO::wait_until([&] { return processes().empty(); }, SERVICE_END_SECONDS)) {
            for (const PROCESS& p : processes()) kill(p.pid, SIGKILL);
            gone("");
        }
        service.reset();
    }
    s.reset();
}

// Assembles the guest to a flat binary, pads it to a disk and stores that as the job's image. A
// failed ASSERT returns from this method only and the test body goes on, which is why run() looks
// for fatal failures first.
void REAL_VM::use_guest(const std::string& guest, const std::string& xml) {
    std::string guests = std::string(VMT_SOURCE_DIR) + "/tests/realvm/guests/";
    std::string boot = s->root + "/" + guest + ".bin", raw = s->root + "/" + guest + ".raw";
    std::string out = s->root + "/nasm.txt";
    ASSERT_EQ(
        run_program({nasm, "-f", "bin", "-I", guests, "-o", boot, guests + guest + ".asm"}, out), 0)
        << read_text_file(out);
    std::string sector = read_text_file(boot);
    ASSERT_EQ(sector.size(), 512u) << guest << " is no boot sector";
    // The 512 bytes become the first sector of a 1 MiB image (1 << 20 bytes, 2048 sectors), the
    // rest zeros.
    sector.resize(1 << 20, '\0');
    write_text_file(raw, sector);
    // A disk made from the raw sector gets a UUID of its own.
    realvbox::ANSWER a = vbox({"convertfromraw", raw, s->job + "/vm_image.vdi", "--format", "VDI"});
    ASSERT_EQ(a.exit_status, 0) << a.out << a.err;
    s->write_job(xml);
}

// Puts the job's disk into the slot ahead of the run with a modification time of 0. It needs the
// image use_guest made, and the time is set after the copy because copying would change it.
void REAL_VM::pin_checkpoint_offset() {
    std::string disk = s->slot + "/vm_image.vdi";
    fs::copy_file(s->job + "/vm_image.vdi", disk, fs::copy_options::overwrite_existing);
    struct utimbuf epoch = {0, 0};
    ASSERT_EQ(utime(disk.c_str(), &epoch), 0);
}

RUN_RESULT REAL_VM::run(const std::vector<std::string>& client_args,
                        const std::function<void(SCENARIO&)>& during) {
    // A guest that could not be made runs no job.
    if (HasFatalFailure()) return {};
    std::vector<std::string> args = {"--timeout", "240"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    return s->run(args, during, service->environment());
}

realvbox::ANSWER REAL_VM::vbox(const std::vector<std::string>& args) const {
    return service->run(args);
}

std::vector<std::string> REAL_VM::machines() const {
    std::vector<std::string> names;
    std::istringstream in(vbox({"list", "vms"}).out);
    std::string line;
    while (std::getline(in, line)) {
        // Lines look like "quelk_a" {uuid}. Searching from the right for the closing quote copes
        // with quotes inside a name; here it is at index 8, so the 7 characters from index 1 are
        // taken.
        size_t close = line.rfind("\" {");
        if (line.size() > 1 && line[0] == '"' && close != std::string::npos)
            names.push_back(line.substr(1, close - 1));
    }
    return names;
}

std::string REAL_VM::machine() const {
    for (const std::string& m : machines())
        if (m.rfind("quelk_", 0) == 0) return m;
    return {};
}

// Returns the first match, with the key bare or in quotes and one pair of quotes taken off the
// value: VMState="running" gives running. The equals sign is part of the match, so
// VMStateChangeTime is not taken for VMState. An unknown key gives an empty string.
std::string REAL_VM::vm_info_of(const std::string& name, const std::string& key) const {
    std::istringstream in(vbox({"showvminfo", name, "--machinereadable"}).out);
    std::string line;
    std::string want = key + "=";
    std::string quoted = "\"" + key + "\"=";
    while (std::getline(in, line)) {
        std::string value;
        if (line.rfind(want, 0) == 0) {
            value = line.substr(want.size());
        } else if (line.rfind(quoted, 0) == 0) {
            value = line.substr(quoted.size());
        } else {
            continue;
        }
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string REAL_VM::vm_info(const std::string& key) const {
    std::string m = machine();
    return m.empty() ? std::string() : vm_info_of(m, key);
}

std::string REAL_VM::vm_state() const { return vm_info("VMState"); }

std::vector<PROCESS> REAL_VM::processes(const std::string& name) const {
    std::vector<PROCESS> out;
    if (!service) return out;
    for (int pid : realvbox::service_processes(service->socket_id)) {
        PROCESS p{pid, process_name(pid)};
        // A zombie has already ended but stays in /proc until its parent collects it; counting it
        // would keep the waits for an empty list from finishing.
        if (process_is_zombie(pid)) continue;
        // Our own tools carry the socket id too; only VirtualBox's processes count.
        if (p.name.rfind("VBox", 0) != 0 || p.name == "VBoxManage") continue;
        if (name.empty() || p.name == name) out.push_back(p);
    }
    return out;
}

std::vector<int> REAL_VM::vm_processes() const {
    std::vector<int> pids;
    for (const PROCESS& p : processes("VBoxHeadless")) pids.push_back(p.pid);
    return pids;
}

bool REAL_VM::wait_for_state(const std::string& state, double timeout_seconds) const {
    return SCENARIO::wait_until([&] { return vm_state() == state; }, timeout_seconds);
}

// Lines must equal the text exactly, and at least the given number of them must be there. Every
// poll counts the whole log again, so waiting for a line to come back takes a higher count, not a
// second call with the same one.
bool REAL_VM::wait_for_guest(const std::string& text, double timeout_seconds, int times) const {
    return SCENARIO::wait_until(
        [&] {
            int n = 0;
            for (const std::string& l : relayed_guest_lines()) n += l == text;
            return n >= times;
        },
        timeout_seconds);
}

bool REAL_VM::wait_for_vm_processes(size_t count, double timeout_seconds) const {
    return SCENARIO::wait_until([&] { return vm_processes().size() == count; }, timeout_seconds);
}

std::vector<std::string> REAL_VM::relayed_guest_lines() const {
    return lines_after(s->log(), "): Guest Log: ");
}

// Takes the text of VirtualBox's own log, as machine_log returns it, while relayed_guest_lines
// reads the scenario's log; the markers differ accordingly.
std::vector<std::string> REAL_VM::guest_lines_of(const std::string& vbox_log) {
    return lines_after(vbox_log, " VMMDev: Guest Log: ");
}

// The highest tick, not the one on the last line, and 0 if the guest has printed none. For guest
// "a", the line "a: tick 7" counts as 7.
int REAL_VM::last_tick(const std::vector<std::string>& lines, const std::string& guest) {
    std::string prefix = guest + ": tick ";
    int last = 0;
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) last = std::max(last, std::atoi(l.c_str() + prefix.size()));
    return last;
}

// The text is written under another name and then renamed within the same directory, so a reader
// of the final name does not find it half written.
void REAL_VM::guest_writes(const std::string& name, const std::string& text) const {
    std::string path = s->slot + "/shared/" + name;
    write_text_file(path + ".part", text);
    fs::rename(path + ".part", path);
}

std::string REAL_VM::machine_folder() const {
    std::error_code ec;
    // The slot holds quelk_ files of the job's own too (its lock, its exit files).
    for (const auto& entry : fs::directory_iterator(s->slot, ec)) {
        std::string name = entry.path().filename().string();
        // Only a directory holding a .vbox settings file of its own name is the machine's. If the
        // slot cannot be read, the error code keeps the iterator from throwing and the result is
        // empty.
        if (name.rfind("quelk_", 0) == 0 && fs::exists(entry.path() / (name + ".vbox")))
            return entry.path().string();
    }
    return {};
}

std::string REAL_VM::machine_log() const {
    std::string folder = machine_folder();
    return folder.empty() ? std::string() : read_text_file(folder + "/Logs/VBox.log");
}

void REAL_VM::expect_removed() const {
    EXPECT_TRUE(machines().empty()) << vbox({"list", "vms"}).out;
    EXPECT_TRUE(wait_for_vm_processes(0)) << "a VM process is left";
    EXPECT_FALSE(fs::exists(s->slot + "/vm_image.vdi")) << "the job's disk is left";
}

// Kept means still registered in the given state with its disk in place, yet with no VM process
// running.
void REAL_VM::expect_kept(const std::string& state) const {
    EXPECT_FALSE(machine().empty()) << "the machine is gone";
    EXPECT_EQ(vm_state(), state);
    EXPECT_TRUE(wait_for_vm_processes(0)) << "a VM process is left";
    EXPECT_TRUE(fs::exists(s->slot + "/vm_image.vdi")) << "the job's disk is gone";
}

// An event without a fraction gives -1, which sets it apart from real progress of 0.
double fraction_of(const EVENT& e) {
    std::string f = e.get("fraction");
    return f.empty() ? -1 : std::stod(f);
}

// The run index picks which run's outcome is checked, 0 being the first. The status is compared as
// text, and the message is printed on a mismatch.
void expect_finished(const RUN_RESULT& r, int status, int run) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "finished") << "message: " << o.get("message");
    EXPECT_EQ(o.get("status"), std::to_string(status)) << "message: " << o.get("message");
}

void expect_temporary(const RUN_RESULT& r, int delay, int run) {
    EVENT o = r.outcome(run);
    EXPECT_EQ(o.get("kind"), "temporary_exit")
        << "status " << o.get("status") << ", message: " << o.get("message");
    EXPECT_EQ(o.get("delay"), std::to_string(delay));
}

}  // namespace realvm
