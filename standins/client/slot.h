// The slot directory: made from a job directory, and the small file helpers
// the client uses on it.
#pragma once

#include <string>

namespace quelk_client {

// Make `slot_dir` (and its parents) and give it the job's files: top-level
// regular files as copies or as soft-link files, subdirectories as copies.
// Files already in the slot are kept (a reused slot keeps the job's state);
// `fresh` empties the slot first. Empty result or the reason of the failure.
std::string prepare_slot(const std::string& job_dir, const std::string& slot_dir, bool links,
                         bool fresh);

// The content of a soft-link file that names `target`.
std::string soft_link_text(const std::string& target);
// The target of a soft-link file's text, or an empty string.
std::string soft_link_target(const std::string& text);

std::string absolute_path(const std::string& path);
std::string make_directories(const std::string& dir);
// Delete everything inside `dir` (never following symbolic links).
std::string empty_directory(const std::string& dir);

// Read a regular file (not through a symbolic link), at most `limit` bytes.
bool read_regular_file(const std::string& path, std::string& text, std::size_t limit = 1 << 20);
// Write `path` whole: a temporary file beside it, then a rename.
std::string write_file_whole(const std::string& path, const std::string& text,
                             unsigned mode = 0644);
// Copy a regular file (not through a symbolic link) to `to`, whole.
std::string copy_regular_file(const std::string& from, const std::string& to);

}  // namespace quelk_client
