// Small text helpers: bounded copies, whitespace trimming, log time stamps.
#pragma once

#include <cstddef>
#include <string>

// Local time of t (seconds since the epoch) as "%d-%b-%Y %H:%M:%S"; exactly 0
// gives "---". The text lives in a per-thread buffer until the next call.
const char* time_to_text(double t);

// Removes leading and trailing whitespace (bytes 1-127 for which isspace
// holds; bytes of 128 and above are never whitespace).
void trim_spaces(char* s);
void trim_spaces(std::string& s);

// Copies at most size-1 bytes and NUL-terminates (nothing when size is 0).
// Returns strlen(src), so a result >= size means the text was cut.
size_t strlcpy(char* dst, const char* src, size_t size);

// Appends at most size-1-strlen(dst) bytes and NUL-terminates; nothing is
// appended when dst already holds size-1 bytes or more. Returns the length
// the whole text would have had: strlen(dst) + strlen(src) before the call
// (with strlen(dst) taken no further than size).
size_t strlcat(char* dst, const char* src, size_t size);

// Copies src with its NUL to dst front to back, so text can be moved towards
// the start of the same buffer.
void move_text(char* dst, const char* src);

// x is neither infinite nor NaN.
bool is_finite_number(double x);
