// What the client keeps in a slot about the job it runs there: how it was started
// (so `resume` runs it again the same way) and where it stands (for `status`).
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

// The record's file in the slot, readable by its owner only: the command line may
// carry proxy passwords.
inline constexpr const char* SLOT_RECORD_FILE = "quelk_client.json";

struct SLOT_RECORD {
    // How the job was started: the directory the command ran in and its arguments
    // after "run" (without --fresh, which a rerun must not repeat).
    std::string cwd;
    std::vector<std::string> args;
    std::string job_dir;  // absolute, as the session used them
    std::string slot_dir;
    std::string app;
    std::string result_name;
    int slot_number = 0;

    // Where the job stands.
    long long started = 0;  // wall-clock seconds of the session's start
    int client_pid = 0;     // the quelk-client that runs it
    int job_pid = 0;        // the job program of its last run
    int runs = 0;
    std::string state;  // "set up", "running", "ended"
    bool have_fraction = false;
    double fraction = 0;
    double elapsed = 0;  // seconds, as the client counts them
    double cpu = 0;      // CPU seconds, as the job reports them
    double checkpoint_elapsed = 0;
    double checkpoint_cpu = 0;
    long long checkpoint_at = 0;  // wall-clock seconds; 0: no checkpoint yet
    std::string outcome;          // the last run's outcome, in plain words
    int exit_code = -1;           // the session's exit status once it ended
};

// Empty or the reason.
std::string save_slot_record(const std::string& slot_dir, const SLOT_RECORD& record);
// False with the reason when the slot has no readable record.
bool load_slot_record(const std::string& slot_dir, SLOT_RECORD& record, std::string& error);

// The record as JSON text and back (the file's format).
std::string slot_record_json(const SLOT_RECORD& record);
bool parse_slot_record(const std::string& text, SLOT_RECORD& record, std::string& error);

}  // namespace quelk_client
