/*
 * Implements the helpers as free functions that share no variables, so they need no set-up or call
 * order. Failures come back as return values: false, -1, 0 or an empty list, depending on the
 * function. The path functions build on one another, with make_dirs climbing through dir_name and
 * absolute taking paths apart with split. The process functions read /proc through read_file, and
 * pids_with_env asks process_start_time whether a match is still alive.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

namespace vbsi {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text made of whitespace alone has no first character to keep, and substr would throw on
    // npos.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Returns at least one element and keeps empty ones: "a,,b" gives "a", "", "b", an empty string
// gives one empty element, and a trailing separator adds an empty last one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// compare clamps the range to the length of s, so a string shorter than the prefix is simply
// unequal; an empty prefix matches everything.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Accepts an optional sign and decimal digits over the whole string; blanks, a lone sign or
// trailing text fail. out is written only on success.
bool parse_int(const std::string& s, long long& out) {
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1) return false;
    }
    // Accumulated as a negative number, which reaches one step further than a positive one.
    long long v = 0;
    const long long low = std::numeric_limits<long long>::min();
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        int d = s[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With v at
        // -922337203685477580 the bound for digit 8 is the same number, so 8 is accepted and
        // reaches the minimum exactly; for digit 9 the division rounds towards zero to ...579 and
        // the digit is refused.
        if (v < (low + d) / 10) return false;
        v = v * 10 - d;
    }
    // The minimum has no positive counterpart, so 9223372036854775808 fails while the same digits
    // with a minus sign are valid.
    if (!neg && v == low) return false;
    out = neg ? v : -v;
    return true;
}

std::string c_quote(const std::string& s) {
    std::string out = "\"";
    // Taken as unsigned, bytes from 0x80 up do not look like control characters, so UTF-8 text
    // stays readable.
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The backslash must be escaped too; otherwise a literal backslash followed by n would come back
// from unescape_value as a newline.
std::string escape_value(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape_value(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Steps over both characters of the pair, so two backslashes and an n give one
            // backslash and an n, not a newline. An unknown escape loses its backslash.
            char n = s[++i];
            if (n == 'n')
                out += '\n';
            else if (n == 'r')
                out += '\r';
            else if (n == 't')
                out += '\t';
            else
                out += n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Wall-clock time, which can jump when the system clock is set; use mono_us to measure durations.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs steadily from an unspecified origin, so only the difference between two readings means
// anything.
int64_t mono_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Prints UTC whether or not zulu is set; the flag adds only the letter. Milliseconds are padded to
// nine decimals: 1500 gives 1970-01-01T00:00:01.500000000.
std::string iso_time(int64_t ms, bool zulu) {
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000000%s", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(ms % 1000), zulu ? "Z" : "");
    return buf;
}

// A negative duration shows as zero. 3661000042 gives 01:01:01.000042.
std::string elapsed_stamp(int64_t micros) {
    if (micros < 0) micros = 0;
    long long h = micros / 3600000000LL;
    int m = static_cast<int>(micros / 60000000LL % 60);
    int s = static_cast<int>(micros / 1000000LL % 60);
    int us = static_cast<int>(micros % 1000000LL);
    char buf[48];
    snprintf(buf, sizeof buf, "%02lld:%02d:%02d.%06d", h, m, s, us);
    return buf;
}

std::string new_uuid() {
    unsigned char b[16];
    bool ok = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ok = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        close(fd);
    }
    // A failed open or a short read falls back to random_device, which then refills all 16 bytes.
    if (!ok) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Sets the version digit to 4 and, in b[8], the top two bits to binary 10, as a random UUID
    // requires: 0xab becomes 0x4b here, and 0xff becomes 0xbf below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char buf[40];
    snprintf(buf, sizeof buf,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return buf;
}

// Does not check the text. Braces go only when the length is 38 and both are there, so "{ABC}"
// becomes "{abc}".
std::string bare_uuid(const std::string& s) {
    std::string t = s;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    return lower(t);
}

// Checks the shape only: 36 characters, or 38 with braces, with dashes at 8, 13, 18 and 23 and hex
// digits of either case elsewhere.
bool looks_like_uuid(const std::string& s) {
    std::string t = s;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!isxdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
    }
    return true;
}

// Reads until the end instead of asking for the size first, because files in /proc report a size
// of 0. If the file cannot be opened, out keeps its old content.
bool read_file(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped. A result of
// zero counts as failure, or the loop might never end.
static bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& data) {
    // The process id keeps two processes from sharing a temporary file, and the same directory
    // keeps the rename within one file system, which an atomic replace needs.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    // close can report a write error that write itself did not, so it must succeed before the
    // rename.
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool append_file(const std::string& path, const std::string& data) {
    // O_APPEND places each write at the current end of the file, even when other processes append
    // too.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    close(fd);
    return ok;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path) {
    if (path.empty() || is_dir(path)) return !path.empty();
    std::string parent = dir_name(path);
    // The recursion ends at "/" or ".", which dir_name returns unchanged. The parent's result can
    // be ignored, since mkdir below fails if the parent is missing.
    if (parent != path && !is_dir(parent)) make_dirs(parent);
    // EEXIST counts as success: another process may have been quicker, and for "a/b/" the
    // recursion has already made "a/b".
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string dir_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string base_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Lexical normalisation: "." and ".." and doubled slashes go, symbolic links are kept.
std::string absolute(const std::string& path, const std::string& base) {
    // The result is built from the root, so base should itself be an absolute path.
    std::string full = (!path.empty() && path[0] == '/') ? path : base + "/" + path;
    std::vector<std::string> parts;
    for (const auto& p : split(full, '/')) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            // At the root ".." is dropped: "/../a" gives "/a", and "/a/./b/../c" gives "/a/c".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// Returns -1 on failure, so that an empty file's 0 stays distinct.
long long file_size(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

unsigned long long process_start_time(int pid) {
    if (pid <= 0) return 0;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The program name stands in parentheses and may itself hold spaces or a ")", so only the last
    // one marks where the plain fields begin.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    std::vector<std::string> f = split(stat.substr(close_paren + 2), ' ');
    // f[0] is field 3 (state); start time is field 22.
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
    // Entry 0 is field 3, hence field 22 at index 19 and the demand for at least 20 entries.
    return std::strtoull(f[19].c_str(), nullptr, 10);
}

std::vector<int> pids_with_env(const std::string& entry) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    // The closing NUL makes the match cover the whole entry, so "A=1" does not find "A=12".
    std::string want = entry + '\0';
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips names that are not numbers, such as "self", and the calling process.
        if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
        std::string env;
        if (!read_file("/proc/" + std::to_string(pid) + "/environ", env)) continue;
        // Every entry is looked for behind a NUL, so "XA=1" does not match "A=1"; the NUL put in
        // front lets the very first entry match as well.
        if ((std::string(1, '\0') + env).find('\0' + want) != std::string::npos &&
            process_start_time(static_cast<int>(pid)) != 0)
            out.push_back(static_cast<int>(pid));
    }
    closedir(d);
    return out;
}

}  // namespace vbsi
