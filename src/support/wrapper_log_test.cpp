#include "support/wrapper_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/stderr_capture_test_util.h"

namespace {

TEST(WrapperLog, StampPidMessageNewline) {
    capture_stderr();
    wrapper_log("Starting VM. (%s, slot#%d)", "quelk_standalone", 3);
    wrapper_log("%s", "100% done");
    std::string out = captured_stderr();
    std::string pid = std::to_string(getpid());
    std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + pid + "\\): ");
    std::smatch m;
    size_t first_end = out.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    std::string first = out.substr(0, first_end), second = out.substr(first_end + 1);
    ASSERT_TRUE(std::regex_search(first, m, line) && m.position(0) == 0) << first;
    EXPECT_EQ(first.substr(static_cast<size_t>(m.length(0))),
              "Starting VM. (quelk_standalone, slot#3)");
    ASSERT_TRUE(std::regex_search(second, m, line) && m.position(0) == 0) << second;
    EXPECT_EQ(second.substr(static_cast<size_t>(m.length(0))), "100% done\n");
}

TEST(WrapperLog, NullFormatPrintsNothing) {
    capture_stderr();
    const char* no_format = nullptr;  // through a variable: not checked as a format
    EXPECT_EQ(wrapper_log(no_format), 0);
    EXPECT_EQ(captured_stderr(), "");
}

}  // namespace
