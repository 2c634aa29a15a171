// The process guest: a "#!" image runs as a host program in its own process group; pause,
// the CPU cap and the power button are signals to that group.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "guest.h"
#include "spawn_program.h"
#include "util.h"

namespace vbsi {

void kill_descendants() {
    std::string self = std::to_string(getpid());
    // Killing a child hands its own children to this process, so one pass is not enough. The
    // passes go on until one finds nothing to kill or reap, or 200 of them have run with 2 ms
    // between them. It also reaps every child, so an exit status that is still wanted must be
    // collected beforehand.
    for (int round = 0; round < 200; ++round) {
        bool any = false;
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            int pid = atoi(e->d_name);
            if (pid <= 0) continue;
            std::string st;
            if (!read_file("/proc/" + std::string(e->d_name) + "/stat", st)) continue;
            // The program name in parentheses may itself hold spaces or ')', so fields are counted
            // from the last ')'. In "12 (a b) S 7 ..." the rest starts at "S", which makes f[0]
            // the state and f[1] the parent, 7.
            size_t p = st.rfind(')');
            if (p == std::string::npos) continue;
            std::vector<std::string> f = split(st.substr(p + 2), ' ');
            if (f.size() > 1 && f[1] == self) {
                kill(pid, SIGKILL);
                any = true;
            }
        }
        if (d) closedir(d);
        while (waitpid(-1, nullptr, WNOHANG) > 0) any = true;
        if (!any) return;
        struct timespec ts {
            0, 2 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

namespace {

// Holds one host program and its output pipe. After start() the owner waits on the descriptors
// from watch() and calls service(), which does the reading, the capping and the reaping; ended()
// only reports what service() found. State and cap are read through h_ each time, so changes made
// by the owner take effect at the next call.
class ProcessGuest : public Guest {
  public:
    explicit ProcessGuest(GuestHost& h) : h_(h) {}

    bool start(std::string& error) override {
        // Success with pid_ still 0, which turns all later signals into no-ops; such a machine
        // never ends on its own.
        if (h_.info.guest.empty()) return true;  // no guest program: the machine idles
        if (!launch()) {
            error =
                "Could not start the guest program '" + h_.info.guest + "' (VERR_FILE_NOT_FOUND)";
            return false;
        }
        return true;
    }

    void watch(std::vector<pollfd>& fds) override {
        if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    }

    int service() override {
        drain(false);
        // CPU cap: the guest runs cap% of each 100 ms period.
        int timeout = 100;
        int64_t now = mono_us();
        if (pid_ > 0 && h_.info.state == "running" && h_.info.cpu_cap < 100) {
            // At a cap of 30, the first call finds duty_next_ at 0, stops the group and sets the
            // next flip 70 ms ahead; that flip continues it for 30 ms.
            if (now >= duty_next_) {
                duty_stopped_ = !duty_stopped_;
                signal(duty_stopped_ ? SIGSTOP : SIGCONT);
                int share = duty_stopped_ ? 100 - h_.info.cpu_cap : h_.info.cpu_cap;
                duty_next_ = now + share * 1000;
            }
            // At least 1 ms, so a flip that is already due does not make the caller spin with a
            // zero wait.
            timeout = static_cast<int>(std::max<int64_t>(1, (duty_next_ - now) / 1000));
        }
        // Collects the guest, and descendants of its that were left to us.
        int st = 0;
        pid_t w;
        while ((w = waitpid(-1, &st, WNOHANG)) > 0) {
            if (w != pid_) continue;
            // Reads what the guest left in the pipe before the end is recorded, so its last words,
            // even without a newline, are delivered first.
            drain(true);
            kill(-pid_, SIGKILL);  // leftovers of its process group
            pid_ = 0;
            ended_ = true;
            // A SIGTERM death after the power button is a normal shutdown and is reported as
            // status 0. The same signal without acpi_ set counts as an abort.
            if (WIFSIGNALED(st) && !(acpi_ && WTERMSIG(st) == SIGTERM)) {
                end_.aborted = true;
                end_.why = "Guest program terminated by signal " + std::to_string(WTERMSIG(st)) +
                           " (" + strsignal(WTERMSIG(st)) + ")";
            } else {
                end_.why = "Guest program exited with status " +
                           std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 0);
            }
        }
        return timeout;
    }

    bool ended(GuestEnd& how) override {
        if (ended_) how = end_;
        return ended_;
    }

    std::string pause() override {
        // duty_stopped_ is left alone: service() flips only in the "running" state, and resume()
        // resets the flag.
        signal(SIGSTOP);
        return "";
    }
    std::string resume() override {
        signal(SIGCONT);
        duty_stopped_ = false;
        return "";
    }
    std::string save() override {
        signal(SIGSTOP);
        return "";
    }
    void set_cap(int cap) override {
        // service() no longer flips at a cap of 100, so a group caught in its stopped share would
        // stay frozen without this.
        if (cap == 100 && duty_stopped_ && h_.info.state == "running") {
            signal(SIGCONT);
            duty_stopped_ = false;
        }
    }
    void acpi() override {
        acpi_ = true;
        // A stopped process acts on SIGTERM only once it is continued, hence the SIGCONT after it.
        signal(SIGTERM);
        signal(SIGCONT);
    }
    void stop() override {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(-pid_, SIGCONT);
            int st = 0;
            // Waits for the guest by its own pid before kill_descendants() runs, since that one
            // reaps whatever it meets.
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
        drain(true);
        // Catches programs that left the guest's process group and so escaped the group kill.
        kill_descendants();
    }
    int pgid() const override { return pgid_; }

  private:
    void signal(int sig) {
        if (pid_ > 0) kill(-pid_, sig);
    }

    // Runs the guest program through the interpreter named on its "#!" line.
    bool launch() {
        const RunInfo& info = h_.info;
        std::string head;
        int fd = open(info.guest.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n < 2) return false;
        head.assign(buf, static_cast<size_t>(n));
        // Drops "#!" and the rest after the first line: in "#!/bin/sh -e" the newline is at 12, so
        // 10 characters from index 2 remain. Without a newline, all that was read is used.
        head = head.substr(
            2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
        head = trim(head);
        std::string interp = head, arg;
        size_t sp = head.find_first_of(" \t");
        if (sp != std::string::npos) {
            interp = head.substr(0, sp);
            // Everything after the interpreter stays one argument, spaces included, as Linux does
            // for "#!" lines. Because the interpreter is started directly, the guest file needs no
            // execute permission.
            arg = trim(head.substr(sp));
        }
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        SPAWN spawn;
        spawn.argv = {interp};
        if (!arg.empty()) spawn.argv.push_back(arg);
        spawn.argv.push_back(info.guest);
        // Both streams share one pipe, so output and errors arrive in the order written.
        spawn.fds = {{1, p[1]}, {2, p[1]}};
        spawn.env = {"VBOX_GUEST_SHARED=" + info.shared,     "VBOX_GUEST_FLOPPY=" + info.floppy,
                     "VBOX_GUEST_RESTORED=" + info.restored, "VBOX_GUEST_NAME=" + info.name,
                     "VBOX_GUEST_UUID=" + h_.uuid,           "VBOX_GUEST_NETSTAT=" + h_.net_file};
        spawn.dir = info.guest_cwd;
        // signal() addresses the negative pid, which works only because the guest leads a group of
        // its own.
        spawn.new_group = true;
        spawn.die_with_parent = true;
        pid_t pid = spawn_program(spawn);
        if (pid < 0) {
            close(p[0]);
            close(p[1]);
            h_.log("Guest: cannot run the guest interpreter " + interp + ": " +
                   strerror(static_cast<int>(-pid)));
            return false;
        }
        // With our copy of the write end open, the pipe would never report its end.
        close(p[1]);
        out_fd_ = p[0];
        // drain() reads until nothing is left; on a blocking pipe that would hang the whole
        // service loop.
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        pid_ = pid;
        pgid_ = pid;
        return true;
    }

    void drain(bool flush) {
        if (out_fd_ >= 0) {
            char buf[4096];
            for (;;) {
                ssize_t n = read(out_fd_, buf, sizeof buf);
                if (n > 0) {
                    partial_.append(buf, static_cast<size_t>(n));
                    continue;
                }
                // Zero means every writer has closed; a negative result usually just means the
                // pipe is empty for now, so the descriptor stays.
                if (n == 0) {
                    close(out_fd_);
                    out_fd_ = -1;
                }
                break;
            }
        }
        size_t nl;
        // After "ab\ncd", "ab" is delivered and "cd" waits in partial_ for its newline or for a
        // flush.
        while ((nl = partial_.find('\n')) != std::string::npos) {
            h_.guest_line(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        if (flush && !partial_.empty()) {
            h_.guest_line(partial_);
            partial_.clear();
        }
    }

    GuestHost& h_;
    pid_t pid_ = 0;
    int pgid_ = 0, out_fd_ = -1;
    std::string partial_;
    bool duty_stopped_ = false, acpi_ = false, ended_ = false;
    int64_t duty_next_ = 0;
    GuestEnd end_;
};

}  // namespace

std::unique_ptr<Guest> make_process_guest(GuestHost& host) {
    // The guest keeps a reference to host, which must outlive it.
    return std::make_unique<ProcessGuest>(host);
}

}  // namespace vbsi
