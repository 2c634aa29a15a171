// VirtualBox's logs: slot copies of VBox.log and VBoxSVC.log, the guest's own lines
// echoed into the wrapper log, the failure markers, and the dump for a diagnosis.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/files.h"
#include "support/readfile.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace {

constexpr unsigned VM_LOG_TAIL_BYTES = 8192;
constexpr unsigned GUEST_LOG_TAIL_BYTES = 16384;
constexpr size_t COPY_CHUNK = 16384;
// Bytes at the end of what was copied that must still match before new bytes are
// appended; a source truncated and rewritten in place shows up here.
constexpr size_t APPEND_CHECK_BYTES = 512;

class FD {
  public:
    explicit FD(int fd) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t pread_full(int fd, char* buf, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Copies src from offset to its end onto out; the number of bytes copied, or -1.
off_t copy_rest(int src, off_t offset, int out) {
    char buf[COPY_CHUNK];
    off_t total = 0;
    for (;;) {
        ssize_t n = ::pread(src, buf, sizeof buf, offset + total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return total;
        if (!write_all(out, buf, static_cast<size_t>(n))) return -1;
        total += n;
    }
}

// The last bytes before `copied` are the same in both files.
bool tails_match(int src, int dst, off_t copied) {
    size_t len = copied < static_cast<off_t>(APPEND_CHECK_BYTES) ? static_cast<size_t>(copied)
                                                                 : APPEND_CHECK_BYTES;
    if (len == 0) return true;
    char a[APPEND_CHECK_BYTES], b[APPEND_CHECK_BYTES];
    off_t at = copied - static_cast<off_t>(len);
    return pread_full(src, a, len, at) == static_cast<ssize_t>(len) &&
           pread_full(dst, b, len, at) == static_cast<ssize_t>(len) && std::memcmp(a, b, len) == 0;
}

std::string slot_file(VBOX_BASE& vm, const char* name) {
    std::string dir;
    if (!vm.get_slot_dir(dir)) return name;
    return dir + "/" + name;
}

// Fills text from the slot copy as the log readers do; leaves it alone when the copy
// is missing or unreadable.
void read_slot_copy(const std::string& path, std::string& text, bool tail_only,
                    unsigned max_bytes) {
    if (!path_exists(path.c_str())) return;
    std::string content;
    if (read_file_string(path.c_str(), content, tail_only ? max_bytes : 0, tail_only) != 0) return;
    text.swap(content);
    if (tail_only) vbox_output::trim_partial_first_line(text, max_bytes);
}

bool tail_has_any(const std::string& tail, std::initializer_list<const char*> markers) {
    for (const char* m : markers) {
        if (tail.find(m) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int VBOX_BASE::sync_log_copy(const std::string& src, const std::string& dst,
                             LOG_COPY_STATE& state) {
    // O_NONBLOCK so that a FIFO in the source's place cannot hang the poll.
    FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return ERR_FOPEN;
    struct stat ss {};
    if (::fstat(in.get(), &ss) != 0 || !S_ISREG(ss.st_mode)) return ERR_FOPEN;

    // Append only while the source is the same file, has not shrunk, and the copy
    // still holds exactly what was copied from it; anything else is copied whole.
    struct stat ds {};
    bool dst_ok = ::stat(dst.c_str(), &ds) == 0 && S_ISREG(ds.st_mode);
    bool append = state.valid && dst_ok && ss.st_dev == state.dev && ss.st_ino == state.ino &&
                  ss.st_size >= state.copied && ds.st_size == state.copied;

    if (append) {
        FD out(::open(dst.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY));
        if (out.get() >= 0 && tails_match(in.get(), out.get(), state.copied)) {
            off_t n = copy_rest(in.get(), state.copied, out.get());
            if (n < 0) {
                state.valid = false;
                return ERR_FWRITE;
            }
            state.copied += n;
            return 0;
        }
    }

    state.valid = false;
    FD out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (out.get() < 0) return ERR_FOPEN;
    off_t n = copy_rest(in.get(), 0, out.get());
    // Owner and mode follow the source, as for any whole-file copy; failures are harmless.
    if (::fchown(out.get(), ss.st_uid, ss.st_gid) != 0) { /* not permitted: keep ours */
    }
    if (::fchmod(out.get(), ss.st_mode & 07777) != 0) { /* keep the mode we created */
    }
    if (n < 0) return ERR_FWRITE;
    state.valid = true;
    state.dev = ss.st_dev;
    state.ino = ss.st_ino;
    state.copied = n;
    return 0;
}

int VBOX_BASE::read_service_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string copy = slot_file(*this, "VBoxSVC.log");
    // Without a known user home there is no source to copy (the path would be "/VBoxSVC.log").
    if (!vbox_user_home.empty()) {
        std::string src = vbox_user_home + "/VBoxSVC.log";
        if (path_exists(src.c_str())) sync_log_copy(src, copy, service_log_copy);
    }
    read_slot_copy(copy, text, tail_only, max_bytes);
    return 0;
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string copy = slot_file(*this, "VBox.log");
    if (!machine_name.empty()) {
        std::string src = machine_name + "/Logs/VBox.log";
        if (path_exists(src.c_str())) sync_log_copy(src, copy, vm_log_copy);
    }
    read_slot_copy(copy, text, tail_only, max_bytes);
    return 0;
}

int VBOX_BASE::read_trace_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string path = slot_file(*this, "vbox_trace.txt");
    if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
    read_slot_copy(path, text, tail_only, max_bytes);
    return 0;
}

void VBOX_BASE::echo_guest_log() {
    std::string text;
    read_vm_log(text, true, GUEST_LOG_TAIL_BYTES);
    vbox_output::LOG_TIME last{last_guest_log_time.hours, last_guest_log_time.minutes,
                               last_guest_log_time.seconds, last_guest_log_time.fraction};
    for (const std::string& line : vbox_output::new_guest_log_lines(text, last)) {
        wrapper_log("%s", line.c_str());
    }
    last_guest_log_time = VBOX_LOG_TIME{last.hours, last.minutes, last.seconds, last.fraction};
}

void VBOX_BASE::dump_logs(bool include_log_text) {
    std::string service_log, vm_log, trace_log;
    read_service_log(service_log, true, VM_LOG_TAIL_BYTES);
    read_vm_log(vm_log, true, VM_LOG_TAIL_BYTES);
    read_trace_log(trace_log, true, VM_LOG_TAIL_BYTES);
    unsigned long status = 0;
    get_exit_status(status);
    if (include_log_text) {
        std::fprintf(stderr,
                     "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM "
                     "Trace Log:\n\n%s",
                     service_log.c_str(), vm_log.c_str(), trace_log.c_str());
    }
    if (status != 0) {
        std::fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(status),
                     static_cast<unsigned>(status));
    }
    std::fflush(stderr);
}

// The marker tests must see the log as it is now: after a failed start, or once the
// machine has stopped, no poll refreshes the tail any more.
bool VBOX_BASE::log_shows_vtx_disabled() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail,
                        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                         "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                         "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED"});
}

bool VBOX_BASE::log_shows_vtx_in_use() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_vtx_missing() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_power_up_failure() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail,
                        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    return tail_has_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}
