// Starting a VBoxManage child at the least cost to this process. Where the
// platform allows, the child shares our memory until it runs the program and
// lives on a stack inside this object, so that nothing is mapped, copied or
// looked up per call beyond what the kernel itself needs, and we go on at once
// instead of waiting for it to get as far as the program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The files a program name can stand for, in the order a PATH search tries
// them: the name itself when it holds a '/', else each directory of `path`
// (an empty entry is the working directory; no PATH is "/bin:/usr/bin")
// with the name after it.
std::vector<std::string> vbm_search_candidates(const char* name, const char* path);

// Marks every descriptor from `lowest` up close-on-exec, where a spawn cannot
// close them in the child: close_range where the kernel has it (0), else the
// ones /proc/self/fd lists (1), else all up to the descriptor limit (2).
int vbm_close_on_exec_from(int lowest);

// One child: argv[0] looked up on PATH, run with envp, its standard output and
// error both `output_fd`, standard input ours, no other descriptor of ours, our
// signal mask, and never a handler of ours. The object must outlive the child's
// start: keep it until the child has been collected, and only then ask
// `failure`.
class CHILD_SPAWN {
  public:
    CHILD_SPAWN() = default;
    CHILD_SPAWN(const CHILD_SPAWN&) = delete;
    CHILD_SPAWN& operator=(const CHILD_SPAWN&) = delete;

    // 0 and the child's pid, or an errno value when no child was made. argv,
    // envp and their strings must stay as they are until the child is collected.
    int start(const char* const* argv, const char* const* envp, int output_fd, pid_t& pid);

    // After the child was collected: why it could not run the program (ENOENT
    // or EACCES when no candidate could be run, or another errno value), or 0.
    int failure() const { return error_; }

  private:
    const char* const* candidates_ = nullptr;
    char* const* argv_ = nullptr;
    char* const* envp_ = nullptr;
    int output_fd_ = -1;
    bool close_range_ = false;
    unsigned long long parent_mask_ = 0;
    volatile int error_ = 0;
    friend int child_spawn_main(void* self);
    alignas(64) char stack_[16 * 1024];
};
