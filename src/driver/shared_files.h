// Access to the shared directory "shared", whose files the guest writes.
// Entries are looked at without following symbolic links, read only when
// they are regular files with a single link (a hard link can name a host
// file outside the folder), and copies into the directory never overwrite or
// write through an entry the guest placed. Reads are bounded: the guest must
// not be able to grow our memory or our logs without limit.
#pragma once

#include <cstdio>
#include <string>

#include "support/owned.h"

struct VBOX_JOB;

inline constexpr const char* SHARED_DIR = "shared";

// A plain file name: not empty, no "/", not "." or "..", at most 255 bytes.
bool shared_name_ok(const std::string& name);

// "shared/" followed by the name.
std::string shared_path(const std::string& name);

// What lstat finds at shared/name; `regular` only for a file with one link.
enum class SHARED_ENTRY { missing, regular, link, other };
SHARED_ENTRY shared_entry(const std::string& name);
// What shared/name is, for a log line: "a plain file", "a directory",
// "a symbolic link", "a file with 2 hard links", ...
std::string describe_shared_entry(const std::string& name);

// Opens shared/name for reading when it is a regular file with one link;
// null otherwise. The type is checked before the open, so a device node is
// never opened, and again on the opened file. Never through a link, never
// blocking; the stream carries close-on-exec.
OWNED_FILE open_shared_file(const std::string& name);

// Reads shared/name, at most max_bytes of it, when it is a regular file with
// one link. 0, ERR_NOT_FOUND (missing), ERR_FOPEN (link, not regular, more
// than one link, unreadable) or ERR_FREAD. `cut` tells whether there was more.
int read_shared_file(const std::string& name, std::string& out, size_t max_bytes, bool& cut);

// Reads at most max_bytes of f, up to a NUL byte, and closes f. 0 or
// ERR_FREAD; `cut` tells whether there was more.
int read_stream(FILE* f, std::string& out, size_t max_bytes, bool& cut);

// Removes the entry itself (a link, not its target). 0 or ERR_UNLINK.
int remove_shared_entry(const std::string& name);

// Drops every file name of the job meant for "shared" that is not a plain
// file name, with a log line for each.
void refuse_unsafe_shared_names(VBOX_JOB& job);
