// End-to-end scenarios: quelk-client runs vmtender in a temporary slot
// against the VirtualBox stand-in, each scenario with its own VirtualBox
// home, so that scenarios run in parallel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "event_log.h"

using quelk_client::EVENT;

struct RUN_RESULT {
    int client_status = -1;  // quelk-client's exit status
    std::vector<EVENT> events;

    // Events of one kind, in order.
    std::vector<EVENT> all(const std::string& kind) const;
    // The first event of a kind (an empty event when there is none).
    EVENT first(const std::string& kind) const;
    // The outcome of run n (0 = the first run).
    EVENT outcome(int run = 0) const;
};

class SCENARIO {
  public:
    explicit SCENARIO(const std::string& name);
    ~SCENARIO();
    SCENARIO(const SCENARIO&) = delete;
    SCENARIO& operator=(const SCENARIO&) = delete;

    std::string root, job, slot, home;

    // Job directory content.
    void use_example(const std::string& name);
    void write_job(const std::string& xml);
    void write_guest(const std::string& script);
    // A file placed in the slot before the client starts (kept by it).
    void write_slot_file(const std::string& name, const std::string& text);
    // A fault rule for the stand-in (appended to its fault file).
    void fault(const std::string& rule);

    // Runs quelk-client with vmtender until it ends. `during` runs beside it
    // and may steer the client with send(); when it fails fatally the job is
    // killed rather than left to the client's timeout.
    RUN_RESULT run(const std::vector<std::string>& client_args,
                   const std::function<void(SCENARIO&)>& during = nullptr,
                   const std::vector<std::string>& environment = {});
    // Control actions for the running client, as for its --at option
    // ("suspend", "quit", "pref:cpu_usage_limit=30+reread", ...).
    void send(const std::string& actions);

    // Waits until the condition holds; false after the timeout.
    static bool wait_until(const std::function<bool()>& condition, double timeout_seconds = 60);
    // Waits until the job's log holds the text n times.
    bool wait_for_log(const std::string& text, double timeout_seconds = 60, int times = 1) const;
    // Waits until the stand-in saw n invocations with all the words.
    bool wait_for_invocations(const std::vector<std::string>& words, int times = 1,
                              double timeout_seconds = 60) const;
    // The client's events of the current run so far.
    std::vector<EVENT> events() const;

    std::string log() const;          // slot/stderr.txt
    std::string invocations() const;  // the stand-in's invocation log
    std::string slot_file(const std::string& name) const;
    bool slot_has(const std::string& name) const;
    // Invocation lines holding every one of the given words.
    int count_invocations(const std::vector<std::string>& words) const;
    // Lines of the job's log that begin, after the time stamp, with the text.
    int count_log_lines(const std::string& text) const;

    // The process id of the last vmtender run, from its log (0 when none).
    int job_pid() const;
    // The machine folder's own VBox.log (not the slot copy).
    std::string machine_log_path() const;

    // Ends VM processes that the stand-in started for this scenario.
    void stop_leftover_vms();

  private:
    bool keep_ = false;
    int command_fd_ = -1;
};

// A job file for a guest program with a shared directory, plus the extra lines.
inline std::string e2e_job_xml(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}
// A guest that runs until its machine is powered off.
inline constexpr const char* E2E_IDLE_GUEST =
    "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);
