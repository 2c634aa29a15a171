// Fault rules from "$VBOX_USER_HOME/standin-faults.txt" (format in FAULTS.md) and the
// invocation log that tests read.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace vbsi {

struct FaultRule {
    std::string
        kind;  // output error delay unreachable version empty-hostinfo vmlog powerup-fail ...
    std::string command;  // for output/error/delay
    int count = -1;       // -1: unlimited
    int exit_code = 0;
    std::string arg;      // text, code, seconds, ...
    std::string message;  // error message
    int line = 0;         // line index in the file
};

class Faults {
  public:
    explicit Faults(std::string home);
    void load();
    // First rule of this kind matching the command key; consumed (counted down) when
    // take is set. Returns nullptr when none applies.
    const FaultRule* match(const std::string& kind, const std::string& key, bool take);
    const FaultRule* first(const std::string& kind, bool take) { return match(kind, "", take); }
    std::vector<FaultRule> all(const std::string& kind) const;
    // Counts one use of a rule returned by all().
    void consume(const FaultRule& rule);
    // Writes the counted-down file back (call with the store lock held).
    void commit();

  private:
    std::string path_;
    std::vector<std::string> lines_;
    std::vector<FaultRule> rules_;
    std::deque<FaultRule> taken_;  // stable addresses for returned rules
    bool changed_ = false;
};

void log_invocation(const std::string& home, int argc, char** argv);

}  // namespace vbsi
