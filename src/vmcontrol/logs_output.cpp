// Reading time stamps and guest lines from a VM log.
#include <tuple>

#include "vmcontrol/vbox_output.h"

namespace vbox_output {

namespace {

// Picks the guest lines out of raw VM log text that earlier reads have not yet returned.
// new_guest_log_lines cuts the text at line feeds and hands each line to a GUEST_LINE_WALK, which
// parses its stamp and compares it with a mark the caller keeps between reads. Lines sharing the
// mark's stamp are told apart by counting them, so a later read must still contain the ones
// already taken.
bool read_number(std::string_view s, size_t& pos, int& value) {
    size_t start = pos;
    long long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Excess digits beyond what an int holds are read but saturate, so a silly
        // value cannot overflow.
        if (v < 1000000000LL) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    // Accumulation stops once v has ten digits, at most 9999999999, so the clamp here is enough.
    value = v > 2147483647LL ? 2147483647 : static_cast<int>(v);
    return true;
}

}  // namespace

bool parse_log_time(std::string_view line, LOG_TIME& t) {
    size_t pos = 0;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    LOG_TIME r;
    if (!read_number(line, pos, r.hours) || pos >= line.size() || line[pos++] != ':') return false;
    if (!read_number(line, pos, r.minutes) || pos >= line.size() || line[pos++] != ':')
        return false;
    if (!read_number(line, pos, r.seconds) || pos >= line.size() || line[pos++] != '.')
        return false;
    if (!read_number(line, pos, r.fraction)) return false;
    // Assigned only after all four fields parse, so a failed call leaves the caller's value alone.
    t = r;
    return true;
}

bool log_time_later(const LOG_TIME& a, const LOG_TIME& b) {
    return std::tie(a.hours, a.minutes, a.seconds, a.fraction) >
           std::tie(b.hours, b.minutes, b.seconds, b.fraction);
}

bool GUEST_LINE_WALK::take(std::string_view line) {
    if (line.find("Guest Log:") == std::string_view::npos) return false;
    LOG_TIME t;
    if (!parse_log_time(line, t)) return false;
    if (log_time_later(t, mark_.time)) {
        mark_.time = t;
        mark_.at_time = seen_at_time_ = 1;
        return true;
    }
    // An older line returns before the increment and is not counted. With at_time 1, the first
    // line at that stamp counts 1 and is refused, the second counts 2 and is taken.
    if (log_time_later(mark_.time, t) || ++seen_at_time_ <= mark_.at_time) return false;
    mark_.at_time = seen_at_time_;
    return true;
}

std::vector<std::string> new_guest_log_lines(std::string_view text, GUEST_LOG_MARK& mark) {
    GUEST_LINE_WALK walk(mark);
    std::vector<std::string> out;
    size_t start = 0;
    // Text after the last line feed is left out and does not move the mark, so it is still new
    // once complete.
    for (size_t nl = text.find('\n'); nl != std::string_view::npos;
         start = nl + 1, nl = text.find('\n', start)) {
        std::string_view line = text.substr(start, nl - start);
        if (walk.take(line)) out.emplace_back(line.substr(line.find("Guest Log:")));
    }
    return out;
}

void trim_partial_first_line(std::string& text, unsigned max_bytes) {
    // For 8192 the threshold is 8077; the check keeps the unsigned subtraction from wrapping.
    size_t threshold = max_bytes > 115 ? max_bytes - 115 : 0;
    if (text.size() < threshold) return;
    size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
}

}  // namespace vbox_output
