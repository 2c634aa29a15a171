/*
 * Prepares jobs for a real guest and reads back what it did, for the scenarios that run under
 * QEMU. A scenario first asks whether the tools and the bundle are there, then gets its job files
 * and disk image, and after the start finds the port and pid by searching text that the run wrote.
 * Nothing is cached: each call reads the files again, so callers can poll while the values are
 * still 0 or empty.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "realguest.h"

namespace fs = std::filesystem;

namespace realguest {

namespace {

// An empty VMT_GUEST_BUNDLE counts as unset and gives the path in the source tree's build
// directory.
std::string bundle_path() {
    const char* b = getenv("VMT_GUEST_BUNDLE");
    return b && *b ? b : std::string(VMT_SOURCE_DIR) + "/build/guest/guest-bundle.tar";
}

// Looks for an executable in each PATH directory, as a shell would, but skips empty entries
// instead of taking them as the current directory.
bool on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

std::string missing() {
    if (!on_path("qemu-system-x86_64"))
        return "QEMU (qemu-system-x86_64, Debian package qemu-system-x86) is not installed";
    if (!on_path("qemu-img")) return "qemu-img (Debian package qemu-utils) is not installed";
    if (!fs::exists(bundle_path()))
        return "no guest bundle at " + bundle_path() + " (scripts/build-guest makes it)";
    return "";
}

void add_bundle(SCENARIO& s) {
    // The client takes no soft links: a hard link where it can, else a copy.
    fs::path disk = fs::path(s.job) / "vm_image.vdi";
    std::error_code ec;
    // An existing image has to go first, because both the link and the copy fail when the target
    // exists. The link call sets the error code anew, so a failed removal does not by itself lead
    // to the copy.
    fs::remove(disk, ec);
    // The canonical path makes the link point at the real file even if the bundle's path is a soft
    // link. Linking fails across file systems, and then the copy is made, which throws if it fails
    // too.
    fs::create_hard_link(fs::canonical(bundle_path()), disk, ec);
    if (ec) fs::copy_file(fs::canonical(bundle_path()), disk);
}

void use_real_guest(SCENARIO& s, const std::string& job_extra, const std::string& program) {
    s.write_job(
        "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
        "<enable_shared_directory/>\n<copy_to_shared>guest_job</copy_to_shared>\n" +
        job_extra + "</vbox_job>\n");
    // The name must match copy_to_shared above, which is how the program reaches the guest.
    write_text_file(s.job + "/guest_job", program);
    add_bundle(s);
}

std::vector<LINE> guest_lines(const std::string& vbox_log) {
    std::vector<LINE> out;
    std::istringstream in(read_text_file(vbox_log));
    std::string l;
    const std::string mark = "VMMDev: Guest Log: ";
    while (std::getline(in, l)) {
        size_t p = l.find(mark);
        if (p == std::string::npos) continue;
        int h = 0, m = 0;
        double sec = 0;
        // The line starts with hours, minutes and seconds: "00:01:02.500" gives 62.5. Lines
        // without such a stamp are dropped.
        if (sscanf(l.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) continue;
        // After the mark: the guest clock's stamp, then "main", then the text.
        size_t text = l.find(" main     ", p);
        if (text == std::string::npos) continue;
        out.push_back({h * 3600.0 + m * 60 + sec, l.substr(text + 10)});
    }
    return out;
}

// The deadline covers the reads together, not each one. HTTP/1.0 without keep-alive lets the
// server's close mark the end of the answer, and a partial answer at the deadline is thrown away.
std::string http_get(int port, double timeout_seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_seconds * 1000));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char req[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        // The size less one leaves out the string's final zero byte. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a signal that would end the test process.
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                pollfd p{fd, POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                    reply.clear();  // no whole answer in time
                    break;
                }
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    if (reply.rfind("HTTP/1", 0) != 0) return "";
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

int web_port(const SCENARIO& s) {
    std::string x = s.slot_file("vbox_webapi.xml");
    size_t p = x.find("<host_port>");
    // 11 is the length of the tag, so the number is read from just behind it.
    return p == std::string::npos ? 0 : atoi(x.c_str() + p + 11);
}

int vm_pid(const SCENARIO& s) {
    std::string l = s.log();
    // The search runs from the end, so after a restart it finds the latest machine's pid; 33 is
    // the length of the text before the number.
    size_t p = l.rfind("Successfully started VM. (PID = '");
    return p == std::string::npos ? 0 : atoi(l.c_str() + p + 33);
}

}  // namespace realguest
