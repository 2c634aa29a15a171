// The command line of quelk-client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "init_data_writer.h"

namespace quelk_client {

enum class ACTION_KIND {
    control,          // text for control_in (words of one group are one message)
    heartbeat_text,   // one raw message for heartbeat_in
    network_suspend,  // heartbeats carry <suspend_network/> from now on
    network_resume,   // heartbeats without it
    heartbeat_off,    // stop sending heartbeats
    heartbeat_on,     // send them again
    hold,             // stop taking the job's messages (its channels fill up)
    release,          // take them again
    trickle_down,     // <have_trickle_down/> on trickle_in
    upload_status,    // <upload_file_status/> on trickle_in
    signal,           // a signal to the job process
    set_pref,         // change a global preference and rewrite init_data.xml
    set_init,         // change a top-level init data element and rewrite it
};

struct ACTION {
    ACTION_KIND kind = ACTION_KIND::control;
    std::string text;   // message text; element name for set_pref/set_init
    std::string value;  // element value for set_pref/set_init
    bool self_closing = false;
    int number = 0;  // signal number
};

struct SCHEDULED_ACTIONS {
    double at = 0;  // seconds after the first start of the job
    std::vector<ACTION> actions;
};

// Words joined by "+": suspend resume quit abort reread network_available
// network_suspend network_resume heartbeat_off heartbeat_on hold release
// trickle_down upload_status kill signal:N pref:NAME[=VALUE] init:NAME[=VALUE],
// and control:TEXT or heartbeat:TEXT, which take the rest of the group as text.
// Control words of one group go out as one control message.
bool parse_actions(const std::string& words, std::vector<ACTION>& actions, std::string& error);
// "T:WORDS" with T in seconds.
bool parse_schedule_item(const std::string& item, SCHEDULED_ACTIONS& scheduled, std::string& error);

enum class SHM_MODE { sysv, mapped_file, none };
enum class PID_MODE { self, zero, dead, given };
enum class PROGRESS_MODE { automatic, bar, lines, none };

struct CLIENT_OPTIONS {
    // The arguments after "run", as given: kept in the slot for `resume`.
    std::vector<std::string> command_args;
    std::string job_dir;
    std::string slot_dir;
    std::string outbox_dir;
    int slot = 0;
    bool fresh = false;
    bool links = false;

    std::string app = "vmtender";
    std::vector<std::string> app_args;

    // Init data: top-level fields, preferences, proxy and host overrides.
    bool write_init_data = true;
    std::string init_data_file;  // given whole instead of written from the options
    INIT_DATA_SETTINGS init;     // only what the command line gave; defaults are added later
    std::string prefs_xml_file;
    std::string project_prefs_file;

    PID_MODE pid_mode = PID_MODE::self;
    int pid_value = 0;

    SHM_MODE shm_mode = SHM_MODE::sysv;
    int shm_key = 0;
    std::size_t shm_size = 8192;

    bool heartbeat = true;
    double heartbeat_period = 1.0;
    double wss = 0;
    double max_wss = 0;

    std::vector<SCHEDULED_ACTIONS> schedule;
    std::optional<bool> keys;  // unset: on when standard input is a terminal
    bool stdin_commands = false;

    int restarts = 0;
    double restart_wait = 1.0;
    double timeout = 0;
    double grace = 30;  // after the timeout's quit request, seconds before a kill
    std::map<std::string, int> upload_results;

    std::string events_file;
    PROGRESS_MODE progress = PROGRESS_MODE::automatic;
    double progress_interval = 5.0;
    bool quiet = false;
    bool verbose = false;  // the job's log lines on the terminal as they are written
    bool check = true;     // look the job over first and refuse it with errors
};

enum class PARSE_RESULT { run, help, usage, version, error };

PARSE_RESULT parse_client_options(const std::vector<std::string>& args, CLIENT_OPTIONS& options,
                                  std::string& error);

const char* client_usage();

// Exit statuses of quelk-client.
enum CLIENT_EXIT {
    EXIT_FINISHED_OK = 0,
    EXIT_FINISHED_ERROR = 1,
    EXIT_TEMPORARY = 2,
    EXIT_NO_OUTCOME = 3,
    EXIT_TIMEOUT = 4,
    EXIT_SETUP = 5,
    EXIT_USAGE = 64,
};

}  // namespace quelk_client
