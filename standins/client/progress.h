// Live progress on the terminal (a redrawn bar) or as plain lines.
#pragma once

#include <string>

#include "client_options.h"

namespace quelk_client {

struct PROGRESS_STATE {
    bool have_status = false;  // a status message has arrived
    double fraction = 0;
    double elapsed = 0;  // seconds the job has run, not counting client suspension
    double cpu = 0;      // CPU time the job reports
    bool suspended = false;
    bool network_suspended = false;
    bool held = false;
};

// "H:MM:SS" (negative and non-finite values count as 0).
std::string format_duration(double seconds);
// "[#####.....]  50.0%  elapsed 0:00:12  cpu 0:00:10" and state words.
std::string progress_bar_text(const PROGRESS_STATE& state, int bar_width);
// "progress 50.0% elapsed 12.0 s cpu 10.0 s" and state words.
std::string progress_plain_text(const PROGRESS_STATE& state);

class DISPLAY {
  public:
    // `automatic` becomes a bar when standard output is a terminal, else lines.
    explicit DISPLAY(PROGRESS_MODE mode, double interval, bool quiet);
    // An event line (kept on screen, above the bar).
    void message(const std::string& text);
    // Redraws the bar (at most a few times a second) or prints a plain line
    // every `interval` seconds.
    void progress(const PROGRESS_STATE& state, double now, bool force = false);
    // Leave the bar's line so that later output starts on a fresh one.
    void end_bar();

  private:
    PROGRESS_MODE mode_;
    double interval_;
    bool quiet_;
    bool bar_shown_ = false;
    double last_ = -1e9;
    PROGRESS_STATE last_state_;
    std::string drawn_;
};

}  // namespace quelk_client
