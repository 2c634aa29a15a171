// Machine-readable record of what the client saw and did, one line per event:
//   SECONDS <TAB> KIND [<TAB> key=value]...
// SECONDS counts from the start of the session (three decimals). Values are
// escaped so that a line never holds a raw tab, newline or backslash:
// "\\", "\t", "\n", "\r" and "\xHH" for other control bytes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelk_client {

using EVENT_FIELDS = std::vector<std::pair<std::string, std::string>>;

std::string escape_event_value(std::string_view value);
std::string unescape_event_value(std::string_view value);

struct EVENT {
    double time = 0;
    std::string kind;
    EVENT_FIELDS fields;
    // The value of a field, or an empty string.
    std::string get(std::string_view key) const;
    bool has(std::string_view key) const;
};

// Split one line of the log back into an event (false when it is malformed).
bool parse_event_line(std::string_view line, EVENT& event);
std::vector<EVENT> read_event_file(const std::string& path);

class EVENT_LOG {
  public:
    EVENT_LOG() = default;
    EVENT_LOG(const EVENT_LOG&) = delete;
    EVENT_LOG& operator=(const EVENT_LOG&) = delete;
    ~EVENT_LOG();

    // Open the log file (truncated, or appended to); an empty path keeps it off.
    std::string open(const std::string& path, double start_time, bool append = false);
    void add(std::string_view kind, const EVENT_FIELDS& fields = {});

  private:
    FILE* file_ = nullptr;
    double start_time_ = 0;
};

}  // namespace quelk_client
