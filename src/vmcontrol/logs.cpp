// VirtualBox's logs: slot copies of VBox.log and VBoxSVC.log, the guest's own lines
// echoed into the wrapper log, the failure markers, and the dump for a diagnosis.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/readfile.h"
#include "support/wrapper_log.h"
#include "vmcontrol/vbox_output.h"
#include "vmcontrol/vbox_vm.h"

namespace {

constexpr unsigned VM_LOG_TAIL_BYTES = 8192;
constexpr unsigned GUEST_LOG_TAIL_BYTES = 16384;
// The longest tail any reader asks for; kept from the last read of a log copy.
constexpr unsigned LOG_TAIL_CACHE_BYTES = GUEST_LOG_TAIL_BYTES;
constexpr size_t COPY_CHUNK = 16384;
// Bytes at the end of what was copied that must still match before new bytes are
// appended; a source truncated and rewritten in place shows up here.
constexpr size_t APPEND_CHECK_BYTES = 512;
// A slot copy never grows past this; past it the copy becomes the source's last
// LOG_COPY_KEEP bytes (the readers need far less), so a guest that logs without
// end cannot fill the slot.
constexpr off_t LOG_COPY_MAX = 8 << 20;
constexpr off_t LOG_COPY_KEEP = 4 << 20;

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

// The last bytes before `copied` are the same in both files; the copy holds the
// source from `base` on.
bool tails_match(int src, int dst, off_t copied, off_t base) {
    off_t held = copied - base;
    size_t len = held < static_cast<off_t>(APPEND_CHECK_BYTES) ? static_cast<size_t>(held)
                                                               : APPEND_CHECK_BYTES;
    if (len == 0) return true;
    char a[APPEND_CHECK_BYTES], b[APPEND_CHECK_BYTES];
    off_t at = copied - static_cast<off_t>(len);
    return pread_full(src, a, len, at) == static_cast<ssize_t>(len) &&
           pread_full(dst, b, len, at - base) == static_cast<ssize_t>(len) &&
           std::memcmp(a, b, len) == 0;
}

std::string slot_file(VBOX_BASE& vm, const char* name) {
    std::string dir;
    if (!vm.get_slot_dir(dir)) return name;
    return dir + "/" + name;
}

LOG_FILE_SIGNATURE signature_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The copy is current: remember how source and copy look now, so that an unchanged
// pair is not opened again. The source's size is what was copied: bytes it gained
// after the last read make it differ next time.
void remember_files(LOG_COPY_STATE& state, int src, int dst) {
    struct stat ss {
    }, ds{};
    if (::fstat(src, &ss) != 0 || ::fstat(dst, &ds) != 0) {
        state.source = state.copy = LOG_FILE_SIGNATURE{};
        return;
    }
    state.source = signature_of(ss);
    state.source.size = state.copied;
    state.copy = signature_of(ds);
}

// The last `max` bytes of a regular file, NUL bytes kept, and how the file looked.
bool read_raw_tail(const std::string& path, size_t max, std::string& raw,
                   LOG_FILE_SIGNATURE& signature) {
    OWNED_FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t from = st.st_size > static_cast<off_t>(max) ? st.st_size - static_cast<off_t>(max) : 0;
    raw.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = pread_full(fd.get(), raw.data(), raw.size(), from);
    if (n < 0) return false;
    raw.resize(static_cast<size_t>(n));
    signature = signature_of(st);
    return true;
}

// Fills text from the slot copy as the log readers do; leaves it alone when the copy
// is missing or unreadable. Tails of a copy with a known state come from the bytes
// last read while the copy has not changed. `current` is how the copy looks now when
// the caller has just looked; otherwise it is looked at here.
void read_slot_copy(const std::string& path, LOG_COPY_STATE* state, std::string& text,
                    bool tail_only, unsigned max_bytes,
                    const LOG_FILE_SIGNATURE* current = nullptr) {
    bool cached =
        tail_only && state != nullptr && max_bytes != 0 && max_bytes <= LOG_TAIL_CACHE_BYTES;
    if (!(cached && current != nullptr && *current == state->tail_of)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return;
        if (!cached || !S_ISREG(st.st_mode)) {
            std::string content;
            if (read_file_string(path.c_str(), content, tail_only ? max_bytes : 0, tail_only) != 0)
                return;
            text.swap(content);
            if (tail_only) vbox_output::trim_partial_first_line(text, max_bytes);
            return;
        }
        if (!(signature_of(st) == state->tail_of)) {
            state->tail_of = LOG_FILE_SIGNATURE{};
            if (!read_raw_tail(path, LOG_TAIL_CACHE_BYTES, state->tail, state->tail_of)) return;
        }
    }
    std::string_view tail(state->tail);
    if (tail.size() > max_bytes) tail.remove_prefix(tail.size() - max_bytes);
    // As a whole-file read: the text ends at a NUL byte.
    text.assign(tail.substr(0, tail.find('\0')));
    vbox_output::trim_partial_first_line(text, max_bytes);
}

// Guest lines past the mark in the file's bytes [from, to); the mark moves on past them.
// With `latest`, the newest of them (from "Guest Log:", up to keep_bytes in all) are kept
// there, in order.
int count_guest_lines(const std::string& path, off_t from, off_t to,
                      vbox_output::GUEST_LOG_MARK& mark, std::deque<std::string>* latest = nullptr,
                      size_t keep_bytes = 0) {
    OWNED_FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return 0;
    vbox_output::GUEST_LINE_WALK walk(mark);
    int count = 0;
    size_t kept = 0;
    std::string carry;
    char buf[COPY_CHUNK];
    for (off_t at = from; at < to;) {
        size_t want = static_cast<size_t>(std::min<off_t>(to - at, sizeof buf));
        ssize_t n = pread_full(fd.get(), buf, want, at);
        if (n <= 0) break;
        at += n;
        carry.append(buf, static_cast<size_t>(n));
        size_t nl = carry.rfind('\n');
        if (nl == std::string::npos) continue;
        std::string_view lines = std::string_view(carry).substr(0, nl + 1);
        for (size_t start = 0, end = lines.find('\n'); end != std::string_view::npos;
             start = end + 1, end = lines.find('\n', start)) {
            std::string_view line = lines.substr(start, end - start);
            if (!walk.take(line)) continue;
            ++count;
            if (latest == nullptr) continue;
            latest->emplace_back(line.substr(line.find("Guest Log:")));
            kept += latest->back().size() + 1;
            while (kept > keep_bytes && !latest->empty()) {
                kept -= latest->front().size() + 1;
                latest->pop_front();
            }
        }
        carry.erase(0, nl + 1);
    }
    return count;
}

struct MARKER_TEXTS {
    VM_LOG_MARKER marker;
    bool in_guest_lines;  // a guest's own line counts (it is the guest's word)
    std::initializer_list<const char*> texts;
};

const MARKER_TEXTS MARKERS[] = {
    {VM_LOG_MARKER::vtx_disabled,
     false,
     {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
      "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
      "VERR_VMX_MSR_VMX_DISABLED"}},
    {VM_LOG_MARKER::vtx_in_use, false, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}},
    {VM_LOG_MARKER::vtx_missing, false, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}},
    {VM_LOG_MARKER::power_up_failure,
     false,
     {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"}},
    {VM_LOG_MARKER::host_out_of_memory, false, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"}},
    {VM_LOG_MARKER::guest_out_of_memory, true, {"EXIT_OUT_OF_MEMORY"}},
    {VM_LOG_MARKER::driver_not_installed, false, {"VERR_VM_DRIVER_NOT_INSTALLED"}},
    // The VM process of a machine whose service died goes by itself, hundreds of lines
    // of teardown before the log ends.
    {VM_LOG_MARKER::service_gone, false, {"VBoxSVC became unavailable"}},
    // 7.1 names a saved state it cannot load only here ("... is invalid
    // (VERR_SSM_INTEGRITY_FOOTER). Delete the saved state and try again", or "... does
    // not exist."); startvm just says the session closed.
    {VM_LOG_MARKER::saved_state_invalid,
     false,
     {"Delete the saved state", "VM failed to start because the saved state file"}},
};

const MARKER_TEXTS& marker_texts(VM_LOG_MARKER m) {
    for (const MARKER_TEXTS& t : MARKERS) {
        if (t.marker == m) return t;
    }
    return MARKERS[0];
}

bool has_any(std::string_view text, std::initializer_list<const char*> markers) {
    for (const char* m : markers) {
        if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
}

constexpr size_t SCAN_CHUNK = 65536;
// A line longer than this is looked at in pieces; the markers are far shorter.
constexpr size_t LONGEST_LINE = 65536;
constexpr size_t LINE_OVERLAP = 256;
// Bytes before the end of what was read that must still be there before more is read.
constexpr size_t RUN_CHECK_BYTES = 64;

// One line (or a piece of an overlong one) of the current run's log.
void scan_line(VM_LOG_RUN& run, std::string_view line, bool whole) {
    bool guest = line.find("Guest Log:") != std::string_view::npos;
    for (const MARKER_TEXTS& t : MARKERS) {
        if ((guest && !t.in_guest_lines) || run.has(t.marker)) continue;
        if (has_any(line, t.texts)) run.markers |= 1u << static_cast<unsigned>(t.marker);
    }
    int pid = 0;
    if (whole && run.process_id == 0 && vbox_output::parse_process_id(line, pid)) {
        run.process_id = pid;
    }
}

// Reads what the log gained since the last look; only whole lines are judged.
void scan_new_bytes(VM_LOG_RUN& run, int fd, off_t size) {
    char buf[SCAN_CHUNK];
    while (run.scanned < size) {
        size_t want = static_cast<size_t>(std::min<off_t>(size - run.scanned, sizeof buf));
        ssize_t n = pread_full(fd, buf, want, run.scanned);
        if (n <= 0) return;
        run.scanned += n;
        std::string_view data(buf, static_cast<size_t>(n));
        size_t keep = std::min(data.size(), RUN_CHECK_BYTES);
        if (keep < RUN_CHECK_BYTES) {
            run.last_bytes.append(data);
            if (run.last_bytes.size() > RUN_CHECK_BYTES) {
                run.last_bytes.erase(0, run.last_bytes.size() - RUN_CHECK_BYTES);
            }
        } else {
            run.last_bytes.assign(data.substr(data.size() - keep));
        }
        while (!data.empty()) {
            size_t nl = data.find('\n');
            if (nl == std::string_view::npos) {
                run.partial.append(data);
                if (run.partial.size() > LONGEST_LINE) {
                    scan_line(run, run.partial, false);
                    run.partial.erase(0, run.partial.size() - LINE_OVERLAP);
                }
                break;
            }
            if (run.partial.empty()) {
                scan_line(run, data.substr(0, nl), true);
            } else {
                run.partial.append(data.substr(0, nl));
                scan_line(run, run.partial, true);
                run.partial.clear();
            }
            data.remove_prefix(nl + 1);
        }
    }
}

}  // namespace

int VBOX_BASE::sync_log_copy(const std::string& src, const std::string& dst,
                             LOG_COPY_STATE& state) {
    // Only a regular file is opened: a FIFO or device in the source's place could
    // hang the poll or act on the open.
    struct stat ss {};
    if (::stat(src.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode)) return ERR_FOPEN;
    struct stat ds {};
    bool dst_ok = ::stat(dst.c_str(), &ds) == 0 && S_ISREG(ds.st_mode);
    if (state.valid && dst_ok && signature_of(ss) == state.source && signature_of(ds) == state.copy)
        return 0;

    OWNED_FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return ERR_FOPEN;
    if (::fstat(in.get(), &ss) != 0 || !S_ISREG(ss.st_mode)) return ERR_FOPEN;

    // Append only while the source is the same file, has not shrunk, and the copy
    // still holds exactly what was copied from it; anything else is copied whole.
    bool append = state.valid && dst_ok && ss.st_dev == state.dev && ss.st_ino == state.ino &&
                  ss.st_size >= state.copied && ds.st_size == state.copied - state.base &&
                  ss.st_size - state.base <= LOG_COPY_MAX;

    if (append) {
        OWNED_FD out(::open(dst.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY));
        if (out.get() >= 0 && tails_match(in.get(), out.get(), state.copied, state.base)) {
            off_t n = copy_rest(in.get(), state.copied, out.get());
            if (n < 0) {
                state.valid = false;
                return ERR_FWRITE;
            }
            state.copied += n;
            if (n > 0) state.tail_of = LOG_FILE_SIGNATURE{};
            remember_files(state, in.get(), out.get());
            return 0;
        }
    }

    // Whatever was read from the copy before is not what it will hold.
    state.valid = false;
    state.tail_of = LOG_FILE_SIGNATURE{};
    OWNED_FD out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (out.get() < 0) return ERR_FOPEN;
    off_t base = ss.st_size > LOG_COPY_MAX ? ss.st_size - LOG_COPY_KEEP : 0;
    if (base > 0 && !state.cut_logged) {
        state.cut_logged = true;
        wrapper_log("%s has grown past %d MiB; its copy in the slot keeps the last %d MiB.",
                    src.c_str(), static_cast<int>(LOG_COPY_MAX >> 20),
                    static_cast<int>(LOG_COPY_KEEP >> 20));
    }
    off_t n = copy_rest(in.get(), base, out.get());
    // Owner and mode follow the source, as for any whole-file copy; failures are harmless.
    if (::fchown(out.get(), ss.st_uid, ss.st_gid) != 0) { /* not permitted: keep ours */
    }
    if (::fchmod(out.get(), ss.st_mode & 07777) != 0) { /* keep the mode we created */
    }
    if (n < 0) return ERR_FWRITE;
    state.valid = true;
    state.dev = ss.st_dev;
    state.ino = ss.st_ino;
    state.base = base;
    state.copied = base + n;
    remember_files(state, in.get(), out.get());
    return 0;
}

int VBOX_BASE::read_service_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string copy = slot_file(*this, "VBoxSVC.log");
    // Without a known user home there is no source to copy (the path would be "/VBoxSVC.log").
    if (!vbox_user_home.empty()) {
        sync_log_copy(vbox_user_home + "/VBoxSVC.log", copy, service_log_copy);
    }
    read_slot_copy(copy, &service_log_copy, text, tail_only, max_bytes);
    return 0;
}

// The VM log of the machine folder is followed from its first byte: a new file (another
// inode, or one that shrank) is a new VM run; the file that was there before the last
// start is not followed at all.
static void follow_vm_run_log(const std::string& src, VM_LOG_RUN& run) {
    OWNED_FD fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (run.before_known && st.st_dev == run.before_dev && st.st_ino == run.before_ino) return;
    bool same =
        run.found && st.st_dev == run.dev && st.st_ino == run.ino && st.st_size >= run.scanned;
    if (same && st.st_size > run.scanned && !run.last_bytes.empty()) {
        // Appended to, not rewritten: what was read last is still in its place.
        std::string now(run.last_bytes.size(), '\0');
        off_t at = run.scanned - static_cast<off_t>(run.last_bytes.size());
        same =
            pread_full(fd.get(), now.data(), now.size(), at) == static_cast<ssize_t>(now.size()) &&
            now == run.last_bytes;
    }
    if (!same) {
        run.found = true;
        run.dev = st.st_dev;
        run.ino = st.st_ino;
        run.scanned = 0;
        run.process_id = 0;
        run.markers = 0;
        run.partial.clear();
        run.last_bytes.clear();
    }
    scan_new_bytes(run, fd.get(), st.st_size);
}

void VBOX_BASE::refresh_vm_log() {
    if (machine_name.empty()) return;
    std::string src = machine_name + "/Logs/VBox.log";
    sync_log_copy(src, slot_file(*this, "VBox.log"), vm_log_copy);
    follow_vm_run_log(src, vm_log_run);
}

void VBOX_BASE::begin_vm_run() {
    vm_log_run = VM_LOG_RUN{};
    struct stat st {};
    if (machine_name.empty() || ::stat((machine_name + "/Logs/VBox.log").c_str(), &st) != 0) {
        return;
    }
    vm_log_run.before_known = true;
    vm_log_run.before_dev = st.st_dev;
    vm_log_run.before_ino = st.st_ino;
}

bool VBOX_BASE::vm_log_shows(VM_LOG_MARKER marker) {
    return vm_log_run.has(marker) || has_any(vm_log_tail, marker_texts(marker).texts);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string copy = slot_file(*this, "VBox.log");
    // A sync that succeeded has just seen the copy as it is.
    bool synced = false;
    if (!machine_name.empty()) {
        std::string src = machine_name + "/Logs/VBox.log";
        synced = sync_log_copy(src, copy, vm_log_copy) == 0 && vm_log_copy.valid;
        follow_vm_run_log(src, vm_log_run);
    }
    read_slot_copy(copy, &vm_log_copy, text, tail_only, max_bytes,
                   synced ? &vm_log_copy.copy : nullptr);
    return 0;
}

int VBOX_BASE::read_vm_log_copy(std::string& text, bool tail_only, unsigned max_bytes) {
    read_slot_copy(slot_file(*this, "VBox.log"), &vm_log_copy, text, tail_only, max_bytes);
    return 0;
}

int VBOX_BASE::read_trace_log(std::string& text, bool tail_only, unsigned max_bytes) {
    std::string path = slot_file(*this, "vbox_trace.txt");
    if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
    read_slot_copy(path, nullptr, text, tail_only, max_bytes);
    return 0;
}

void VBOX_BASE::echo_guest_log() {
    std::string text;
    read_vm_log(text, true, GUEST_LOG_TAIL_BYTES);
    // An unchanged copy holds no line newer than the last one echoed from it.
    bool known = vm_log_copy.valid && vm_log_copy.tail_of == vm_log_copy.copy;
    if (known && vm_log_copy.echoed_from == vm_log_copy.copy &&
        vm_log_copy.echoed_up_to == last_guest_log_time) {
        return;
    }
    // A log last written before we began belongs to a VM process an earlier run of ours
    // watched, and its lines are in our log already. Each start of the VM process begins
    // a new VBox.log with time stamps from that start, so a new file starts from zero.
    bool seen_before = !vm_log_copy.echo_started && vm_log_copy.valid &&
                       vm_log_copy.source.mtime_ns < vm_log_copy.echo_since_ns;
    bool new_file =
        vm_log_copy.echo_started && vm_log_copy.valid &&
        (vm_log_copy.dev != vm_log_copy.echo_dev || vm_log_copy.ino != vm_log_copy.echo_ino);
    vm_log_copy.echo_started = true;
    if (vm_log_copy.valid) {
        vm_log_copy.echo_dev = vm_log_copy.dev;
        vm_log_copy.echo_ino = vm_log_copy.ino;
    }
    if (new_file) {
        last_guest_log_time = VBOX_LOG_TIME{};
        vm_log_copy.echoed_end = 0;
    }
    const vbox_output::GUEST_LOG_MARK before{
        {last_guest_log_time.hours, last_guest_log_time.minutes, last_guest_log_time.seconds,
         last_guest_log_time.fraction},
        last_guest_log_time.lines_at_time};
    vbox_output::GUEST_LOG_MARK mark = before;
    std::vector<std::string> lines = vbox_output::new_guest_log_lines(text, mark);
    // Only the tail is relayed: say how many guest lines before it were passed over. The
    // tail is the copy's end as just synced, so what is past the mark from the end of the
    // last tail on and not relayed now is what the relay passed over.
    off_t copy_end = vm_log_copy.copied;
    off_t tail_start = copy_end - static_cast<off_t>(text.size());
    off_t gap_start = std::max(vm_log_copy.echoed_end, vm_log_copy.base);
    if (!seen_before && vm_log_copy.valid && gap_start < tail_start) {
        // With no new guest line in the tail (VirtualBox's own lines came after the
        // guest's: a guru meditation's dump, a teardown), the newest of the passed-over
        // ones follow in its place.
        vbox_output::GUEST_LOG_MARK past = before;
        std::deque<std::string> latest;
        int skipped = count_guest_lines(slot_file(*this, "VBox.log"), gap_start - vm_log_copy.base,
                                        copy_end - vm_log_copy.base, past,
                                        lines.empty() ? &latest : nullptr, GUEST_LOG_TAIL_BYTES) -
                      static_cast<int>(lines.size());
        if (lines.empty() && !latest.empty()) {
            lines.assign(latest.begin(), latest.end());
            skipped -= static_cast<int>(lines.size());
            mark = past;
        }
        if (skipped > 0)
            wrapper_log("Skipped %d guest log lines to keep up with the guest; the latest follow.",
                        skipped);
    }
    if (vm_log_copy.valid) vm_log_copy.echoed_end = std::max(gap_start, tail_start);
    if (!seen_before) {
        for (const std::string& line : lines) wrapper_log("%s", line.c_str());
    }
    last_guest_log_time = VBOX_LOG_TIME{mark.time.hours, mark.time.minutes, mark.time.seconds,
                                        mark.time.fraction, mark.at_time};
    vm_log_copy.echoed_from = known ? vm_log_copy.copy : LOG_FILE_SIGNATURE{};
    vm_log_copy.echoed_up_to = last_guest_log_time;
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

// The marker tests look at the current run's log as last read, and at the tail the last
// poll of an active machine read; where no such poll came before (a failed start, a
// stopped machine) the caller refreshes them.
bool VBOX_BASE::log_shows_vtx_disabled() { return vm_log_shows(VM_LOG_MARKER::vtx_disabled); }

bool VBOX_BASE::log_shows_vtx_in_use() { return vm_log_shows(VM_LOG_MARKER::vtx_in_use); }

bool VBOX_BASE::log_shows_vtx_missing() { return vm_log_shows(VM_LOG_MARKER::vtx_missing); }

bool VBOX_BASE::log_shows_power_up_failure() {
    return vm_log_shows(VM_LOG_MARKER::power_up_failure);
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return vm_log_shows(VM_LOG_MARKER::host_out_of_memory);
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return vm_log_shows(VM_LOG_MARKER::guest_out_of_memory);
}

bool VBOX_BASE::log_shows_service_gone() { return vm_log_shows(VM_LOG_MARKER::service_gone); }

bool VBOX_BASE::log_shows_saved_state_invalid() {
    return vm_log_shows(VM_LOG_MARKER::saved_state_invalid);
}

bool VBOX_BASE::log_shows_driver_not_installed() {
    return vm_log_shows(VM_LOG_MARKER::driver_not_installed);
}
