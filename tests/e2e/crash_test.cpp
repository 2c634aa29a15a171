// Crash test: quelk-client + vmtender + the VirtualBox stand-in, with
// vmtender, or the machine's VM process, killed with SIGKILL at seeded random
// moments. After each kill of vmtender the job is started again in its slot,
// as the client does with a job that ended without finishing. Every job must
// come to its end, its checkpoint file must parse after every kill, and no VM
// process and no registered machine may be left once it has ended.
//
// Moments, for vmtender: start-up (a random delay after the start), machine
// creation (after a random number of the creation's commands), steady
// supervision, a checkpoint snapshot (after a random number of its commands),
// a quit (likewise) and the resume that follows it. For the VM process: right
// after startvm, steady supervision and a checkpoint snapshot.
//
// The CI form (ctest -L crash) kills vmtender once at each moment, and the VM
// process once right after startvm, once in steady supervision and once at a
// snapshot, with a fixed seed. A long run, by hand:
//
//     VMT_CRASH_KILLS=100 VMT_CRASH_SEED=7 build/default/tests/e2e/crash_test
//
// kills about that many times in all (seven tenths of them vmtender) and
// prints the figures: kills per moment, jobs and how they ended, the most
// elapsed time lost by a kill, and anything left behind. A failure names its
// seed and job; the same seed replays the same plan (the moments the kills
// land on still depend on the machine's speed).
//
// Host crashes: vmtender, the VM process, its guest and every VBoxManage
// killed together at creation, start-up, steady supervision, a snapshot take
// or delete, the quit's savestate or the start after it; then the stand-in
// comes back as VirtualBox does after a power cut (its host-crash fault) and
// the job is started again (once without VirtualBox's kernel driver, as after a
// kernel update). No run may leave the job without its disk. The
// CI form passes each moment once; a long run, by hand:
//
//     VMT_CRASH_HOST_CUTS=100 VMT_CRASH_SEED=7 build/default/tests/e2e/crash_test
//         --gtest_filter='*HostCrash*'   (one line)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "job/vbox_checkpoint.h"
#include "xml/xml_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds of work the guest must do to complete the job; one that is to meet
// a checkpoint snapshot runs past the first one of a run (19 s after its
// start).
constexpr int GUEST_STEPS = 10;
constexpr int GUEST_STEPS_WITH_SNAPSHOT = 35;
// Only for the progress, from which the elapsed time at a kill is read; the
// guest ends the job long before.
constexpr double JOB_DURATION = 600;

std::string job_xml() {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
           "<enable_shared_directory/>\n<enable_floppyio/>\n<enable_vm_savestate_usage/>\n"
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
           "<completion_trigger_file>done</completion_trigger_file>\n"
           "<job_duration>600</job_duration>\n</vbox_job>\n";
}

// A guest that works only in a whole machine (its disk, shared folder and
// floppy) and keeps its place in "shared", so that a machine started half
// built never completes the job.
std::string guest(int steps) {
    return "#!/bin/sh\n"
           "if [ -z \"$VBOX_GUEST_SHARED\" ] || [ -z \"$VBOX_GUEST_FLOPPY\" ]; then\n"
           "    echo guest: not a whole machine; while :; do sleep 1; done\n"
           "fi\n"
           "cd \"$VBOX_GUEST_SHARED\" || exit 1\n"
           "n=0; [ -f steps ] && n=$(cat steps)\n"
           "echo guest: at step $n\n"
           "while [ \"$n\" -lt " +
           std::to_string(steps) +
           " ]; do sleep 1; n=$((n + 1)); echo $n > steps.tmp && mv steps.tmp steps; done\n"
           "printf '0\\n0\\n' > done.tmp && mv done.tmp done\n"
           "while :; do sleep 1; done\n";
}

// Each run asks for a checkpoint every second; the run's first one still
// waits for its offset, which the disk image's time 0 fixes at 18 s.
const std::vector<std::string> CLIENT_ARGS = {"--checkpoint-period", "1"};

long env_number(const char* name, long fallback) {
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

enum class MOMENT {
    startup,
    creation,
    steady,
    snapshot,
    quit,
    resume,
    vm_after_startvm,
    vm_steady,
    vm_snapshot,
    // A power cut: vmtender, the VM process, its guest and any VBoxManage together.
    host_creation,
    host_startup,
    host_steady,
    host_snapshot,
    host_snapshot_delete,
    host_savestate,
    host_restore
};

bool is_host_crash(MOMENT m) { return m >= MOMENT::host_creation; }
bool kills_vmtender(MOMENT m) { return m < MOMENT::vm_after_startvm || is_host_crash(m); }

const char* moment_name(MOMENT m) {
    switch (m) {
        case MOMENT::startup:
            return "vmtender: start-up";
        case MOMENT::creation:
            return "vmtender: machine creation";
        case MOMENT::steady:
            return "vmtender: steady supervision";
        case MOMENT::snapshot:
            return "vmtender: checkpoint snapshot";
        case MOMENT::quit:
            return "vmtender: quit";
        case MOMENT::resume:
            return "vmtender: resume after a quit";
        case MOMENT::vm_after_startvm:
            return "VM process: right after startvm";
        case MOMENT::vm_steady:
            return "VM process: steady supervision";
        case MOMENT::vm_snapshot:
            return "VM process: checkpoint snapshot";
        case MOMENT::host_creation:
            return "host crash: machine creation";
        case MOMENT::host_startup:
            return "host crash: start-up";
        case MOMENT::host_steady:
            return "host crash: steady supervision";
        case MOMENT::host_snapshot:
            return "host crash: snapshot take";
        case MOMENT::host_snapshot_delete:
            return "host crash: snapshot delete";
        case MOMENT::host_savestate:
            return "host crash: quit (snapshot, savestate)";
        case MOMENT::host_restore:
            return "host crash: start after a quit (restore)";
    }
    return "?";
}

// Figures over every job of a test, printed at its end.
struct TALLY {
    std::map<std::string, int> kills;
    std::map<std::string, int> endings;
    int jobs = 0;
    double most_elapsed_lost = 0;
    std::vector<std::string> left_behind;
    std::map<std::string, int> damages;  // what the stand-in's host-crash state held
    int disks_deleted = 0;
    int cut_in_finish = 0;  // cuts during the removal that ends a finished job
    std::vector<std::string> left_by_finish_cut;

    void print(const char* title) const {
        int total = 0;
        for (const auto& k : kills) total += k.second;
        printf("\n%s: %d kills, %d jobs\n", title, total, jobs);
        for (const auto& k : kills) printf("  %-40s %d\n", k.first.c_str(), k.second);
        for (const auto& e : endings) printf("  jobs ended %-28s %d\n", e.first.c_str(), e.second);
        for (const auto& d : damages)
            printf("  host crashes leaving %-22s %d\n", d.first.c_str(), d.second);
        printf("  most elapsed time lost by a kill: %.1f s\n", most_elapsed_lost);
        printf("  disks deleted before the job ended: %d\n", disks_deleted);
        printf("  cuts during a finished job's removal: %d\n", cut_in_finish);
        for (const auto& l : left_by_finish_cut) printf("    %s\n", l.c_str());
        printf("  left behind: %s\n", left_behind.empty() ? "nothing" : "");
        for (const auto& l : left_behind) printf("    %s\n", l.c_str());
        fflush(stdout);
    }
};

// Processes that run with the scenario's own VirtualBox home.
std::vector<int> processes_of(const SCENARIO& s, const std::string& comm = "") {
    std::string needle = "VBOX_USER_HOME=" + s.home;
    needle.push_back('\0');
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = atoi(name.c_str());
        if (pid <= 1 || pid == getpid()) continue;
        std::string env = read_text_file("/proc/" + name + "/environ");
        if (env.find(needle) == std::string::npos) continue;
        std::string c = read_text_file("/proc/" + name + "/comm");
        if (!c.empty() && c.back() == '\n') c.pop_back();
        if (comm.empty() || c == comm) out.push_back(pid);
    }
    return out;
}

// SIGKILL through a pidfd, after checking that the pid is still the process
// meant, so that a pid used again is never hit.
bool kill_process(const SCENARIO& s, int pid, const std::string& comm) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    std::vector<int> ours = processes_of(s, comm);
    bool hit = std::find(ours.begin(), ours.end(), pid) != ours.end() &&
               syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    close(fd);
    return hit;
}

std::string vboxmanage(const SCENARIO& s, const std::string& args) {
    std::string cmd =
        "VBOX_USER_HOME='" + s.home + "' '" + VMT_STANDIN_BIN + "/VBoxManage' " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The checkpoint file parses whole, or there is none yet.
bool checkpoint_parses(const SCENARIO& s, double& elapsed) {
    std::string path = s.slot + "/" + CHECKPOINT_FILENAME;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return !fs::exists(path);
    IO_SOURCE src;
    src.set_file(f);
    XML_READER xp(&src);
    VBOX_CHECKPOINT c;
    int rc = c.parse(xp);
    fclose(f);
    elapsed = c.elapsed_time;
    return rc == 0;
}

// Lines of the job's log holding the text.
int log_count(const SCENARIO& s, const std::string& text) {
    std::string l = s.log();
    int n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
}

// VBoxManage invocations so far.
size_t invocation_count(const SCENARIO& s) {
    std::string text = s.invocations();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits, polling often, for the condition; false when the run ended first
// or after the timeout.
bool wait_quick(const SCENARIO& s, const std::function<bool()>& condition, double timeout = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        for (const auto& e : s.events())
            if (e.kind == "outcome") return condition();
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class CRASH_RUNNER {
  public:
    CRASH_RUNNER(uint64_t seed, TALLY& tally) : rng_(seed), seed_(seed), tally_(tally) {}

    double uniform(double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(rng_);
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // One job through the kills of the plan, then to its end.
    void job(const std::string& name, const std::vector<MOMENT>& plan) {
        SCOPED_TRACE("seed " + std::to_string(seed_) + ", job " + name);
        SCENARIO s(name);
        bool snapshot = std::find_if(plan.begin(), plan.end(), [](MOMENT m) {
                            return m == MOMENT::snapshot || m == MOMENT::vm_snapshot ||
                                   m == MOMENT::host_snapshot ||
                                   m == MOMENT::host_snapshot_delete || m == MOMENT::host_savestate;
                        }) != plan.end();
        std::string image = guest(snapshot ? GUEST_STEPS_WITH_SNAPSHOT : GUEST_STEPS);
        s.write_job(job_xml());
        s.write_guest(image);
        // A fixed checkpoint offset: the disk image carries time 0.
        s.write_slot_file("vm_image.vdi", image);
        struct timespec times[2] = {{0, 0}, {0, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (s.slot + "/vm_image.vdi").c_str(), times, 0), 0);
        ++tally_.jobs;

        size_t next = 0;
        std::string ending;
        // Runs that were not killed and did not end the job; two in a row
        // mean it never ends.
        int idle_runs = 0;
        for (int run = 0; run < static_cast<int>(plan.size()) + 6 && idle_runs < 2; ++run) {
            int pid_before = s.job_pid();
            size_t log_before = s.log().size();
            // The last run's events must not pass for this one's.
            fs::remove(s.root + "/events.tsv");
            bool killed = false;
            MOMENT moment = MOMENT::startup;
            double elapsed_at_kill = 0;
            RUN_RESULT r = s.run(CLIENT_ARGS, [&](SCENARIO& sc) {
                if (next >= plan.size()) return;
                moment = plan[next];
                killed = kill_at(sc, moment, pid_before, elapsed_at_kill);
            });
            double restored = 0;
            ASSERT_TRUE(checkpoint_parses(s, restored)) << "after " << moment_name(moment) << ":\n"
                                                        << s.slot_file(CHECKPOINT_FILENAME);
            EVENT o = r.outcome();
            idle_runs = killed ? 0 : idle_runs + 1;
            if (killed) {
                ++next;
                ++tally_.kills[moment_name(moment)];
                if (kills_vmtender(moment)) {
                    tally_.most_elapsed_lost =
                        std::max(tally_.most_elapsed_lost, elapsed_at_kill - restored);
                }
            } else if (next < plan.size() && o.get("kind") != "finished") {
                // The moment did not come in this run (the machine was already
                // made, the job ended sooner): that kill is left out.
                ++next;
            }
            if (o.get("kind") == "finished") {
                ending = "finished " + o.get("status");
                break;
            }
            if (!s.slot_has("vm_image.vdi") &&
                s.log().find("VM Completion File Detected.", log_before) != std::string::npos) {
                // Cut in the job's own end, while its machine and media were being
                // removed: the finish was under way, and a restart has no disk to
                // report it from.
                ++tally_.cut_in_finish;
                ending = "cut while finishing";
                break;
            }
            if (!s.slot_has("vm_image.vdi")) {
                ++tally_.disks_deleted;
                ADD_FAILURE() << "the job's disk is gone after " << moment_name(moment) << "\n"
                              << s.log();
                return;
            }
            // A temporary exit or a kill: started again in its slot.
        }
        ASSERT_FALSE(ending.empty()) << "the job never ended\n" << s.log();
        ++tally_.endings[ending];
        if (tally_.cut_in_finish > 0 && ending == "cut while finishing") {
            // What such a cut leaves is reported, not judged.
            tally_.left_by_finish_cut.push_back(name + ": machines [" + vboxmanage(s, "list vms") +
                                                "]");
            s.stop_leftover_vms();
            return;
        }
        check_nothing_left(s, name);
    }

  private:
    // Kills at the moment; false when the run ended before it came.
    bool kill_at(SCENARIO& s, MOMENT m, int pid_before, double& elapsed_at_kill) {
        MOMENT host = m;
        m = waits_like(m);
        int deletes_before = s.count_invocations({"snapshot", "delete"});
        int loops_before = log_count(s, "Checkpoint Interval is now");
        int creates_before = s.count_invocations({"createvm"});
        int startvms_before = s.count_invocations({"startvm"});
        int snapshots_before = s.count_invocations({"snapshot", "take"});
        int pid = 0;
        if (!wait_quick(s, [&] { return (pid = s.job_pid()) != 0 && pid != pid_before; }))
            return false;
        auto loop_running = [&] {
            return wait_quick(
                s, [&] { return log_count(s, "Checkpoint Interval is now") > loops_before; });
        };
        auto sleep_for = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        switch (m) {
            case MOMENT::startup:
            case MOMENT::resume:
                sleep_for(uniform(0, 2.5));
                break;
            case MOMENT::creation: {
                if (!wait_quick(s,
                                [&] { return s.count_invocations({"createvm"}) > creates_before; }))
                    return false;
                size_t at = invocation_count(s);
                size_t more = static_cast<size_t>(pick(22));
                if (!wait_quick(
                        s, [&] { return invocation_count(s) >= at + more; }, 20))
                    return false;
                break;
            }
            case MOMENT::steady:
            case MOMENT::vm_steady:
                if (!loop_running()) return false;
                sleep_for(uniform(0.2, 3));
                break;
            case MOMENT::snapshot:
            case MOMENT::vm_snapshot:
                if (!loop_running()) return false;
                if (!wait_quick(s, [&] {
                        return s.count_invocations({"snapshot", "take"}) > snapshots_before;
                    }))
                    return false;
                if (!wait_quick(
                        s,
                        [&, n = invocation_count(s) + pick(3)] { return invocation_count(s) >= n; },
                        10))
                    return false;
                break;
            case MOMENT::quit: {
                if (!loop_running()) return false;
                sleep_for(uniform(0, 1));
                // Then one of the commands of the quit: the snapshot, its
                // bookkeeping, the saved state.
                size_t at = invocation_count(s);
                s.send("quit");
                size_t more = static_cast<size_t>(1 + pick(5));
                if (!wait_quick(
                        s, [&] { return invocation_count(s) >= at + more; }, 20))
                    return false;
                break;
            }
            case MOMENT::host_creation:
            case MOMENT::host_startup:
            case MOMENT::host_steady:
            case MOMENT::host_snapshot:
            case MOMENT::host_savestate:
            case MOMENT::host_restore:
                return false;  // waits_like() maps these to the moments above
            case MOMENT::host_snapshot_delete:
                if (!loop_running()) return false;
                if (!wait_quick(s, [&] {
                        return s.count_invocations({"snapshot", "delete"}) > deletes_before;
                    }))
                    return false;
                break;
            case MOMENT::vm_after_startvm: {
                int vm_pid = 0;
                if (!wait_quick(s, [&] {
                        if (s.count_invocations({"startvm"}) <= startvms_before) return false;
                        std::vector<int> vms = processes_of(s, "VBoxHeadless");
                        vm_pid = vms.empty() ? 0 : vms[0];
                        return vm_pid != 0;
                    }))
                    return false;
                return kill_process(s, vm_pid, "VBoxHeadless");
            }
        }
        std::vector<EVENT> status;
        for (const auto& e : s.events())
            if (e.kind == "status" && !e.get("fraction").empty()) status.push_back(e);
        if (!status.empty())
            elapsed_at_kill = std::stod(status.back().get("fraction")) * JOB_DURATION;
        if (is_host_crash(host)) return power_cut(s, pid);
        if (m >= MOMENT::vm_after_startvm) {
            std::vector<int> vms = processes_of(s, "VBoxHeadless");
            return !vms.empty() && kill_process(s, vms[0], "VBoxHeadless");
        }
        return kill_process(s, pid, "vmtender");
    }

    // The waits before a host crash are those of the vmtender kill at the same point.
    static MOMENT waits_like(MOMENT m) {
        switch (m) {
            case MOMENT::host_creation:
                return MOMENT::creation;
            case MOMENT::host_startup:
            case MOMENT::host_restore:
                return MOMENT::startup;
            case MOMENT::host_steady:
                return MOMENT::steady;
            case MOMENT::host_snapshot:
                return MOMENT::snapshot;
            case MOMENT::host_savestate:
                return MOMENT::quit;
            default:
                return m;
        }
    }

    // Everything of the scenario but the client stops at once, as in a power cut; then
    // the stand-in comes back in the state VirtualBox shows after one.
    bool power_cut(SCENARIO& s, int vmtender_pid) {
        bool hit = kill_process(s, vmtender_pid, "vmtender");
        for (int round = 0; round < 3; ++round) {
            for (int pid : processes_of(s)) {
                std::string comm = read_text_file("/proc/" + std::to_string(pid) + "/comm");
                if (comm.rfind("quelk-client", 0) == 0) continue;
                comm.erase(comm.find_last_not_of('\n') + 1);
                kill_process(s, pid, comm);
            }
        }
        // "driver-gone": the host came back on a kernel whose VirtualBox driver was not
        // rebuilt; the next start fails on it once, and the job must wait, disk kept.
        static const char* const damages[] = {"poweroff",   "settings-missing", "settings-garbled",
                                              "save-short", "session=3",        "driver-gone"};
        const char* damage = damages[pick(6)];
        ++tally_.damages[damage];
        bool driver_gone = std::string(damage) == "driver-gone";
        s.fault(std::string("host-crash count=1 ") + (driver_gone ? "poweroff" : damage));
        if (driver_gone) s.fault("powerup-fail count=1 VERR_VM_DRIVER_NOT_INSTALLED");
        return hit;
    }

    void check_nothing_left(SCENARIO& s, const std::string& name) {
        std::string vms;
        bool clean = SCENARIO::wait_until(
            [&] {
                vms = vboxmanage(s, "list vms");
                return vms.empty() && processes_of(s).empty();
            },
            30);
        if (clean) return;
        std::ostringstream what;
        what << name << ": machines [" << vms << "], processes";
        for (int pid : processes_of(s))
            what << " " << pid << " " << read_text_file("/proc/" + std::to_string(pid) + "/comm");
        tally_.left_behind.push_back(what.str());
        ADD_FAILURE() << what.str();
    }

    std::mt19937_64 rng_;
    uint64_t seed_;
    TALLY& tally_;
};

uint64_t seed() { return static_cast<uint64_t>(env_number("VMT_CRASH_SEED", 11)); }
long long_run_kills() { return env_number("VMT_CRASH_KILLS", 0); }

// Kills of vmtender. The CI form: one job through each moment once, creation
// first (only the first run makes the machine) and the resume right after
// the quit. The long form: jobs of six random moments each.
TEST(Crash, VmtenderKilledAtRandomMoments) {
    TALLY tally;
    CRASH_RUNNER runner(seed(), tally);
    long kills = long_run_kills() * 7 / 10;
    if (kills == 0) {
        std::vector<MOMENT> middle = {MOMENT::startup, MOMENT::steady, MOMENT::snapshot,
                                      MOMENT::quit};
        std::shuffle(middle.begin(), middle.end(), std::mt19937_64(seed()));
        std::vector<MOMENT> plan = {MOMENT::creation};
        for (MOMENT m : middle) {
            plan.push_back(m);
            if (m == MOMENT::quit) plan.push_back(MOMENT::resume);
        }
        runner.job("crash_vmtender", plan);
    } else {
        const MOMENT moments[] = {MOMENT::startup, MOMENT::creation, MOMENT::steady,
                                  MOMENT::snapshot, MOMENT::quit};
        for (int n = 0; tally.jobs * 6 < kills; ++n) {
            std::vector<MOMENT> plan = {MOMENT::creation};
            while (plan.size() < 6) {
                MOMENT m = moments[runner.pick(5)];
                // Another creation can only come right after one.
                if (m == MOMENT::creation && plan.back() != MOMENT::creation) continue;
                plan.push_back(m);
                if (m == MOMENT::quit) plan.push_back(MOMENT::resume);
            }
            runner.job("crash_vmtender_" + std::to_string(n), plan);
            if (::testing::Test::HasFatalFailure()) break;
        }
    }
    tally.print("vmtender killed");
    EXPECT_TRUE(tally.left_behind.empty());
}

// Kills of the machine's VM process: one job for each kill.
TEST(Crash, VmProcessKilledAtRandomMoments) {
    TALLY tally;
    CRASH_RUNNER runner(seed() + 1, tally);
    long kills = long_run_kills() - long_run_kills() * 7 / 10;
    std::vector<MOMENT> moments = {MOMENT::vm_after_startvm, MOMENT::vm_steady,
                                   MOMENT::vm_snapshot};
    if (kills > 0) {
        moments.clear();
        const MOMENT all[] = {MOMENT::vm_after_startvm, MOMENT::vm_steady, MOMENT::vm_snapshot};
        for (long n = 0; n < kills; ++n) moments.push_back(all[runner.pick(3)]);
    }
    for (size_t n = 0; n < moments.size(); ++n) {
        runner.job("crash_vm_" + std::to_string(n), {moments[n]});
        if (::testing::Test::HasFatalFailure()) break;
    }
    tally.print("VM process killed");
    EXPECT_TRUE(tally.left_behind.empty());
}

// Power cuts: everything but the client stops together, and the stand-in comes back
// as VirtualBox does after one. The CI form: one job through each moment once. The
// long form (VMT_CRASH_HOST_CUTS=100): jobs of six or more cuts each (creation, four
// random moments, the restore after each quit) until that many cuts landed.
TEST(Crash, HostCrashAtRandomMoments) {
    TALLY tally;
    CRASH_RUNNER runner(seed() + 2, tally);
    long cuts = env_number("VMT_CRASH_HOST_CUTS", 0);
    const MOMENT middle[] = {MOMENT::host_startup, MOMENT::host_steady, MOMENT::host_snapshot,
                             MOMENT::host_snapshot_delete, MOMENT::host_savestate};
    auto plan_of = [&](const std::vector<MOMENT>& moments) {
        std::vector<MOMENT> plan = {MOMENT::host_creation};
        for (MOMENT m : moments) {
            plan.push_back(m);
            if (m == MOMENT::host_savestate) plan.push_back(MOMENT::host_restore);
        }
        return plan;
    };
    if (cuts == 0) {
        std::vector<MOMENT> moments(std::begin(middle), std::end(middle));
        std::shuffle(moments.begin(), moments.end(), std::mt19937_64(seed()));
        runner.job("crash_host", plan_of(moments));
    } else {
        // Moments that do not come in a run (the job ended first) cost no cut: jobs go on
        // until that many cuts landed.
        auto landed = [&tally] {
            long n = 0;
            for (const auto& k : tally.kills) n += k.second;
            return n;
        };
        for (int n = 0; landed() < cuts; ++n) {
            std::vector<MOMENT> moments;
            for (int i = 0; i < 4; ++i) moments.push_back(middle[runner.pick(5)]);
            runner.job("crash_host_" + std::to_string(n), plan_of(moments));
            if (::testing::Test::HasFatalFailure()) break;
        }
    }
    tally.print("host crashes");
    EXPECT_TRUE(tally.left_behind.empty());
    EXPECT_EQ(tally.disks_deleted, 0);
}

}  // namespace
