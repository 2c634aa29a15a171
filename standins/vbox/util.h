// Small helpers shared by VBoxManage and the VM process: text, time, files, ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsi {

std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
bool starts_with(const std::string& s, const std::string& prefix);
bool iequals(const std::string& a, const std::string& b);
std::string lower(std::string s);
bool parse_int(const std::string& s, long long& out);

// Double-quoted form with C escapes; distinguishes every byte string.
std::string c_quote(const std::string& s);
// Line-safe form for key=value files, and its inverse.
std::string escape_value(const std::string& s);
std::string unescape_value(const std::string& s);

int64_t now_ms();
// "2024-03-01T10:11:12.345000000" (+ "Z" when zulu) from milliseconds since the epoch.
std::string iso_time(int64_t ms, bool zulu);
// "HH:MM:SS.uuuuuu" for a duration in microseconds (hours grow past 99).
std::string elapsed_stamp(int64_t micros);
int64_t mono_us();

std::string new_uuid();
bool looks_like_uuid(const std::string& s);
std::string bare_uuid(const std::string& s);  // lower case, without braces

bool read_file(const std::string& path, std::string& out);
// Replaces the file whole (temporary file and rename), so readers never see half of it.
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
bool path_exists(const std::string& path);
bool is_dir(const std::string& path);
bool make_dirs(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
std::string absolute(const std::string& path, const std::string& base);
long long file_size(const std::string& path);

// Process start time (clock ticks since boot) from /proc, 0 when gone; zombies count as gone.
unsigned long long process_start_time(int pid);
// Live processes whose environment holds the entry ("NAME=value").
std::vector<int> pids_with_env(const std::string& entry);

}  // namespace vbsi
