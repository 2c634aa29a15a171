/*
 * Shows a job's progress as a bar redrawn in place or as plain lines, and keeps event messages
 * from mixing with the bar. DISPLAY::progress stores the state it gets, then decides by mode and
 * time whether to print; message wipes the bar, prints its line and redraws the bar from the
 * stored state. bar_shown_ ties the methods together, and end_bar has to be called before other
 * output follows a bar.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace quelk_client {

namespace {

std::string state_words(const PROGRESS_STATE& s) {
    std::string words;
    if (s.suspended) words += "  suspended";
    if (s.network_suspended) words += "  network off";
    if (s.held) words += "  held";
    return words;
}

double clamp_fraction(double f) {
    if (!std::isfinite(f) || f < 0) return 0;
    return f > 1 ? 1 : f;
}

}  // namespace

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    long total = static_cast<long>(seconds);
    char text[48];
    // Hours are not wrapped into days: 3725 gives 1:02:05 and 90000 gives 25:00:00.
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

std::string progress_bar_text(const PROGRESS_STATE& s, int width) {
    double f = clamp_fraction(s.fraction);
    // The 1e-9 makes up for rounding: 0.29 * 100 comes out just below 29 and would lose a cell. At
    // f = 1 filled equals width, so the count of dots does not go negative.
    int filled = static_cast<int>(f * width + 1e-9);
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), '.') + "]";
    char text[160];
    std::snprintf(text, sizeof text, " %5.1f%%  elapsed %s  cpu %s", f * 100,
                  format_duration(s.elapsed).c_str(), format_duration(s.cpu).c_str());
    return bar + text + state_words(s);
}

std::string progress_plain_text(const PROGRESS_STATE& s) {
    char text[160];
    std::snprintf(text, sizeof text, "progress %.1f%% elapsed %.1f s cpu %.1f s",
                  clamp_fraction(s.fraction) * 100, s.elapsed, s.cpu);
    return text + state_words(s);
}

DISPLAY::DISPLAY(PROGRESS_MODE mode, double interval, bool quiet)
    : mode_(mode), interval_(interval), quiet_(quiet) {
    if (mode_ == PROGRESS_MODE::automatic)
        mode_ = isatty(STDOUT_FILENO) ? PROGRESS_MODE::bar : PROGRESS_MODE::lines;
}

void DISPLAY::message(const std::string& text) {
    // quiet_ silences event lines only; progress does not look at it.
    if (quiet_) return;
    if (bar_shown_) std::fputs("\r\033[K", stdout);
    std::printf("quelk-client: %s\n", text.c_str());
    if (bar_shown_) std::printf("%s", progress_bar_text(last_state_, 30).c_str());
    std::fflush(stdout);
}

void DISPLAY::progress(const PROGRESS_STATE& state, double now, bool force) {
    // Stored before the checks below, so message redraws the newest state even when this call
    // prints nothing.
    last_state_ = state;
    if (mode_ == PROGRESS_MODE::bar) {
        std::string text = progress_bar_text(state, 30);
        // Redrawn when it changed, at most four times a second.
        if (!force && (now - last_ < 0.25 || (text == drawn_ && bar_shown_))) return;
        last_ = now;
        drawn_ = text;
        std::printf("\r\033[K%s", text.c_str());
        std::fflush(stdout);
        bar_shown_ = true;
    } else if (mode_ == PROGRESS_MODE::lines) {
        // An interval of 0 or less leaves only the forced lines.
        if (!force && (interval_ <= 0 || now - last_ < interval_)) return;
        last_ = now;
        std::printf("quelk-client: %s\n", progress_plain_text(state).c_str());
        std::fflush(stdout);
    }
}

void DISPLAY::end_bar() {
    if (!bar_shown_) return;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    bar_shown_ = false;
}

}  // namespace quelk_client
