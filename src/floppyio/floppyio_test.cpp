/*
 * Checks the host side of the floppy channel by looking at the image file rather than at the
 * class's own view of it. The tests build a FloppyIO in a fresh directory and read the image back
 * through a separate stream, so only bytes already flushed to the file count. The guest is played
 * by writes through a second descriptor. Offsets and error codes are spelled as plain numbers, so
 * a changed layout constant fails here instead of moving the expectations with it.
 */
#include "floppyio/floppyio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir_test_util.h"

using namespace FloppyIONS;

namespace {

class FloppyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = test_temp_dir() + "/vmt_floppy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/floppy.img";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    std::string image() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What the guest does: put bytes at an offset of the image.
    void guest_write(off_t offset, const std::string& bytes) const {
        // Without O_TRUNC and O_CREAT the image keeps its size and other bytes, and a missing
        // image fails the test instead of being made here.
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // The range excludes to. When only zeros are found the search gives npos, which also passes
    // for a string shorter than to, so the size has to be checked separately.
    static bool all_zero(const std::string& s, size_t from, size_t to) {
        return s.find_first_not_of('\0', from) >= to;
    }
    std::string dir, path;
};

TEST_F(FloppyTest, NewImageIsZeroedAndPrivate) {
    // With an empty umask the 0600 seen below can only come from the class. The old mask is put
    // back before the first ASSERT, which could leave the test early.
    mode_t old = umask(0);
    FloppyIO floppy(path.c_str());
    umask(old);
    ASSERT_TRUE(floppy.ready());
    EXPECT_EQ(floppy.error_code, 0);
    EXPECT_EQ(floppy.error_message, "");
    EXPECT_EQ(floppy.image_size, 28672);
    EXPECT_EQ(floppy.out_offset, 0);
    EXPECT_EQ(floppy.out_size, 14335);
    EXPECT_EQ(floppy.out_flag_offset, 28670);

    std::string img = image();
    EXPECT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fileno(floppy.image.get()), F_GETFD) & FD_CLOEXEC, 0)
        << "must not leak into VBoxManage";
}

// The old 40000 bytes exceed the image's 28672, so a missing truncation would show as a longer
// file. The mode given to open() applies only to a file it creates, so 0600 here depends on
// fchmod().
TEST_F(FloppyTest, OldImageIsTruncatedAndMadePrivate) {
    { std::ofstream(path) << std::string(40000, 'x'); }
    chmod(path.c_str(), 0644);
    FloppyIO floppy(path.c_str());
    ASSERT_TRUE(floppy.ready());
    std::string img = image();
    EXPECT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FloppyTest, SendPlacesDataAndRaisesTheControlByte) {
    FloppyIO floppy(path.c_str());
    ASSERT_TRUE(floppy.ready());
    // The guest's area and control byte belong to the guest.
    guest_write(14335, "from guest");
    guest_write(28671, std::string(1, '\1'));

    EXPECT_EQ(floppy.send("abc"), 3);
    std::string img = image();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_EQ(img.substr(0, 3), "abc");
    EXPECT_TRUE(all_zero(img, 3, 14335));
    EXPECT_EQ(img[28670], '\1');
    EXPECT_EQ(img.substr(14335, 10), "from guest");
    EXPECT_TRUE(all_zero(img, 14345, 28670));
    EXPECT_EQ(img[28671], '\1');
    EXPECT_TRUE(floppy.ready());
}

TEST_F(FloppyTest, LongDataIsCutAndANewSendReplacesTheOld) {
    FloppyIO floppy(path.c_str());
    std::string big(20000, 'D');
    // The area has 14335 bytes and send() keeps the last one zero, so 14334 of the 20000 are
    // placed.
    EXPECT_EQ(floppy.send(big), 14334);
    std::string img = image();
    EXPECT_EQ(img.substr(0, 14334), big.substr(0, 14334));
    EXPECT_EQ(img[14334], '\0') << "last byte of the area stays a terminator";
    EXPECT_TRUE(all_zero(img, 14335, 28670));

    // The guest took the message; the next one is padded over the old one.
    guest_write(28670, std::string(1, '\0'));
    // The count comes from the string's size, so a zero byte inside the data is sent like any
    // other.
    EXPECT_EQ(floppy.send(std::string("x\0y", 3)), 3);
    img = image();
    EXPECT_EQ(img.substr(0, 3), std::string("x\0y", 3));
    EXPECT_TRUE(all_zero(img, 3, 14335));
    EXPECT_EQ(img[28670], '\1');
    // An empty message still overwrites the area and raises the control byte, which is why the
    // zero check stops before 28670.
    EXPECT_EQ(floppy.send(""), 0);
    EXPECT_TRUE(all_zero(image(), 0, 28670));
}

TEST_F(FloppyTest, WipeClearsEverything) {
    FloppyIO floppy(path.c_str());
    floppy.send("hello");
    guest_write(20000, "guest data");
    floppy.wipe();
    std::string img = image();
    EXPECT_EQ(img.size(), 28672u);
    EXPECT_TRUE(all_zero(img, 0, img.size()));
}

TEST_F(FloppyTest, ErrorsNestNewestFirst) {
    FloppyIO floppy(path.c_str());
    EXPECT_EQ(floppy.record_error(-7, "first"), -7);
    EXPECT_EQ(floppy.record_error(-8, "second"), -8);
    EXPECT_EQ(floppy.error_message, "second (first)");
    EXPECT_EQ(floppy.record_error(-9, "third"), -9);
    EXPECT_EQ(floppy.error_message, "third (second (first))");
    EXPECT_EQ(floppy.error_code, -9);
    EXPECT_FALSE(floppy.ready());
}

TEST_F(FloppyTest, UncreatableImageIsNotReady) {
    std::string bad = dir + "/no/such/dir/floppy.img";
    FloppyIO floppy(bad.c_str());
    EXPECT_FALSE(floppy.ready());
    EXPECT_EQ(floppy.error_code, -3);
    EXPECT_EQ(floppy.error_message, "Error while creating floppy I/O file!");

    EXPECT_EQ(floppy.send("abc"), -4);
    EXPECT_EQ(floppy.error_message, "Stream is not ready! (Error while creating floppy I/O file!)");
    // Nothing resets the error, so each refused send() wraps the whole earlier message once more.
    EXPECT_EQ(floppy.send("abc"), -4);
    EXPECT_EQ(
        floppy.error_message,
        "Stream is not ready! (Stream is not ready! (Error while creating floppy I/O file!))");
    floppy.wipe();
    EXPECT_EQ(floppy.error_code, -4);

    FloppyIO unnamed(nullptr);
    EXPECT_EQ(unnamed.error_code, -3);
}

TEST_F(FloppyTest, ImageThatCannotReachFullSizeIsNotReady) {
    // A file-size limit stands in for a full disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The limit binds a whole process, and without privilege a lowered hard limit cannot be raised
    // again, so a child takes it.
    if (pid == 0) {
        // By default SIGXFSZ would kill the child; ignored, the write beyond 4096 bytes fails and
        // wipe() records -1.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        FloppyIO floppy(path.c_str());
        _exit(!floppy.ready() && floppy.error_code == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
