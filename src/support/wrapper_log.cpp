#include "support/wrapper_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

void write_log_line(const char* text, size_t length) {
    // One locked sequence, so the line is not torn by the timer thread.
    flockfile(stderr);
    fflush(stderr);
    struct stat st {};
    off_t before = fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(STDERR_FILENO, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A full disk took only part of it: take that back, so the log keeps whole lines.
    if (done > 0 && done < length && before >= 0) {
        int ignored = ftruncate(STDERR_FILENO, before);
        (void)ignored;
    }
    funlockfile(stderr);
}

int wrapper_log_v(const char* format, va_list ap) {
    if (!format) return 0;
    char stamp[256] = "";
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv)) strftime(stamp, 255, "%Y-%m-%d %H:%M:%S", &tmv);
    char prefix[300];
    int head = snprintf(prefix, sizeof prefix, "%s (%d): ", stamp, static_cast<int>(getpid()));
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n < 0) return n;
    std::string line(prefix, static_cast<size_t>(head));
    line.resize(static_cast<size_t>(head) + static_cast<size_t>(n) + 1);
    vsnprintf(&line[static_cast<size_t>(head)], static_cast<size_t>(n) + 1, format, ap);
    line.back() = '\n';
    write_log_line(line.data(), line.size());
    return n;
}

int wrapper_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = wrapper_log_v(format, ap);
    va_end(ap);
    return n;
}
