// Program entry pieces: version, command-line options, the random offset of
// the first checkpoint, and the --help/--version short cut.
#pragma once

#include <cstdio>

#include "vmt_version.h"

inline constexpr int VMTENDER_MAJOR = VMT_VERSION_MAJOR;
inline constexpr int VMTENDER_MINOR = VMT_VERSION_MINOR;
inline constexpr int VMTENDER_RELEASE = VMT_VERSION_PATCH;

// Values from the command line; 0 or false when an option is not given.
struct COMMAND_LINE {
    double trickle_interval = 0;  // --trickle: seconds of elapsed time between time trickles
    double ncpus_override = 0;    // --ncpus
    double memory_override = 0;   // --memory_size_mb
    int vmimage_index = 0;        // --vmimage: selects vm_image_N.vdi
    bool register_only = false;   // --register_only
};

// One pass over the arguments, each compared with every option in a fixed
// order; a value option takes the next argument, and the later comparisons
// of the same pass see that value. A value option given last has no value
// and is ignored. Unknown arguments are skipped.
void parse_command_line(int argc, const char* const* argv, COMMAND_LINE& cl);

// A whole number of seconds from 0 to 599, seeded from the modification
// time of "vm_image.vdi" and the current time.
double choose_checkpoint_offset();

// What "--help" or "--version" anywhere on the command line asks for.
enum class SHORT_CUT { none, help, version };
SHORT_CUT find_short_cut(int argc, const char* const* argv);

// Someone ran the program on a terminal in a directory that is no slot (no
// job file, no init data): one line on the terminal says what it expects,
// before the log goes to stderr.txt.
void note_start_outside_slot();

// Prints the usage text or the version to out.
void print_usage(FILE* out, const char* program);
void print_version(FILE* out);

// Logs the version line, "vmtender (7.5.26163): starting".
void log_version_line();

// Logs the feature lines: the checkpoint offset, and the trickle interval
// when one was given.
void log_feature_lines(const COMMAND_LINE& cl, double checkpoint_offset);
