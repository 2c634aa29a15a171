#include "support/wrapper_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

int wrapper_log_v(const char* format, va_list ap) {
    if (!format) return 0;
    char stamp[256] = "";
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv)) strftime(stamp, 255, "%Y-%m-%d %H:%M:%S", &tmv);
    // One locked stream operation sequence, so the line is not torn by the timer thread.
    flockfile(stderr);
    fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
    int n = vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
    return n;
}

int wrapper_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = wrapper_log_v(format, ap);
    va_end(ap);
    return n;
}
