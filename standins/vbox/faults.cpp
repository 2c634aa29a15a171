/*
 * Reads fault rules from a text file, hands out those that apply to a command, and writes reduced
 * counts back. load() keeps both the raw lines and the parsed rules, linked by line index, so that
 * consume() can edit a rule's own line and leave comments and other rules intact. Counts change in
 * memory only until commit() rewrites the file. Separately, command lines are appended to an
 * invocation log.
 */
#include "faults.h"

#include "util.h"

namespace vbsi {

Faults::Faults(std::string home) : path_(home + "/standin-faults.txt") {}

namespace {

// Splits off the next blank-separated word.
std::string next_word(std::string& rest) {
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return "";
    }
    // The blank after the word stays in rest; the next call skips it.
    size_t e = rest.find_first_of(" \t", b);
    std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest = e == std::string::npos ? "" : rest.substr(e);
    return w;
}

std::string text_rest(const std::string& rest) {
    size_t b = rest.find_first_not_of(" \t");
    return b == std::string::npos ? "" : unescape_value(rest.substr(b));
}

bool command_kind(const std::string& k) {
    return k == "output" || k == "error" || k == "delay" || k == "hang" || k == "service-died";
}

}  // namespace

void Faults::load() {
    lines_.clear();
    rules_.clear();
    std::string text;
    if (!read_file(path_, text)) return;
    lines_ = split(text, '\n');
    // Drops the empty piece after the final newline; commit() ends each line with a newline, so
    // the file would otherwise grow by one line per rewrite.
    if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string rest = lines_[i];
        std::string t = trim(rest);
        if (t.empty() || t[0] == '#') continue;
        FaultRule r;
        r.line = static_cast<int>(i);
        r.kind = next_word(rest);
        if (command_kind(r.kind)) r.command = next_word(rest);
        // Optional count= and exit= fields, in any order, before the arguments.
        for (;;) {
            // The first word that is not a valid field is put back, as it starts the arguments.
            // "error list count=2 exit=1 E_X some text" gives command "list", count 2, exit code
            // 1, arg "E_X" and message "some text".
            std::string save = rest;
            std::string w = next_word(rest);
            long long n = 0;
            if (starts_with(w, "count=") && parse_int(w.substr(6), n))
                r.count = static_cast<int>(n);
            else if (starts_with(w, "exit=") && parse_int(w.substr(5), n))
                r.exit_code = static_cast<int>(n);
            else {
                rest = save;
                break;
            }
        }
        if (r.kind == "error") {
            r.arg = next_word(rest);
            r.message = text_rest(rest);
        } else {
            r.arg = text_rest(rest);
        }
        if (r.count == 0) continue;
        rules_.push_back(r);
    }
}

// A pattern also covers keys that extend it after a colon: "list" matches "list:vms" but not
// "listing".
static bool key_matches(const std::string& pattern, const std::string& key) {
    if (pattern == "*" || pattern == key) return true;
    return key.size() > pattern.size() && starts_with(key, pattern) && key[pattern.size()] == ':';
}

const FaultRule* Faults::match(const std::string& kind, const std::string& key, bool take) {
    for (auto& r : rules_) {
        if (r.kind != kind || r.count == 0) continue;
        if (command_kind(kind) && !key_matches(r.command, key)) continue;
        // The caller gets a pointer to this copy, which stays valid as the deque grows. It is made
        // before consume(), so it still shows the count before this use.
        taken_.push_back(r);
        if (take) consume(r);
        return &taken_.back();
    }
    return nullptr;
}

void Faults::consume(const FaultRule& rule) {
    for (auto& r : rules_) {
        // Rules are identified by line index. Unlimited ones have count -1 and are never counted
        // down.
        if (r.line != rule.line || r.count <= 0) continue;
        --r.count;
        changed_ = true;
        std::string& line = lines_[static_cast<size_t>(r.line)];
        // The leading "#" turns the line into a comment that load() skips.
        if (r.count == 0) {
            line = "# spent: " + line;
        } else {
            // A positive count comes from a count= field, so there is one to find: "count=3 x"
            // becomes "count=2 x".
            size_t p = line.find("count=");
            size_t e = line.find_first_of(" \t", p);
            line = line.substr(0, p) + "count=" + std::to_string(r.count) +
                   (e == std::string::npos ? "" : line.substr(e));
        }
    }
}

std::vector<FaultRule> Faults::all(const std::string& kind) const {
    std::vector<FaultRule> out;
    for (const auto& r : rules_)
        if (r.kind == kind && r.count != 0) out.push_back(r);
    return out;
}

void Faults::commit() {
    if (!changed_) return;
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    write_file_atomic(path_, text);
    changed_ = false;
}

void log_invocation(const std::string& home, int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) line += ' ';
        line += c_quote(i == 0 ? base_name(argv[0]) : std::string(argv[i]));
    }
    make_dirs(home);
    // One write with O_APPEND keeps concurrent lines whole.
    append_file(home + "/standin-invocations.log", line + "\n");
}

}  // namespace vbsi
