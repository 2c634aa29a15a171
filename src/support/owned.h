// Descriptors and streams that close themselves, so that no path out of a
// function (an early return, a failure half-way) leaves one open.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

// An open descriptor, closed when its owner goes; -1 holds none.
class OWNED_FD {
  public:
    OWNED_FD() = default;
    explicit OWNED_FD(int fd) : fd_(fd) {}
    ~OWNED_FD() { reset(); }
    OWNED_FD(OWNED_FD&& other) noexcept : fd_(other.release()) {}
    OWNED_FD& operator=(OWNED_FD&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OWNED_FD(const OWNED_FD&) = delete;
    OWNED_FD& operator=(const OWNED_FD&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct FILE_CLOSER {
    void operator()(FILE* f) const { fclose(f); }
};

// An open stream, flushed and closed when its owner goes.
using OWNED_FILE = std::unique_ptr<FILE, FILE_CLOSER>;

// A stream in `mode` on fd, which it then owns. Null when fdopen fails, and
// fd is closed then too.
OWNED_FILE file_on_descriptor(OWNED_FD fd, const char* mode);

// Closes f (empty afterwards), flushing what it buffered: true when every
// write reached the file. For writers that must know; readers let the
// owner close.
bool close_file(OWNED_FILE& f);

// A pipe whose two ends are close-on-exec. 0 or an errno value.
int make_pipe(OWNED_FD& read_end, OWNED_FD& write_end);
