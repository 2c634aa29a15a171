// Test helper: a fifo that already holds a text and has a writer, so that a
// reader which opens it gets the text at once instead of waiting. Code that
// should refuse the fifo then shows whether it read it; one that reads it
// to the end would wait for ever, so the test process ends by SIGALRM
// after a minute instead.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class FILLED_FIFO {
  public:
    FILLED_FIFO(const std::string& path, const std::string& text) {
        alarm(60);
        if (mkfifo(path.c_str(), 0600) != 0) return;
        // Read and write: the open does not wait for a reader.
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FILLED_FIFO() {
        alarm(0);
        if (fd_ >= 0) close(fd_);
    }
    FILLED_FIFO(const FILLED_FIFO&) = delete;
    FILLED_FIFO& operator=(const FILLED_FIFO&) = delete;

    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
