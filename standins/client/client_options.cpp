/*
 * Turns the arguments of "run" into a CLIENT_OPTIONS, and words joined by "+" into a list of
 * ACTIONs. parse_client_options() checks the command and JOB_DIR itself and lets getopt_long()
 * walk the rest; the index it reports picks a row of option_rows, and apply_option() stores the
 * value as that row says. parse_actions() is usable alone and also serves --at through
 * parse_schedule_item(). A refusal leaves a message in `error`, while fields set by earlier
 * options keep their new values. The scan uses getopt's global variables, so two parses must not
 * run at the same time.
 */
#include "client_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "similar.h"

namespace quelk_client {

namespace {

// The whole text must be one finite number: "2.5s" leaves end at the "s", "1e999" sets errno, and
// "inf" and "nan" parse but are not finite. value is overwritten even when the result is false.
bool to_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod() sets errno on a range error but does not clear it on success, so an old error would
    // make a good number look bad.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Plain base 10: "010" is 10 and "0x10" is refused at the "x". The callers pass bounds that fit an
// int, so the cast after the check loses nothing, and value is written on success only.
bool to_int(const std::string& text, long min, long max, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    value = static_cast<int>(v);
    return true;
}

// NAME[=VALUE]: no "=" makes a self-closing element (a flag that is on).
bool split_assignment(const std::string& text, XML_FIELD& field) {
    // Splits at the first "=": "a=b=c" is name "a" with value "b=c". "a=" has an empty value but
    // is not self-closing; "a" alone is. Without "=" the position is npos, and substr() then takes
    // the whole text as the name.
    auto eq = text.find('=');
    field.name = text.substr(0, eq);
    field.self_closing = eq == std::string::npos;
    field.value = field.self_closing ? "" : text.substr(eq + 1);
    // field is filled before the name is judged, so after false it must not be used.
    return valid_element_name(field.name);
}

struct CONTROL_WORD {
    const char* word;
    const char* message;
};

// Words that stand for a message; the message goes into the action's text. Two spellings lead to
// the same reread message.
constexpr CONTROL_WORD control_words[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread", "<reread_app_info/>"},
    {"reread_app_info", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

struct SIMPLE_WORD {
    const char* word;
    ACTION_KIND kind;
};

// Words that need nothing but a kind; the other members of the action stay empty.
constexpr SIMPLE_WORD simple_words[] = {
    {"network_suspend", ACTION_KIND::network_suspend},
    {"network_resume", ACTION_KIND::network_resume},
    {"heartbeat_off", ACTION_KIND::heartbeat_off},
    {"heartbeat_on", ACTION_KIND::heartbeat_on},
    {"hold", ACTION_KIND::hold},
    {"release", ACTION_KIND::release},
    {"trickle_down", ACTION_KIND::trickle_down},
    {"upload_status", ACTION_KIND::upload_status},
};

// Tries whole words first, then the prefixes "signal:", "pref:" and "init:". Success adds one
// action or lengthens the last one; failure sets error and leaves the list as it was.
bool parse_one_action(const std::string& word, std::vector<ACTION>& actions, std::string& error) {
    for (const auto& c : control_words) {
        if (word == c.word) {
            // Consecutive control words share one message.
            if (!actions.empty() && actions.back().kind == ACTION_KIND::control)
                actions.back().text += c.message;
            else
                actions.push_back({ACTION_KIND::control, c.message, "", false, 0});
            return true;
        }
    }
    for (const auto& s : simple_words) {
        if (word == s.word) {
            actions.push_back({s.kind, "", "", false, 0});
            return true;
        }
    }
    if (word == "kill") {
        // The same action that "signal:9" gives.
        actions.push_back({ACTION_KIND::signal, "", "", false, SIGKILL});
        return true;
    }
    // rfind() with position 0 can match at the start only, so this is a prefix test; the 7 below
    // is the length of "signal:".
    if (word.rfind("signal:", 0) == 0) {
        int number = 0;
        if (!to_int(word.substr(7), 1, 64, number)) {
            error = "bad signal number in '" + word + "'";
            return false;
        }
        actions.push_back({ACTION_KIND::signal, "", "", false, number});
        return true;
    }
    // Both prefixes take NAME[=VALUE] and differ in the kind alone. The value cannot contain "+",
    // because parse_actions() has already cut the word there.
    for (auto [prefix, kind] :
         {std::pair{"pref:", ACTION_KIND::set_pref}, std::pair{"init:", ACTION_KIND::set_init}}) {
        std::string p = prefix;
        if (word.rfind(p, 0) == 0) {
            XML_FIELD field;
            if (!split_assignment(word.substr(p.size()), field)) {
                error = "bad element name in '" + word + "'";
                return false;
            }
            actions.push_back({kind, field.name, field.value, field.self_closing, 0});
            return true;
        }
    }
    error = "unknown action '" + word + "'";
    return false;
}

}  // namespace

// Splits at "+" and handles the words from left to right. The list is cleared first; if a later
// word is refused, the actions before it stay in the list, so it is of use only when the result is
// true.
bool parse_actions(const std::string& words, std::vector<ACTION>& actions, std::string& error) {
    actions.clear();
    std::size_t start = 0;
    // With "<=" a trailing "+" is noticed: in "suspend+" start becomes 8, equal to the size, where
    // compare(), find() and substr() are still valid and give an empty word. The same holds for an
    // empty text.
    while (start <= words.size()) {
        // Raw texts take the rest of the group, "+" included.
        if (words.compare(start, 8, "control:") == 0) {
            std::string text = words.substr(start + 8);
            // An empty text leaves the loop for the message about an empty action.
            if (text.empty()) break;
            // Pushed as an action of its own, so it does not join control words before it:
            // "quit+control:X" gives two actions.
            actions.push_back({ACTION_KIND::control, text, "", false, 0});
            return true;
        }
        if (words.compare(start, 10, "heartbeat:") == 0) {
            std::string text = words.substr(start + 10);
            if (text.empty()) break;
            actions.push_back({ACTION_KIND::heartbeat_text, text, "", false, 0});
            return true;
        }
        auto plus = words.find('+', start);
        // When there is no further "+", npos as the count takes everything up to the end.
        std::string word = words.substr(start, plus == std::string::npos ? plus : plus - start);
        if (word.empty()) break;
        if (!parse_one_action(word, actions, error)) return false;
        if (plus == std::string::npos) return true;
        start = plus + 1;
    }
    error = "empty action in '" + words + "'";
    return false;
}

// Reads SECONDS:ACTIONS. The time is stored before the actions are parsed, so a false result can
// leave scheduled partly filled.
bool parse_schedule_item(const std::string& item, SCHEDULED_ACTIONS& scheduled,
                         std::string& error) {
    // Only the first colon separates, so "5:signal:9" is time 5 with the action "signal:9".
    auto colon = item.find(':');
    // The missing colon is tested first, which keeps the two later tests from working on text that
    // has no time in it.
    if (colon == std::string::npos || !to_double(item.substr(0, colon), scheduled.at) ||
        scheduled.at < 0) {
        error = "bad schedule item '" + item + "' (expected SECONDS:ACTIONS)";
        return false;
    }
    // A bad action keeps the message parse_actions() wrote, which names the word and not the whole
    // item.
    return parse_actions(item.substr(colon + 1), scheduled.actions, error);
}

// Fixed text: the option names and defaults in it are written by hand and do not follow
// option_rows or CLIENT_OPTIONS, so a change there has to be repeated here. The raw string ends at
// the first closing parenthesis followed by a double quote, so the text must not contain that
// pair.
const char* client_usage() {
    return R"(usage: quelk-client run JOB_DIR [options] [--app PROGRAM] [-- ARGS...]
       quelk-client resume SLOT        run a slot's job again as it was started
       quelk-client check JOB_DIR      check a job directory before running it
       quelk-client doctor             can this host run VM jobs? PASS/WARN/FAIL per check
       quelk-client machines           list the machines made for jobs
       quelk-client clean [MACHINE...] power them off and unregister them
                                       (all of them without names; files are kept)

Plays the QUELK client for one job: prepares a slot from JOB_DIR, writes
init_data.xml, creates the shared memory segment, starts PROGRAM in the slot
and talks to it until it ends.

Slot
  --slot DIR                slot directory (default: slots/N, N the slot number)
  --slot-number N           slot number (default 0)
  --fresh                   empty the slot directory first
  --links                   give job files as soft-link files, not copies
  --outbox DIR              collected trickle-ups and uploads (default: SLOT.out)
Init data
  --checkpoint-period S     checkpoint period in seconds (default 300)
  --ncpus N                 processors for the job (default 1)
  --cpu-limit PCT           preference cpu_usage_limit
  --max-up BPS, --max-down BPS   preferences max_bytes_sec_up / _down
  --daily-xfer-mb MB        preference daily_xfer_limit_mb
  --pref NAME[=VALUE]       any global preference (no value: <NAME/>)
  --prefs-xml FILE          extra XML inside global_preferences
  --proxy NAME[=VALUE]      a proxy_info element
  --host NAME[=VALUE]       a host_info element (others are detected)
  --init NAME[=VALUE]       any top-level init data element
  --project-prefs FILE      project preferences content
  --result NAME, --wu NAME, --app-name NAME, --project-dir DIR, --user-name NAME
  --sandbox                 using_sandbox 1
  --window                  vbox_window 1
  --elapsed S               starting_elapsed_time
  --cpu-time S              wu_cpu_time
  --client-version X.Y.Z    client version (default 7.5.1)
  --no-init-data            write no init_data.xml (the job runs standalone)
  --init-data-file FILE     use FILE as init_data.xml, as it is
  --client-pid self|0|dead|N   client_pid: ours, 0, a process that has ended, N
Shared memory
  --shm sysv|mmap|none      SysV segment (default), "quelk_mmap_file", or none
                            (the init data then names a key without a segment)
  --shm-key N               SysV key (default: a free random key)
  --shm-size BYTES          segment size (default 8192)
Heartbeats
  --no-heartbeat            send none
  --heartbeat-period S      default 1
  --wss BYTES, --max-wss BYTES   working-set figures in heartbeats
Control
  --at T:ACTIONS            at T seconds after the first start, e.g. 5:suspend
                            ACTIONS joined by "+": suspend resume quit abort
                            reread network_available network_suspend
                            network_resume heartbeat_off heartbeat_on hold
                            release trickle_down upload_status kill signal:N
                            pref:NAME[=V] init:NAME[=V] control:TEXT heartbeat:TEXT
  --keys, --no-keys         keyboard control (default: on when stdin is a terminal)
  --stdin-commands          read lines of ACTIONS from standard input
Run
  --restart N               restart up to N times after a temporary exit
  --restart-wait S          wait at most S seconds before restarting (default 1)
  --timeout S               after S seconds ask the job to quit, and kill it
                            if it has not ended --grace S later (default 30)
  --upload-result NAME=N    answer uploads of NAME with status N
Output
  --events FILE             event log, one tab-separated line per event
  --progress auto|bar|lines|none
  --progress-interval S     seconds between plain progress lines (default 5)
  --quiet                   no progress and no event lines on the terminal
  --verbose                 the job's log (stderr.txt) line by line as it is written
Checks
  --no-check                run the job even when `quelk-client check` finds errors
                            (by default a VM job with errors is refused before it starts;
                            --check turns the check back on)

Exit status: 0 finished with status 0; 1 finished with another status;
2 temporary exit; 3 ended without a finish or temporary-exit file (crash);
4 stopped by --timeout; 5 could not set up or start the job; 64 bad usage.
)";
}

namespace {

// How an option of "run" is taken. Options alike share a kind; a row names its field.
enum class KIND {
    flag,         // no value: sets `flag` true
    flag_off,     // no value: sets `flag` false
    init_one,     // no value: init data `field` = 1
    keys,         // no value: keyboard control on (`field` "on") or off
    path,         // a file or directory into `text` (`what`: must not be empty)
    init_number,  // a number, not negative, into init data `field`
    pref_number,  // a number into preference `field`
    init_text,    // any text into init data `field`
    assignment,   // NAME[=VALUE] into the list `field` names
    seconds,      // seconds, not negative, into `number`
    bytes,        // a byte count, not negative, into `number`
    special,      // its own code below
};

// Rows are filled by position, so a new member belongs at the end or every row shifts. The kind
// decides which members are used, and apply_option() follows flag, text or number without testing
// for null; a row must therefore set the one its kind needs.
struct OPTION_ROW {
    const char* name;
    KIND kind;
    const char* field = nullptr;
    // Pointers to members, so a constant table can name a field and apply_option() can reach it in
    // whichever CLIENT_OPTIONS it is given.
    bool CLIENT_OPTIONS::*flag = nullptr;
    std::string CLIENT_OPTIONS::*text = nullptr;
    double CLIENT_OPTIONS::*number = nullptr;
    // Says what the value should be, for the message. On a path row it also decides whether an
    // empty value is refused: null allows one.
    const char* what = nullptr;
};

using O = CLIENT_OPTIONS;
// parse_client_options() copies the rows in this order to getopt's table and uses the index it
// gets back on this one. Options that share a field, such as check and no-check, overwrite each
// other, so the last one given counts.
const OPTION_ROW option_rows[] = {
    {"fresh", KIND::flag, nullptr, &O::fresh},
    {"links", KIND::flag, nullptr, &O::links},
    {"stdin-commands", KIND::flag, nullptr, &O::stdin_commands},
    {"quiet", KIND::flag, nullptr, &O::quiet},
    {"verbose", KIND::flag, nullptr, &O::verbose},
    {"no-check", KIND::flag_off, nullptr, &O::check},
    {"check", KIND::flag, nullptr, &O::check},
    {"no-init-data", KIND::flag_off, nullptr, &O::write_init_data},
    {"no-heartbeat", KIND::flag_off, nullptr, &O::heartbeat},
    {"sandbox", KIND::init_one, "using_sandbox"},
    {"window", KIND::init_one, "vbox_window"},
    {"keys", KIND::keys, "on"},
    {"no-keys", KIND::keys, "off"},
    {"slot", KIND::path, nullptr, nullptr, &O::slot_dir, nullptr, "a directory"},
    {"outbox", KIND::path, nullptr, nullptr, &O::outbox_dir, nullptr, "a directory"},
    {"app", KIND::path, nullptr, nullptr, &O::app, nullptr, "a program"},
    {"prefs-xml", KIND::path, nullptr, nullptr, &O::prefs_xml_file},
    {"init-data-file", KIND::path, nullptr, nullptr, &O::init_data_file},
    {"project-prefs", KIND::path, nullptr, nullptr, &O::project_prefs_file},
    {"events", KIND::path, nullptr, nullptr, &O::events_file},
    {"checkpoint-period", KIND::init_number, "checkpoint_period"},
    {"ncpus", KIND::init_number, "ncpus"},
    {"elapsed", KIND::init_number, "starting_elapsed_time"},
    {"cpu-time", KIND::init_number, "wu_cpu_time"},
    {"cpu-limit", KIND::pref_number, "cpu_usage_limit"},
    {"max-up", KIND::pref_number, "max_bytes_sec_up"},
    {"max-down", KIND::pref_number, "max_bytes_sec_down"},
    {"daily-xfer-mb", KIND::pref_number, "daily_xfer_limit_mb"},
    {"result", KIND::init_text, "result_name"},
    {"wu", KIND::init_text, "wu_name"},
    {"app-name", KIND::init_text, "app_name"},
    {"project-dir", KIND::init_text, "project_dir"},
    {"user-name", KIND::init_text, "user_name"},
    {"pref", KIND::assignment, "global_prefs"},
    {"proxy", KIND::assignment, "proxy_info"},
    {"host", KIND::assignment, "host_info"},
    {"init", KIND::assignment, "fields"},
    {"restart-wait", KIND::seconds, nullptr, nullptr, nullptr, &O::restart_wait},
    {"timeout", KIND::seconds, nullptr, nullptr, nullptr, &O::timeout},
    {"grace", KIND::seconds, nullptr, nullptr, nullptr, &O::grace},
    {"progress-interval", KIND::seconds, nullptr, nullptr, nullptr, &O::progress_interval},
    {"wss", KIND::bytes, nullptr, nullptr, nullptr, &O::wss},
    {"max-wss", KIND::bytes, nullptr, nullptr, nullptr, &O::max_wss},
    {"slot-number", KIND::special},
    {"client-version", KIND::special},
    {"client-pid", KIND::special},
    {"shm", KIND::special},
    {"shm-key", KIND::special},
    {"shm-size", KIND::special},
    {"heartbeat-period", KIND::special},
    {"at", KIND::special},
    {"restart", KIND::special},
    {"upload-result", KIND::special},
    {"progress", KIND::special},
};

// Names the kinds without a value; a kind added to KIND takes a value unless it is listed here
// too.
bool takes_value(KIND k) {
    return k != KIND::flag && k != KIND::flag_off && k != KIND::init_one && k != KIND::keys;
}

// One of the words, as its index; -1 when the value is none of them.
int choice(const std::string& v, std::initializer_list<const char*> words) {
    int i = 0;
    for (const char* w : words) {
        if (v == w) return i;
        ++i;
    }
    return -1;
}

// The options that take their value their own way.
bool apply_special(const std::string& a, const std::string& v, CLIENT_OPTIONS& o, std::string& what,
                   std::string& error) {
    int n = 0;
    double d = 0;
    if (a == "slot-number") {
        what = "a number from 0";
        if (!to_int(v, 0, 1000000, n)) return false;
        o.slot = n;
    } else if (a == "client-version") {
        what = "X.Y.Z";
        int major = 0, minor = 0, release = 0;
        char extra = 0;
        // The %c catches anything after the third number: "7.5.1" converts 3 items, "7.5.1b"
        // converts 4 and "7.5" just 2, so 3 is the only count that fits.
        if (std::sscanf(v.c_str(), "%d.%d.%d%c", &major, &minor, &release, &extra) != 3 ||
            major < 0 || minor < 0 || release < 0)
            return false;
        // The three fields are set together after the check; a refused version changes none of
        // them.
        set_field(o.init.fields, "major_version", std::to_string(major));
        set_field(o.init.fields, "minor_version", std::to_string(minor));
        set_field(o.init.fields, "release", std::to_string(release));
    } else if (a == "client-pid") {
        what = "self, 0, dead or a process id";
        // The words are tried before the number, so "0" picks its own mode and a process id starts
        // at 1.
        int c = choice(v, {"self", "0", "dead"});
        if (c >= 0) {
            // The index follows the order of the words above, so the two must be changed together.
            o.pid_mode = c == 0 ? PID_MODE::self : c == 1 ? PID_MODE::zero : PID_MODE::dead;
        } else {
            if (!to_int(v, 1, INT_MAX, n)) return false;
            o.pid_mode = PID_MODE::given;
            o.pid_value = n;
        }
    } else if (a == "shm") {
        what = "sysv, mmap or none";
        int c = choice(v, {"sysv", "mmap", "none"});
        if (c < 0) return false;
        o.shm_mode = c == 0 ? SHM_MODE::sysv : c == 1 ? SHM_MODE::mapped_file : SHM_MODE::none;
    } else if (a == "shm-key") {
        // 0 would be IPC_PRIVATE and -1 means the mapped file to the job.
        what = "a positive key";
        if (!to_int(v, 1, INT_MAX, n)) return false;
        o.shm_key = n;
    } else if (a == "shm-size") {
        what = "bytes, at most 16 MiB";
        // 1 << 24 is 16777216, which is 16 MiB. A size of 0 passes here because the mode may not
        // be known yet; parse_client_options() refuses it for SysV at the end.
        if (!to_int(v, 0, 1 << 24, n)) return false;
        o.shm_size = static_cast<std::size_t>(n);
    } else if (a == "heartbeat-period") {
        what = "0.05 to 3600 seconds";
        if (!to_double(v, d) || d < 0.05 || d > 3600) return false;
        o.heartbeat_period = d;
    } else if (a == "at") {
        SCHEDULED_ACTIONS item;
        // Leaves what empty: the message is already in error, and apply_option() passes it on as
        // it stands.
        if (!parse_schedule_item(v, item, error)) return false;
        // Repeated --at options add up, in the order given and not sorted by time.
        o.schedule.push_back(std::move(item));
    } else if (a == "restart") {
        what = "a count";
        if (!to_int(v, 0, 1000000, n)) return false;
        o.restarts = n;
    } else if (a == "upload-result") {
        what = "NAME=STATUS";
        auto eq = v.find('=');
        // The name must not be empty, and the status may be negative. As the first "=" separates,
        // "a=b=3" is refused because "b=3" is not a number.
        if (eq == std::string::npos || eq == 0 || !to_int(v.substr(eq + 1), INT_MIN, INT_MAX, n))
            return false;
        // Naming the same upload again replaces its status.
        o.upload_results[v.substr(0, eq)] = n;
    } else if (a == "progress") {
        what = "auto, bar, lines or none";
        int c = choice(v, {"auto", "bar", "lines", "none"});
        if (c < 0) return false;
        // In the order of the words passed to choice(), whose result is the index.
        const PROGRESS_MODE modes[] = {PROGRESS_MODE::automatic, PROGRESS_MODE::bar,
                                       PROGRESS_MODE::lines, PROGRESS_MODE::none};
        o.progress = modes[c];
    }
    return true;
}

// Takes one option's value as its row says; false with `error` set when it is refused.
bool apply_option(const OPTION_ROW& row, const std::string& v, CLIENT_OPTIONS& o,
                  std::string& error) {
    // The expected form of the value, used only if the message at the end is built.
    std::string what;
    double d = 0;
    XML_FIELD field;
    bool ok = true;
    switch (row.kind) {
        case KIND::flag:
            o.*row.flag = true;
            break;
        case KIND::flag_off:
            o.*row.flag = false;
            break;
        case KIND::init_one:
            set_field(o.init.fields, row.field, "1");
            break;
        case KIND::keys:
            o.keys = std::strcmp(row.field, "on") == 0;
            break;
        case KIND::path:
            what = row.what != nullptr ? row.what : "";
            // Value checks come before the store here and in the cases below, so a refused value
            // leaves o unchanged.
            ok = row.what == nullptr || !v.empty();
            if (ok) o.*row.text = v;
            break;
        case KIND::init_number:
            what = "seconds or a count, not negative";
            ok = to_double(v, d) && d >= 0;
            // Stored as the text that was typed: "1e3" stays "1e3". The number in d serves for the
            // check alone.
            if (ok) set_field(o.init.fields, row.field, v);
            break;
        case KIND::pref_number:
            what = "a number";
            // Unlike the init numbers, a preference may be negative.
            ok = to_double(v, d);
            if (ok) set_field(o.init.global_prefs, row.field, v);
            break;
        case KIND::init_text:
            set_field(o.init.fields, row.field, v);
            break;
        case KIND::assignment: {
            what = "NAME[=VALUE] with an XML name";
            ok = split_assignment(v, field);
            std::string list = row.field;
            // The last branch takes whatever list name is left, which is "fields" for --init. A
            // row with another list name needs a branch of its own, or its values end up there.
            XML_FIELDS& fields = list == "global_prefs" ? o.init.global_prefs
                                 : list == "proxy_info" ? o.init.proxy_info
                                 : list == "host_info"  ? o.init.host_info
                                                        : o.init.fields;
            // self_closing goes along so that "NAME" and "NAME=" stay different, though both have
            // an empty value.
            if (ok) set_field(fields, field.name, field.value, field.self_closing);
            break;
        }
        case KIND::seconds:
        case KIND::bytes:
            what = row.kind == KIND::seconds ? "seconds" : "bytes";
            ok = to_double(v, d) && d >= 0;
            if (ok) o.*row.number = d;
            break;
        case KIND::special:
            ok = apply_special(row.name, v, o, what, error);
            // A message already written by --at is kept. This relies on error being empty before
            // each option, which holds because parse_client_options() clears it and stops at the
            // first refusal.
            if (!ok && !error.empty()) return false;
            break;
    }
    // For example: bad value '-1' for --timeout (seconds).
    if (!ok) error = "bad value '" + v + "' for --" + row.name + " (" + what + ")";
    return ok;
}

// The closest option name, for a misspelt one ("" when none is near).
std::string closest_option(const std::string& given) {
    std::string best;
    // Starting at 3 with a strict "<" below admits distances up to 2. On a tie the earlier row is
    // kept.
    std::size_t best_distance = 3;
    for (const auto& row : option_rows) {
        std::size_t d = edit_distance(given, row.name);
        if (d < best_distance) {
            best_distance = d;
            best = row.name;
        }
    }
    return best;
}

}  // namespace

// Settles help and version first, then the command, JOB_DIR and the options, and last the defaults
// that depend on several of them. Only PARSE_RESULT::run means that o is complete.
PARSE_RESULT parse_client_options(const std::vector<std::string>& args, CLIENT_OPTIONS& o,
                                  std::string& error) {
    error.clear();
    // Help and version win over mistakes elsewhere on the line, so this comes before the command
    // is checked. What follows "--" belongs to the job and is not looked at.
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") return PARSE_RESULT::help;
        if (a == "--version") return PARSE_RESULT::version;
    }
    if (args.empty()) return PARSE_RESULT::usage;
    if (args[0] != "run") {
        std::string near;
        // The words serve the hint alone. If several are near, the last one in the list is named.
        for (const char* command :
             {"run", "resume", "check", "doctor", "status", "machines", "clean"})
            if (edit_distance(args[0], command) <= 2) near = command;
        error = "unknown command '" + args[0] + "'" +
                (near.empty() ? "" : " (did you mean '" + near + "'?)");
        return PARSE_RESULT::error;
    }
    // An option in the place of the directory means that the directory was left out, so "run
    // --fresh" is not taken as a job called "--fresh".
    if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
        error = "missing JOB_DIR";
        return PARSE_RESULT::error;
    }
    o.job_dir = args[1];
    // JOB_DIR and everything after it, kept as given.
    o.command_args.assign(args.begin() + 1, args.end());

    // getopt starts at element 1, so a program name fills element 0. The strings are copied
    // because getopt wants char pointers into text it may treat as writable.
    std::vector<std::string> argv_text{"quelk-client"};
    argv_text.insert(argv_text.end(), args.begin() + 2, args.end());
    std::vector<char*> argv;
    // Takes pointers into the strings, so argv_text must not grow or change from here on.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv_text.size());
    std::vector<option> long_options;
    // Every row returns the same value, 1, which says only that an option matched; which one it
    // was comes through index. The row order must be that of option_rows for this to work.
    for (const auto& row : option_rows)
        long_options.push_back(
            {row.name, takes_value(row.kind) ? required_argument : no_argument, nullptr, 1});
    // getopt_long() finds the end of the table by a row of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});
    optind = 0;  // a fresh scan (GNU getopt)
    opterr = 0;  // the messages are ours
    int index = 0;
    // "+": options end at the first other argument, so the job's own come after "--".
    for (int c; (c = getopt_long(argc, argv.data(), "+:", long_options.data(), &index)) != -1;) {
        if (c == '?' || c == ':') {
            // For a long option optind has already moved past it, so the refused text is one
            // element back.
            std::string given = argv[optind - 1];
            std::string name = given.substr(0, given.find('='));
            // A known name under '?' means a value was given to an option that takes none:
            // "--quiet=1" is cut to "--quiet", which is in the table.
            bool known = false;
            for (const auto& row : option_rows)
                known = known || name == std::string("--") + row.name;
            // A hint is looked up for long options only, without their dashes, as the table has
            // none.
            std::string near = name.rfind("--", 0) == 0 ? closest_option(name.substr(2)) : "";
            error = c == ':' ? "option " + given + " needs a value"
                    : known  ? "option " + name + " takes no value"
                             : "unknown option '" + name + "'" +
                                  (near.empty() ? "" : " (did you mean --" + near + "?)");
            return PARSE_RESULT::error;
        }
        // optarg is null for an option without a value, and a std::string cannot be built from
        // null.
        if (!apply_option(option_rows[index], optarg != nullptr ? optarg : "", o, error))
            return PARSE_RESULT::error;
    }
    // Something is left after the options. It must follow "--"; otherwise it is a stray word. An
    // optind of 1 means the scan stopped at the very first argument, with only the program name
    // before it.
    if (optind < argc) {
        if (optind < 2 || std::strcmp(argv[optind - 1], "--") != 0) {
            error = "unexpected argument '" + std::string(argv[optind]) + "'";
            return PARSE_RESULT::error;
        }
        // The "+" keeps getopt from reordering argv, so optind is also the right position in
        // argv_text.
        o.app_args.assign(argv_text.begin() + optind, argv_text.end());
    }
    // Checked after the loop because --shm and --shm-size may come in either order.
    if (o.shm_mode == SHM_MODE::sysv && o.shm_size == 0) {
        error = "a SysV segment needs --shm-size of at least 1";
        return PARSE_RESULT::error;
    }
    // Waits until now so that --slot-number counts wherever it stands. Number 3 gives "slots/3".
    if (o.slot_dir.empty()) o.slot_dir = "slots/" + std::to_string(o.slot);
    while (o.slot_dir.size() > 1 && o.slot_dir.back() == '/') o.slot_dir.pop_back();
    // Built after trailing slashes are gone: "jobs/s1/" has become "jobs/s1", so the outbox lies
    // beside the slot as "jobs/s1.out" and not inside it.
    if (o.outbox_dir.empty()) o.outbox_dir = o.slot_dir + ".out";
    // --quiet overrides --progress, whichever was given last.
    if (o.quiet) o.progress = PROGRESS_MODE::none;
    return PARSE_RESULT::run;
}

}  // namespace quelk_client
