// What a machine's disk holds, as the VM process decides which guest to run: a "#!"
// guest program, a guest bundle (kernel and initramfs in a tar archive) or a disk image
// that QEMU boots. Also read by quelk-client's job checker, so both judge alike.
#pragma once

#include <string>

namespace vbsi {

enum class DiskKind { none, program, bundle, image, unknown };
DiskKind disk_kind(const std::string& path);
// "qcow2", "vdi" or "raw" for a disk image QEMU boots.
std::string image_format(const std::string& path);

}  // namespace vbsi
