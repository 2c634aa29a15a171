/*
 * Turns a slot's record into JSON text and back, and keeps that text as a file in the slot. Saving
 * goes from the struct through the JSON text to a whole-file write; loading reads the file, parses
 * it and puts the file's path in front of a parse error. Both directions spell out their keys by
 * hand, so a field added to the struct has to be added to the writer and the parser alike. The
 * format number, the working directory and the arguments are required; other keys may be absent
 * and then keep their defaults.
 */
#include "slot_record.h"

#include "json_text.h"
#include "slot.h"

namespace quelk_client {

using nlohmann::json;

// Invalid UTF-8 comes out as the replacement character; the library's default handler would throw
// instead. The status command prints its JSON through this too.
std::string json_text(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string slot_record_json(const SLOT_RECORD& r) {
    json j = {
        {"format", 1},
        {"cwd", r.cwd},
        {"args", r.args},
        {"job_dir", r.job_dir},
        {"slot_dir", r.slot_dir},
        {"app", r.app},
        {"result_name", r.result_name},
        {"slot_number", r.slot_number},
        {"started", r.started},
        {"client_pid", r.client_pid},
        {"job_pid", r.job_pid},
        {"runs", r.runs},
        {"state", r.state},
        {"fraction_done", r.have_fraction ? json(r.fraction) : json(nullptr)},
        {"elapsed", r.elapsed},
        {"cpu_time", r.cpu},
        {"checkpoint",
         {{"elapsed", r.checkpoint_elapsed},
          {"cpu_time", r.checkpoint_cpu},
          {"at", r.checkpoint_at}}},
        {"outcome", r.outcome},
        {"exit_code", r.exit_code},
    };
    // A byte that is not UTF-8 (a file name) must not make the record unwritable.
    return json_text(j) + "\n";
}

bool parse_slot_record(const std::string& text, SLOT_RECORD& r, std::string& error) {
    // Invalid UTF-8 or a wrong type is a bad record, never an exception out of here.
    try {
        json j = json::parse(text);
        if (!j.is_object() || j.value("format", 0) != 1) {
            error = "not a record this quelk-client knows";
            return false;
        }
        // Clears what the caller's record held, so that an absent optional key leaves the default
        // and not a value from an earlier parse. After this line a failure leaves the record
        // partly filled, so it must not be used when the result is false.
        r = SLOT_RECORD{};
        r.cwd = j.at("cwd").get<std::string>();
        r.args = j.at("args").get<std::vector<std::string>>();
        r.job_dir = j.value("job_dir", "");
        r.slot_dir = j.value("slot_dir", "");
        r.app = j.value("app", "");
        r.result_name = j.value("result_name", "");
        r.slot_number = j.value("slot_number", 0);
        r.started = j.value("started", 0LL);
        r.client_pid = j.value("client_pid", 0);
        r.job_pid = j.value("job_pid", 0);
        r.runs = j.value("runs", 0);
        r.state = j.value("state", "");
        // The writer stores null for a fraction that was not reported. Null is no number, so
        // have_fraction stays false and 0 is not taken for real progress.
        if (j.contains("fraction_done") && j["fraction_done"].is_number()) {
            r.have_fraction = true;
            r.fraction = j["fraction_done"].get<double>();
        }
        r.elapsed = j.value("elapsed", 0.0);
        r.cpu = j.value("cpu_time", 0.0);
        if (j.contains("checkpoint") && j["checkpoint"].is_object()) {
            const json& c = j["checkpoint"];
            r.checkpoint_elapsed = c.value("elapsed", 0.0);
            r.checkpoint_cpu = c.value("cpu_time", 0.0);
            r.checkpoint_at = c.value("at", 0LL);
        }
        r.outcome = j.value("outcome", "");
        r.exit_code = j.value("exit_code", -1);
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    // Keys that are present but empty get through the parsing above, so they are refused here.
    if (r.cwd.empty() || r.args.empty()) {
        error = "the record names no command";
        return false;
    }
    return true;
}

std::string save_slot_record(const std::string& slot_dir, const SLOT_RECORD& record) {
    return write_file_whole(slot_dir + "/" + SLOT_RECORD_FILE, slot_record_json(record), 0600);
}

bool load_slot_record(const std::string& slot_dir, SLOT_RECORD& record, std::string& error) {
    std::string text;
    std::string path = slot_dir + "/" + SLOT_RECORD_FILE;
    if (!read_regular_file(path, text, 1 << 20)) {
        error = "no record of a job started by quelk-client (" + path + ")";
        return false;
    }
    if (!parse_slot_record(text, record, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace quelk_client
