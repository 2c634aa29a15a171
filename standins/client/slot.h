// The slot directory: made from a job directory, and the small file helpers
// the client uses on it.
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

// Make `slot_dir` (and its parents) and give it the job's files: top-level
// regular files as copies or as soft-link files, subdirectories as copies.
// Files already in the slot are kept (a reused slot keeps the job's state);
// `fresh` empties the slot first. Empty result or the reason of the failure.
std::string prepare_slot(const std::string& job_dir, const std::string& slot_dir, bool links,
                         bool fresh);

// Why the slot must not be reused for this job, or an empty string: a job is
// running there (always refused), it holds a finished job or its job file is
// not the job directory's (both refused unless `fresh`, which starts it anew).
std::string slot_reuse_refusal(const std::string& job_dir, const std::string& slot_dir, bool fresh);

// The process holding the runtime's lock "quelk_lockfile" in the slot, or 0.
int slot_lock_holder(const std::string& slot_dir);

// Files a hypervisor writes into: given to the slot as copies, never as soft-link files.
bool is_disk_image(const std::string& name);

// The content of a soft-link file that names `target`.
std::string soft_link_text(const std::string& target);
// The target of a soft-link file's text, or an empty string.
std::string soft_link_target(const std::string& text);

// The lines of a text, without their '\n'.
std::vector<std::string> split_lines(const std::string& text);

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
