// Whole-file readers, optionally limited to the head or tail of the file.
#pragma once

#include <cstddef>
#include <string>

// Reads the file into a new malloc'd, NUL-terminated buffer (*out; the caller
// frees it). With max_len not 0 only max_len bytes are read: the last ones
// when tail is set, else the first. 0, ERR_NOT_FOUND, ERR_FOPEN, ERR_MALLOC or
// ERR_FREAD (the file could not be read, e.g. a directory); *out is null on
// failure.
int read_file_buffer(const char* path, char** out, size_t max_len = 0, bool tail = false);

// The same into a string (up to the first NUL byte); out is emptied first.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);
