// What the session's files share: the signal flags and the terminal's raw mode.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace quelk_client {

// Set by the signal handlers, read by the session's loop.
extern volatile sig_atomic_t interrupt_count;
extern volatile sig_atomic_t terminate_requested;

void install_signal_handlers();

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Single-key control on a terminal: raw input while the session runs.
class TERMINAL_KEYS {
  public:
    TERMINAL_KEYS() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~TERMINAL_KEYS() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace quelk_client
