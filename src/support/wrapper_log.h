#pragma once
// The time-stamped log line of the driver, job and controller layers, on stderr.
#include <cstdarg>
#include <cstddef>

int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wrapper_log_v(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// Writes text (whole lines) to stderr in one go, or, when the file system takes
// only part of it, not at all.
void write_log_line(const char* text, size_t length);
