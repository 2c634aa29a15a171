#pragma once
// The time-stamped log line of the driver, job and controller layers, on stderr.
#include <cstdarg>

int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wrapper_log_v(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
