// Test helper: what the code under test writes on standard error. It goes
// into a temporary file of the test's own (under TMPDIR) while the capture
// lives, so that any amount of output is kept without a reader beside it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir_test_util.h"

class STDERR_CAPTURE {
  public:
    STDERR_CAPTURE() {
        std::string name = test_temp_dir() + "/vmt-stderr-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0) abort();
        path_ = name;
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~STDERR_CAPTURE() { restore(); }
    STDERR_CAPTURE(const STDERR_CAPTURE&) = delete;
    STDERR_CAPTURE& operator=(const STDERR_CAPTURE&) = delete;

    // Everything written since the capture began.
    std::string text() const {
        fflush(stderr);
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Ends the capture: standard error is back as it was; the text written.
    std::string stop() {
        std::string written = text();
        restore();
        return written;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        unlink(path_.c_str());
    }

    std::string path_;
    int saved_ = -1;
};

// What f wrote on standard error.
template <class F>
std::string stderr_of(F&& f) {
    STDERR_CAPTURE capture;
    std::forward<F>(f)();
    return capture.stop();
}

// For a capture started in one statement and read in a later one: captures
// nest, each captured_stderr() ends the latest capture_stderr().
inline std::vector<std::unique_ptr<STDERR_CAPTURE>>& stderr_captures() {
    static std::vector<std::unique_ptr<STDERR_CAPTURE>> captures;
    return captures;
}
inline void capture_stderr() { stderr_captures().push_back(std::make_unique<STDERR_CAPTURE>()); }
inline std::string captured_stderr() {
    if (stderr_captures().empty()) return "";
    std::string written = stderr_captures().back()->stop();
    stderr_captures().pop_back();
    return written;
}
