#include "support/readfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/errors.h"
#include "support/temp_dir_test_util.h"

namespace {

class ReadFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = test_temp_dir() + "/vmt_read_XXXXXX";
        int fd = mkstemp(tmpl.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void put(const std::string& content) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string path;
};

TEST_F(ReadFileTest, HeadTailAndWhole) {
    put("0123456789");
    // Limits 10 and 11 sit at and past the length, where nothing may be cut; 9 with tail drops
    // just the first byte.
    const struct {
        size_t max_len;
        bool tail;
        const char* expect;
    } cases[] = {
        {4, true, "6789"},        {4, false, "0123"},       {0, true, "0123456789"},
        {0, false, "0123456789"}, {10, true, "0123456789"}, {11, true, "0123456789"},
        {9, true, "123456789"},   {1, false, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_len) + (c.tail ? " tail" : " head"));
        std::string out = "junk";
        EXPECT_EQ(read_file_string(path.c_str(), out, c.max_len, c.tail), 0);
        EXPECT_EQ(out, c.expect);

        char* buf = nullptr;
        ASSERT_EQ(read_file_buffer(path.c_str(), &buf, c.max_len, c.tail), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_STREQ(buf, c.expect);
        free(buf);
    }
}

TEST_F(ReadFileTest, EmptyFileAndEmbeddedNul) {
    put("");
    std::string out = "junk";
    EXPECT_EQ(read_file_string(path.c_str(), out), 0);
    EXPECT_EQ(out, "");

    // The explicit length keeps the bytes after the NUL.
    put(std::string("ab\0cd", 5));
    EXPECT_EQ(read_file_string(path.c_str(), out), 0);
    EXPECT_EQ(out, "ab");
    char* buf = nullptr;
    ASSERT_EQ(read_file_buffer(path.c_str(), &buf), 0);
    // Six bytes: the five of the file and the added terminator.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0cd\0", 6));
    free(buf);
}

TEST_F(ReadFileTest, Failures) {
    std::string out = "junk";
    EXPECT_EQ(read_file_string((path + ".missing").c_str(), out), ERR_NOT_FOUND);
    EXPECT_EQ(out, "");

    char* buf = reinterpret_cast<char*>(1);
    EXPECT_EQ(read_file_buffer((path + ".missing").c_str(), &buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);

    // A directory opens for reading, but the read itself fails.
    std::string dir = path + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    out = "junk";
    EXPECT_EQ(read_file_string(dir.c_str(), out), ERR_FREAD);
    EXPECT_EQ(out, "");
    rmdir(dir.c_str());

    // Root bypasses permission bits, so mode 0 would not stop the open.
    if (geteuid() != 0) {
        put("secret");
        chmod(path.c_str(), 0);
        out = "junk";
        EXPECT_EQ(read_file_string(path.c_str(), out), ERR_FOPEN);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
