/*
 * Turns the arguments of the run command into a CLIENT_OPTIONS, and groups of action words into
 * ACTION lists. parse_client_options checks the command and the job directory itself, lets
 * getopt_long split the rest, and then picks a branch by option name. Values pass through
 * to_double, to_int or split_assignment before they are stored, and --at goes through
 * parse_schedule_item to parse_actions. Failures come back as a result code with a message in
 * error, and the output may be partly filled by then. Rules that depend on several options are
 * applied after the loop, so the order of options does not affect them.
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

namespace quelk_client {

namespace {

// The whole text must be a number. The empty check is needed because strtod converts nothing from
// "" yet leaves end at the terminator, which would pass as 0. errno is cleared first since strtod
// sets it only on error, and isfinite refuses "inf" and "nan", which strtod accepts. So "1e3"
// gives 1000 and "5s" fails. A failed call may still have overwritten value.
bool to_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Both bounds are inclusive and are compared as long, before the cast, so the narrowing is
// lossless as long as min and max themselves fit an int. On failure value keeps what it had. Base
// 10 is fixed: "010" is ten, and "0x10" fails at the x.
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
    // The first "=" splits, so a value may hold more of them: "a=b=c" gives the name a and the
    // value "b=c". "a=" has an empty value but is not self-closing, which keeps it apart from
    // plain "a".
    auto eq = text.find('=');
    // Without "=", eq is npos and substr(0, npos) takes the whole text as the name.
    field.name = text.substr(0, eq);
    field.self_closing = eq == std::string::npos;
    field.value = field.self_closing ? "" : text.substr(eq + 1);
    return valid_element_name(field.name);
}

// A word of the command line and the XML element it adds to a control message.
struct CONTROL_WORD {
    const char* word;
    const char* message;
};

// "reread" and "reread_app_info" are two spellings of one message. The words are compared whole,
// so the order of the entries does not matter.
constexpr CONTROL_WORD control_words[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread", "<reread_app_info/>"},
    {"reread_app_info", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

// A word that maps to an action kind and needs no text, value or number with it.
struct SIMPLE_WORD {
    const char* word;
    ACTION_KIND kind;
};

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

// Appends what one word stands for, trying the two tables first and the words with a prefix after
// them. On failure it sets error and adds nothing, but actions from earlier words of the group
// stay in the list.
bool parse_one_action(const std::string& word, std::vector<ACTION>& actions, std::string& error) {
    // "suspend+resume" becomes one action with the text "<suspend/><resume/>", while
    // "suspend+hold+resume" becomes three, because the merge looks at the last action alone.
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
        actions.push_back({ACTION_KIND::signal, "", "", false, SIGKILL});
        return true;
    }
    // rfind with position 0 tests for a prefix without searching further, and 7 is the length of
    // "signal:". "signal:15" thus passes "15" on to to_int.
    if (word.rfind("signal:", 0) == 0) {
        int number = 0;
        // 0 is refused because kill() with signal 0 delivers nothing and merely tests whether the
        // process exists.
        if (!to_int(word.substr(7), 1, 64, number)) {
            error = "bad signal number in '" + word + "'";
            return false;
        }
        actions.push_back({ACTION_KIND::signal, "", "", false, number});
        return true;
    }
    // Both pairs must deduce to the same type, a const char* with an ACTION_KIND, or the braced
    // list could not be looped over.
    for (auto [prefix, kind] :
         {std::pair{"pref:", ACTION_KIND::set_pref}, std::pair{"init:", ACTION_KIND::set_init}}) {
        std::string p = prefix;
        if (word.rfind(p, 0) == 0) {
            XML_FIELD field;
            // The value cannot contain "+", since parse_actions has already cut the group there:
            // "pref:a=1+2" arrives as "pref:a=1", and "2" then fails as an unknown action.
            if (!split_assignment(word.substr(p.size()), field)) {
                error = "bad element name in '" + word + "'";
                return false;
            }
            // self_closing is carried along so that "pref:NAME" and "pref:NAME=" stay different
            // although both have an empty value.
            actions.push_back({kind, field.name, field.value, field.self_closing, 0});
            return true;
        }
    }
    error = "unknown action '" + word + "'";
    return false;
}

// Every option of "run"; all but the flags take a value ("--opt V" or "--opt=V").
constexpr option long_options[] = {
    {"fresh", no_argument, nullptr, 1},
    {"links", no_argument, nullptr, 1},
    {"sandbox", no_argument, nullptr, 1},
    {"window", no_argument, nullptr, 1},
    {"no-init-data", no_argument, nullptr, 1},
    {"no-heartbeat", no_argument, nullptr, 1},
    {"keys", no_argument, nullptr, 1},
    {"no-keys", no_argument, nullptr, 1},
    {"stdin-commands", no_argument, nullptr, 1},
    {"quiet", no_argument, nullptr, 1},
    {"slot", required_argument, nullptr, 1},
    {"slot-number", required_argument, nullptr, 1},
    {"outbox", required_argument, nullptr, 1},
    {"app", required_argument, nullptr, 1},
    {"checkpoint-period", required_argument, nullptr, 1},
    {"ncpus", required_argument, nullptr, 1},
    {"elapsed", required_argument, nullptr, 1},
    {"cpu-time", required_argument, nullptr, 1},
    {"cpu-limit", required_argument, nullptr, 1},
    {"max-up", required_argument, nullptr, 1},
    {"max-down", required_argument, nullptr, 1},
    {"daily-xfer-mb", required_argument, nullptr, 1},
    {"pref", required_argument, nullptr, 1},
    {"proxy", required_argument, nullptr, 1},
    {"host", required_argument, nullptr, 1},
    {"init", required_argument, nullptr, 1},
    {"prefs-xml", required_argument, nullptr, 1},
    {"init-data-file", required_argument, nullptr, 1},
    {"project-prefs", required_argument, nullptr, 1},
    {"result", required_argument, nullptr, 1},
    {"wu", required_argument, nullptr, 1},
    {"app-name", required_argument, nullptr, 1},
    {"project-dir", required_argument, nullptr, 1},
    {"user-name", required_argument, nullptr, 1},
    {"client-version", required_argument, nullptr, 1},
    {"client-pid", required_argument, nullptr, 1},
    {"shm", required_argument, nullptr, 1},
    {"shm-key", required_argument, nullptr, 1},
    {"shm-size", required_argument, nullptr, 1},
    {"heartbeat-period", required_argument, nullptr, 1},
    {"wss", required_argument, nullptr, 1},
    {"max-wss", required_argument, nullptr, 1},
    {"at", required_argument, nullptr, 1},
    {"restart", required_argument, nullptr, 1},
    {"restart-wait", required_argument, nullptr, 1},
    {"timeout", required_argument, nullptr, 1},
    {"grace", required_argument, nullptr, 1},
    {"progress-interval", required_argument, nullptr, 1},
    {"upload-result", required_argument, nullptr, 1},
    {"events", required_argument, nullptr, 1},
    {"progress", required_argument, nullptr, 1},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Walks the group from left to right with start at the beginning of the next word. Any earlier
// content of actions is dropped. When a later word is bad, the actions parsed before it remain in
// the list, so the caller must go by the return value.
bool parse_actions(const std::string& words, std::vector<ACTION>& actions, std::string& error) {
    actions.clear();
    std::size_t start = 0;
    // The comparison is <= so that a trailing "+" gets one more round: in "hold+" start becomes 5,
    // equal to the size, the word is empty and the group is refused. An empty group fails the same
    // way.
    while (start <= words.size()) {
        // Raw texts take the rest of the group, "+" included.
        if (words.compare(start, 8, "control:") == 0) {
            std::string text = words.substr(start + 8);
            // Leaves the loop for the shared "empty action" error below it.
            if (text.empty()) break;
            // Pushed as an action of its own, without the merging in parse_one_action:
            // "suspend+control:<x/>" gives two control actions, whereas "suspend+resume" gives
            // one.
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
        // For the last word plus is npos, which as a length means the rest of the text. In
        // "hold+release" plus is 4, so the word is the first four characters and start moves on to
        // 5.
        std::string word = words.substr(start, plus == std::string::npos ? plus : plus - start);
        if (word.empty()) break;
        if (!parse_one_action(word, actions, error)) return false;
        if (plus == std::string::npos) return true;
        start = plus + 1;
    }
    error = "empty action in '" + words + "'";
    return false;
}

// The first colon ends the time, and later ones belong to the actions: "5:signal:15" gives at = 5
// and the words "signal:15". The fields of scheduled may have been changed even when the result is
// false.
bool parse_schedule_item(const std::string& item, SCHEDULED_ACTIONS& scheduled,
                         std::string& error) {
    auto colon = item.find(':');
    // The order of the tests matters: the time is converted only once a colon is known to exist,
    // and the sign is tested only after scheduled.at has been set.
    if (colon == std::string::npos || !to_double(item.substr(0, colon), scheduled.at) ||
        scheduled.at < 0) {
        error = "bad schedule item '" + item + "' (expected SECONDS:ACTIONS)";
        return false;
    }
    return parse_actions(item.substr(colon + 1), scheduled.actions, error);
}

// Returns a string literal, so the caller must not free it. The text repeats facts kept elsewhere:
// defaults such as the 8192-byte segment and the 30 s grace come from CLIENT_OPTIONS, and a new
// option also needs an entry in long_options and a branch in parse_client_options.
const char* client_usage() {
    return R"(usage: quelk-client run JOB_DIR [options] [--app PROGRAM] [-- ARGS...]
       quelk-client check JOB_DIR      check a job directory before running it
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

Exit status: 0 finished with status 0; 1 finished with another status;
2 temporary exit; 3 ended without a finish or temporary-exit file (crash);
4 stopped by --timeout; 5 could not set up or start the job; 64 bad usage.
)";
}

// Fills o on top of the values it already has, so it should start out as a default-constructed
// object. A repeated option that sets a plain member overwrites the earlier value, while --at adds
// to the schedule. getopt keeps its state in globals, so two calls must not run at the same time.
PARSE_RESULT parse_client_options(const std::vector<std::string>& args, CLIENT_OPTIONS& o,
                                  std::string& error) {
    error.clear();
    // Looks for help and version before anything is checked, so "run --help" works without a job
    // directory. It stops at "--" so that a --help meant for the job reaches the job.
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") return PARSE_RESULT::help;
        if (a == "--version") return PARSE_RESULT::version;
    }
    if (args.empty() || args[0] != "run") {
        error = args.empty() ? "missing command 'run'" : "unknown command '" + args[0] + "'";
        return PARSE_RESULT::error;
    }
    // An argument beginning with "--" is taken as the first option after a forgotten directory.
    if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
        error = "missing JOB_DIR";
        return PARSE_RESULT::error;
    }
    o.job_dir = args[1];

    std::vector<std::string> argv_text{"quelk-client"};
    argv_text.insert(argv_text.end(), args.begin() + 2, args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, which must not grow or change while argv is
    // in use.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv_text.size());
    // With 0 instead of 1, GNU getopt also resets its hidden state and reads the leading "+"
    // afresh, so the function can be called repeatedly in one process.
    optind = 0;  // a fresh scan (GNU getopt)
    opterr = 0;  // the messages are ours
    // Receives the row of long_options that matched. It is the one way to tell options apart,
    // since the rows all return the same value, 1.
    int index = 0;
    // "+": options end at the first other argument, so the job's own come after "--".
    for (int c; (c = getopt_long(argc, argv.data(), "+:", long_options, &index)) != -1;) {
        // The ":" after "+" in the option string makes a missing value come back as ':' instead of
        // '?', which allows a message of its own.
        if (c == '?' || c == ':') {
            // After a long option optind already points past it, so the argument at fault is the
            // one before. For "--quiet=1" the name is cut to "--quiet".
            std::string given = argv[optind - 1];
            std::string name = given.substr(0, given.find('='));
            // Tells a flag that was given a value, whose name is in the table, from a name that is
            // not there.
            bool known = false;
            for (const option* l = long_options; l->name != nullptr; ++l)
                known = known || name == std::string("--") + l->name;
            error = c == ':' ? "option " + given + " needs a value"
                    : known  ? "option " + name + " takes no value"
                             : "unknown option '" + name + "'";
            return PARSE_RESULT::error;
        }
        // The name comes from the table and not from the argument, because getopt_long accepts
        // abbreviations: "--timeo 5" is handled as "--timeout".
        const std::string a = std::string("--") + long_options[index].name;
        const std::string v = optarg != nullptr ? optarg : "";
        // Flags without a value.
        if (a == "--fresh") {
            o.fresh = true;
            continue;
        }
        if (a == "--links") {
            o.links = true;
            continue;
        }
        if (a == "--sandbox") {
            // Goes into the list that --init also fills, since these flags are plain init data
            // elements and have no member of their own.
            set_field(o.init.fields, "using_sandbox", "1");
            continue;
        }
        if (a == "--window") {
            set_field(o.init.fields, "vbox_window", "1");
            continue;
        }
        if (a == "--no-init-data") {
            o.write_init_data = false;
            continue;
        }
        if (a == "--no-heartbeat") {
            o.heartbeat = false;
            continue;
        }
        if (a == "--keys") {
            // keys is an optional with three states. Setting it here overrides the terminal test,
            // and the later of --keys and --no-keys wins.
            o.keys = true;
            continue;
        }
        if (a == "--no-keys") {
            o.keys = false;
            continue;
        }
        if (a == "--stdin-commands") {
            o.stdin_commands = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }

        // Builds the message from the current option and value and returns the error code, so a
        // branch can refuse a value in one statement.
        auto bad = [&](const char* what) {
            error = "bad value '" + v + "' for " + a + " (" + what + ")";
            return PARSE_RESULT::error;
        };
        double d = 0;
        int n = 0;
        XML_FIELD field;

        if (a == "--slot") {
            // "--slot=" yields an empty value. It is refused because an empty slot_dir means "not
            // given" when the default is chosen after the loop.
            if (v.empty()) return bad("a directory");
            o.slot_dir = v;
        } else if (a == "--slot-number") {
            if (!to_int(v, 0, 1000000, n)) return bad("a number from 0");
            o.slot = n;
        } else if (a == "--outbox") {
            if (v.empty()) return bad("a directory");
            o.outbox_dir = v;
        } else if (a == "--app") {
            if (v.empty()) return bad("a program");
            o.app = v;
        } else if (a == "--checkpoint-period" || a == "--ncpus" || a == "--elapsed" ||
                   a == "--cpu-time") {
            // The conversion is just a check here: the text is stored as typed, so "1e2" stays
            // "1e2" in the field. Fractions pass for --ncpus as well.
            if (!to_double(v, d) || d < 0) return bad("seconds or a count, not negative");
            const char* name = a == "--checkpoint-period" ? "checkpoint_period"
                               : a == "--ncpus"           ? "ncpus"
                               : a == "--elapsed"         ? "starting_elapsed_time"
                                                          : "wu_cpu_time";
            set_field(o.init.fields, name, v);
        } else if (a == "--cpu-limit" || a == "--max-up" || a == "--max-down" ||
                   a == "--daily-xfer-mb") {
            // Unlike the group above, these accept negative numbers, and they go into the global
            // preferences instead of the top-level fields.
            if (!to_double(v, d)) return bad("a number");
            const char* name = a == "--cpu-limit"  ? "cpu_usage_limit"
                               : a == "--max-up"   ? "max_bytes_sec_up"
                               : a == "--max-down" ? "max_bytes_sec_down"
                                                   : "daily_xfer_limit_mb";
            set_field(o.init.global_prefs, name, v);
        } else if (a == "--pref" || a == "--proxy" || a == "--host" || a == "--init") {
            if (!split_assignment(v, field)) return bad("NAME[=VALUE] with an XML name");
            // A reference, so that set_field changes the list inside o.init and not a copy.
            XML_FIELDS& list = a == "--pref"    ? o.init.global_prefs
                               : a == "--proxy" ? o.init.proxy_info
                               : a == "--host"  ? o.init.host_info
                                                : o.init.fields;
            set_field(list, field.name, field.value, field.self_closing);
        } else if (a == "--prefs-xml") {
            // Just the path is kept, here and in the next two branches. Nothing is opened, so a
            // file that does not exist is not noticed while parsing.
            o.prefs_xml_file = v;
        } else if (a == "--init-data-file") {
            o.init_data_file = v;
        } else if (a == "--project-prefs") {
            o.project_prefs_file = v;
        } else if (a == "--result" || a == "--wu" || a == "--app-name" || a == "--project-dir" ||
                   a == "--user-name") {
            const char* name = a == "--result"        ? "result_name"
                               : a == "--wu"          ? "wu_name"
                               : a == "--app-name"    ? "app_name"
                               : a == "--project-dir" ? "project_dir"
                                                      : "user_name";
            set_field(o.init.fields, name, v);
        } else if (a == "--client-version") {
            int major = 0, minor = 0, release = 0;
            char extra = 0;
            // The extra %c catches trailing text: "7.5.1" converts three items, "7.5.1b" four and
            // "7.5" two, and anything but three is refused. %d also reads a minus sign, hence the
            // tests for negative parts.
            if (std::sscanf(v.c_str(), "%d.%d.%d%c", &major, &minor, &release, &extra) != 3 ||
                major < 0 || minor < 0 || release < 0)
                return bad("X.Y.Z");
            set_field(o.init.fields, "major_version", std::to_string(major));
            set_field(o.init.fields, "minor_version", std::to_string(minor));
            set_field(o.init.fields, "release", std::to_string(release));
        } else if (a == "--client-pid") {
            if (v == "self")
                o.pid_mode = PID_MODE::self;
            else if (v == "0")
                o.pid_mode = PID_MODE::zero;
            else if (v == "dead")
                o.pid_mode = PID_MODE::dead;
            else if (to_int(v, 1, INT_MAX, n)) {
                // pid_value has a meaning only in this mode. "0" never gets here, as it has its
                // own mode above.
                o.pid_mode = PID_MODE::given;
                o.pid_value = n;
            } else
                return bad("self, 0, dead or a process id");
        } else if (a == "--shm") {
            if (v == "sysv")
                o.shm_mode = SHM_MODE::sysv;
            else if (v == "mmap")
                o.shm_mode = SHM_MODE::mapped_file;
            else if (v == "none")
                o.shm_mode = SHM_MODE::none;
            else
                return bad("sysv, mmap or none");
        } else if (a == "--shm-key") {
            // 0 would be IPC_PRIVATE and -1 means the mapped file to the job.
            if (!to_int(v, 1, INT_MAX, n)) return bad("a positive key");
            // Since 0 cannot be given, the default of 0 in CLIENT_OPTIONS remains distinguishable
            // from a key the user chose.
            o.shm_key = n;
        } else if (a == "--shm-size") {
            // 1 << 24 is 16777216 bytes. Size 0 is let through at this point because whether it is
            // allowed depends on --shm, which may still follow.
            if (!to_int(v, 0, 1 << 24, n)) return bad("bytes, at most 16 MiB");
            o.shm_size = static_cast<std::size_t>(n);
        } else if (a == "--heartbeat-period") {
            if (!to_double(v, d) || d < 0.05 || d > 3600) return bad("0.05 to 3600 seconds");
            o.heartbeat_period = d;
        } else if (a == "--wss" || a == "--max-wss") {
            if (!to_double(v, d) || d < 0) return bad("bytes");
            (a == "--wss" ? o.wss : o.max_wss) = d;
        } else if (a == "--at") {
            SCHEDULED_ACTIONS item;
            // Returns directly instead of through bad, which would replace the more exact message
            // that parse_schedule_item has left in error.
            if (!parse_schedule_item(v, item, error)) return PARSE_RESULT::error;
            // Items are kept in command-line order and are not sorted by time.
            o.schedule.push_back(std::move(item));
        } else if (a == "--restart") {
            if (!to_int(v, 0, 1000000, n)) return bad("a count");
            o.restarts = n;
        } else if (a == "--restart-wait" || a == "--timeout" || a == "--grace" ||
                   a == "--progress-interval") {
            if (!to_double(v, d) || d < 0) return bad("seconds");
            (a == "--restart-wait" ? o.restart_wait
             : a == "--timeout"    ? o.timeout
             : a == "--grace"      ? o.grace
                                   : o.progress_interval) = d;
        } else if (a == "--upload-result") {
            auto eq = v.find('=');
            // A name is required before the first "=", and the status may be any int, negative
            // ones included: "forced.txt=-127" stores -127. Giving a name again replaces its
            // status.
            if (eq == std::string::npos || eq == 0 ||
                !to_int(v.substr(eq + 1), INT_MIN, INT_MAX, n))
                return bad("NAME=STATUS");
            o.upload_results[v.substr(0, eq)] = n;
        } else if (a == "--events") {
            o.events_file = v;
        } else if (a == "--progress") {
            if (v == "auto")
                o.progress = PROGRESS_MODE::automatic;
            else if (v == "bar")
                o.progress = PROGRESS_MODE::bar;
            else if (v == "lines")
                o.progress = PROGRESS_MODE::lines;
            else if (v == "none")
                o.progress = PROGRESS_MODE::none;
            else
                return bad("auto, bar, lines or none");
        } else {
            // Reached by an option that is in long_options but has no branch above.
            error = "unknown option '" + a + "'";
            return PARSE_RESULT::error;
        }
    }
    if (optind < argc) {
        // getopt stops at the first plain argument or just behind "--", and the argument before
        // optind tells which. For "-- a b" argv is the program name, "--", a, b, and optind is 2.
        // For a lone "a" optind is 1, with nothing but the program name before it, so it is
        // refused.
        if (optind < 2 || std::strcmp(argv[optind - 1], "--") != 0) {
            error = "unexpected argument '" + std::string(argv[optind]) + "'";
            return PARSE_RESULT::error;
        }
        // argv was built one to one from argv_text, so optind is a valid position in both.
        o.app_args.assign(argv_text.begin() + optind, argv_text.end());
    }
    // Checked after the loop so that --shm and --shm-size may come in either order.
    if (o.shm_mode == SHM_MODE::sysv && o.shm_size == 0) {
        error = "a SysV segment needs --shm-size of at least 1";
        return PARSE_RESULT::error;
    }
    if (o.slot_dir.empty()) o.slot_dir = "slots/" + std::to_string(o.slot);
    while (o.slot_dir.size() > 1 && o.slot_dir.back() == '/') o.slot_dir.pop_back();
    // Must follow the removal of trailing slashes: "work/" becomes "work" and the outbox
    // "work.out". With the slash left on it would be "work/.out", inside the slot.
    if (o.outbox_dir.empty()) o.outbox_dir = o.slot_dir + ".out";
    // Applied last, so --quiet wins over --progress wherever the two stand.
    if (o.quiet) o.progress = PROGRESS_MODE::none;
    return PARSE_RESULT::run;
}

}  // namespace quelk_client
