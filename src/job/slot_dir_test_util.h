// Test fixture: each test runs in a fresh slot directory of its own, the working directory
// while the test lives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/temp_dir_test_util.h"

class SLOT_DIR_TEST : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = test_temp_dir() + "/vmt-job-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0755);  // a test may have made it read-only
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, old_cwd_;
};
