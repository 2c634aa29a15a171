// What the machine's disk holds decides the guest; a disk with nothing to boot is refused at
// power-up, as is a guest bundle where QEMU is missing.
#include <string>

#include "guest.h"
#include "vbox_test_util.h"

namespace vbtest {
namespace {

// Builds a zero-filled block with what placed at off. The text must end within size, or the block
// grows; an off beyond size throws.
std::string bytes_at(size_t size, size_t off, const std::string& what) {
    std::string s(size, '\0');
    s.replace(off, what.size(), what);
    return s;
}

// Writes each head to a file and checks kind and format together. The format is empty unless the
// kind is image.
TEST(GuestDisk, KindFromItsFirstBytes) {
    struct Case {
        const char* name;
        std::string head;
        vbsi::DiskKind kind;
        const char* format;
    };
    // The marks sit at different offsets: 257 for the bundle, 0x40 for vdi, and 510 for raw, the
    // last two bytes of a 512-byte sector. "short" holds a single byte, less than the "#!" of a
    // program.
    const std::vector<Case> cases = {
        {"program", "#!/bin/sh\necho hi\n", vbsi::DiskKind::program, ""},
        {"bundle", bytes_at(1024, 257, "ustar"), vbsi::DiskKind::bundle, ""},
        {"qcow2", bytes_at(1024, 0, "QFI\xfb"), vbsi::DiskKind::image, "qcow2"},
        {"vdi", bytes_at(1024, 0x40, "\x7f\x10\xda\xbe"), vbsi::DiskKind::image, "vdi"},
        {"raw", bytes_at(1024, 510, "\x55\xaa"), vbsi::DiskKind::image, "raw"},
        {"text", "just some words, nothing to boot\n", vbsi::DiskKind::unknown, ""},
        {"short", "#", vbsi::DiskKind::unknown, ""},
    };
    std::string dir = ::testing::TempDir();
    for (const auto& c : cases) {
        std::string path = dir + "/disk_kind_" + c.name;
        spit(path, c.head);
        EXPECT_EQ(vbsi::disk_kind(path), c.kind) << c.name;
        EXPECT_EQ(vbsi::image_format(path), c.format) << c.name;
        unlink(path.c_str());
    }
    // An empty path means no disk at all, which differs from a path whose file is missing.
    EXPECT_EQ(vbsi::disk_kind(""), vbsi::DiskKind::none);
    EXPECT_EQ(vbsi::disk_kind(dir + "/no_such_disk"), vbsi::DiskKind::unknown);
}

// Adds nothing to VBoxTest; it only gives these tests their own suite name.
class VboxGuestDisk : public VBoxTest {};

TEST_F(VboxGuestDisk, NothingToBootIsRefusedAtPowerUp) {
    make_vm("plain", "just some words, nothing to boot\n");
    Outcome r = vbm({"startvm", "plain", "--type", "headless"});
    EXPECT_EQ(r.exit_code, 1) << r.all();
    // The message has to name the disk's full path.
    EXPECT_NE(r.all().find("No bootable medium found in '" + slot + "/plain.vdi'"),
              std::string::npos)
        << r.all();
    EXPECT_NE(vm_log("plain").find("VD: The disk image '" + slot +
                                   "/plain.vdi' holds nothing to "
                                   "boot"),
              std::string::npos);
    EXPECT_EQ(state("plain"), "poweroff");
    // The VM process may take a moment to end after startvm returns, so the check repeats until
    // none is left.
    EXPECT_TRUE(eventually([&] { return processes_of_home(home).empty(); }));
}

TEST_F(VboxGuestDisk, GuestBundleWithoutQemuIsRefused) {
    make_vm("bundle", bytes_at(1024, 257, "ustar"));
    // The altered PATH hides QEMU even on a host that has it, so the test gives the same result
    // everywhere.
    Outcome r = vbm({"startvm", "bundle", "--type", "headless"}, "PATH=/nonexistent");
    EXPECT_EQ(r.exit_code, 1) << r.all();
    EXPECT_NE(r.all().find("QEMU (qemu-system-x86_64) is not installed"), std::string::npos)
        << r.all();
    EXPECT_NE(vm_log("bundle").find("QEMU: QEMU (qemu-system-x86_64) is not installed"),
              std::string::npos);
    EXPECT_EQ(state("bundle"), "poweroff");
}

}  // namespace
}  // namespace vbtest
