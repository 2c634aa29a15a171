#include "disk_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vbsi {

namespace {

bool read_at(const std::string& path, long off, char* buf, size_t n) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pread(fd, buf, n, off) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

}  // namespace

std::string image_format(const std::string& path) {
    char head[512];
    if (!read_at(path, 0, head, sizeof head)) return "";
    if (memcmp(head, "QFI\xfb", 4) == 0) return "qcow2";
    // VDI: the pre-header's signature 0xbeda107f (little endian) at 0x40.
    if (memcmp(head + 0x40, "\x7f\x10\xda\xbe", 4) == 0) return "vdi";
    // A raw disk with a boot sector.
    if (static_cast<unsigned char>(head[510]) == 0x55 &&
        static_cast<unsigned char>(head[511]) == 0xaa)
        return "raw";
    return "";
}

DiskKind disk_kind(const std::string& path) {
    if (path.empty()) return DiskKind::none;
    char head[512];
    if (read_at(path, 0, head, 2) && head[0] == '#' && head[1] == '!') return DiskKind::program;
    // A guest bundle is a tar archive (ustar) whose members hold a kernel and an initramfs.
    if (read_at(path, 0, head, sizeof head) && memcmp(head + 257, "ustar", 5) == 0)
        return DiskKind::bundle;
    if (!image_format(path).empty()) return DiskKind::image;
    return DiskKind::unknown;
}

}  // namespace vbsi
