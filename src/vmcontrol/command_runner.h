// Running VBoxManage: a command as an argument list, the runners that
// run it (the real one spawns one process per call), and what a call's
// output and exit status mean.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/timeutil.h"

// One VBoxManage command, kept as an argument list beside the text that
// traces, the replay file and error messages show. Values are added with
// quoted() and always stay one argument, whatever quotes, blanks or line
// ends they hold; only our own literal words are split at blanks.
class VBOX_COMMAND {
  public:
    VBOX_COMMAND() = default;
    explicit VBOX_COMMAND(std::string_view words) { add(words); }

    // Literal text: every blank-separated word becomes one argument, and text
    // that continues a word without a blank extends that argument.
    VBOX_COMMAND& add(std::string_view words);
    // Q(x): x as one argument, shown as a double quote, x, a double quote and
    // one blank.
    VBOX_COMMAND& quoted(std::string_view value);
    // x as one argument, shown between double quotes without a blank after.
    VBOX_COMMAND& quoted_end(std::string_view value);
    // x as one argument, shown as it is followed by one blank (a value such
    // as the processor count that is shown unquoted but must not split).
    VBOX_COMMAND& value(std::string_view value);

    // Puts "VBoxManage -q " in front (done by vbm_popen).
    void add_program_prefix();

    const std::string& text() const { return text_; }
    const std::vector<std::string>& args() const { return args_; }
    bool empty() const { return args_.empty(); }

  private:
    std::string text_;
    std::vector<std::string> args_;
    bool open_word_ = false;  // last argument is a literal word not yet ended by a blank
    bool prefixed_ = false;   // "VBoxManage -q " is in front
};

// How the controller runs VBoxManage and which clock it waits by. The
// controller uses the process runner below unless it is given another one
// (tests give it a scripted runner that checks argument lists and records
// waits without waiting).
class VBOX_RUNNER {
  public:
    // How a child ended: its exit status (128 + signal when killed), or that it
    // overran its time limit and was stopped.
    struct CHILD_END {
        int exit_status = 0;
        bool timed_out = false;
    };
    // The time limits of a call, in seconds: queries and quick changes, and
    // the long operations (see vbm_time_limit).
    static constexpr double QUICK_LIMIT = 120;
    static constexpr double SLOW_LIMIT = 900;

    // The clock must outlive the runner.
    explicit VBOX_RUNNER(double quick_limit = QUICK_LIMIT, double slow_limit = SLOW_LIMIT,
                         CLOCK& clock = system_clock())
        : quick_limit_(quick_limit), slow_limit_(slow_limit), clock_(&clock) {}
    virtual ~VBOX_RUNNER() = default;
    VBOX_RUNNER(const VBOX_RUNNER&) = delete;
    VBOX_RUNNER& operator=(const VBOX_RUNNER&) = delete;

    // Runs the full argument list (program first) with its standard output
    // and error joined into `output`, stopping it when it is not done within
    // `limit` seconds. 0, or an errno value when the process could not be made.
    virtual int run(const std::vector<std::string>& argv, double limit, std::string& output,
                    CHILD_END& end) = 0;
    // The waits between retries and while a machine starts or stops, and
    // their deadlines, go by this clock.
    CLOCK& clock() const { return *clock_; }

    // Seconds the call argv may take.
    double time_limit(const std::vector<std::string>& argv) const;

  private:
    double quick_limit_;
    double slow_limit_;
    CLOCK* clock_;
};

// The real runner: one VBoxManage process per call, looked up on PATH and
// started with posix_spawn as the leader of a process group of its own, its
// time limits on the monotonic clock. One thread at a time.
class VBOXMANAGE_RUNNER : public VBOX_RUNNER {
  public:
    using VBOX_RUNNER::VBOX_RUNNER;
    int run(const std::vector<std::string>& argv, double limit, std::string& output,
            CHILD_END& end) override;

  private:
    // Starts argv with its output on fd; 0 or an errno value.
    int start(const std::vector<std::string>& argv, int fd, pid_t& pid);
    // The program last found, kept while its name and PATH stay: the search
    // is done here rather than in the child, so that a program that cannot be
    // run is reported however the child is made (valgrind, for one, cannot
    // report the child's failed exec).
    struct FOUND_PROGRAM {
        std::string name;
        std::string path;
        bool with_path = false;  // PATH was set (an empty one is the working directory)
        std::string file;
    } found_;
};

// VirtualBox result codes the runner treats specially.
constexpr int VBOX_E_INVALID_OBJECT_STATE_CODE = static_cast<int>(0x80BB0007u);
constexpr int VBOX_SERVICE_UNREACHABLE_CODE = static_cast<int>(0x80080005u);
constexpr int VBOX_RPC_SERVER_UNAVAILABLE_CODE = static_cast<int>(0x800706BAu);
// The dead-service codes of Linux (XPCOM).
constexpr int NS_ERROR_CALL_FAILED_CODE = static_cast<int>(0x800706BEu);
constexpr int NS_ERROR_ABORT_CODE = static_cast<int>(0x80004004u);

// The result code a VBoxManage output names: the code of the first
// "Details: code NAME (0x...)" or "Code NAME (0x...) -" line, else the
// first "(0x...)" anywhere, else 0. The service gone: "Failed to create the
// VirtualBox object!" makes it 0x80080005 (not reachable); NS_ERROR_CALL_FAILED,
// NS_ERROR_ABORT without extended info and "RPC_S_SERVER_UNAVAILABLE" make it
// 0x800706BA (died).
int vbm_result_code(std::string_view output);

// The result of one call from its output and exit status: the code the output
// names; else, for a call that failed without one (nonzero exit status or an
// error line), ERR_INVALID_PARAM for a syntax error, ERR_NOT_FOUND for
// something missing or not running, ERR_EXEC otherwise. "does not have any
// snapshots" is no failure.
int vbm_call_result(std::string_view output, int exit_status);

// Seconds a call may take: `slow` for starting, stopping, snapshots, removal
// and medium deletion, `quick` for everything else.
double vbm_time_limit(const std::vector<std::string>& argv, double quick = VBOX_RUNNER::QUICK_LIMIT,
                      double slow = VBOX_RUNNER::SLOW_LIMIT);

// Environment for a VBoxManage child made from `env` (NAME=value entries):
// LC_MESSAGES=C, no LC_ALL or LANGUAGE, a value of LC_ALL moved to LC_CTYPE.
// The entries point into env, which must stay as it is while they are used;
// the one entry built here lives in lc_ctype. No terminating null.
std::vector<const char*> vbm_child_environment(const char* const* env, std::string& lc_ctype);

// Where the program `name` runs from along `path`, as execvp looks for it:
// the name itself when it holds a '/', else the first regular file along the
// path that we may run (an empty entry is the working directory; no path is
// "/bin:/usr/bin"). 0, ENOENT, or EACCES when only files we may not run (or
// directories we may not search) were found.
int vbm_find_program(const char* name, const char* path, std::string& file);

// Marks every descriptor from `lowest` up close-on-exec, for a C library
// whose spawn cannot close them in the child: close_range where the kernel
// has it (0), else the ones /proc/self/fd lists (1), else all up to the
// descriptor limit (2).
int vbm_close_on_exec_from(int lowest);
