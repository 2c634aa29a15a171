// Starting helper programs: one PATH search and one way to start a child with chosen
// descriptors, shared by the stand-in's programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vbsi {

// The first executable `name` on PATH ("" when there is none); a name holding "/" is
// taken as it is when it is executable.
std::string find_program(const std::string& name);

struct SPAWN {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // {descriptor in the child, ours}; 0 to 2 are /dev/null unless given, every other
    // descriptor is closed.
    std::vector<std::pair<int, int>> fds;
    std::vector<std::string> env;  // NAME=VALUE set on top of our environment
    std::string dir;               // working directory ("" keeps ours; "/" if it fails)
    bool new_group = false;        // its own process group
    bool die_with_parent = false;  // SIGKILL when we end
};

// Starts the program; its pid, or -errno when it could not be started (the exec's own
// failure included).
pid_t spawn_program(const SPAWN& s);

// Runs a program to its end with its standard output and error captured into `out`
// (or sent to `stdout_fd` when that is given, errors then dropped); true when it
// exited 0.
bool run_program(const std::vector<std::string>& argv, std::string* out = nullptr,
                 int stdout_fd = -1);

}  // namespace vbsi
