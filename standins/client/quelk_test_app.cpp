// A small job that speaks the client protocol through the runtime, for the
// cross-process tests of quelk-client and the runtime. It records what the
// runtime tells it in "app_events.txt" in its slot (the event-log format) and
// performs scripted calls:
//   quelk_test_app [--duration S] [--finish STATUS] [--at T:ACTION]...
// ACTION: trickle:VARIETY:TEXT  upload:NAME  upload_bad:NAME  web:URL  rdp:ADDR
//         finish:STATUS[:MESSAGE[:notice]]  temp:DELAY[:REASON[:notice]]
//         temp_once:DELAY (temporary exit in the first run, finish 0 later)
//         segv  status:FRACTION (one extra status report)
// Quit and a lost client end it with a temporary exit of 86400 s, abort with
// a finish of 194, as the wrapper does.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "event_log.h"
#include "runtime/quelk_api.h"

namespace {

using quelk_client::EVENT_LOG;

// A scripted call: `at` is in seconds after the start, and `done` keeps it from running again on
// later passes.
struct STEP {
    double at;
    std::string action;
    bool done = false;
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Cuts at most max_parts - 1 times, so the last part keeps further separators: "v:a:b" with 2
// parts gives "v" and "a:b". Even an empty text gives one part, which lets perform read parts[0]
// without a check.
std::vector<std::string> split(const std::string& text, char sep, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        auto pos = text.find(sep, start);
        if (pos == std::string::npos) break;
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

EVENT_LOG app_log;
// Last known result of each file asked for; the main loop polls every name in it and logs changes.
std::map<std::string, int> upload_results;

void log_init_data(const char* kind) {
    // A fresh copy is taken on each call, so the entry shows what the runtime holds at that
    // moment, such as after quelk_load_init_data.
    APP_INIT_DATA aid;
    quelk_copy_init_data(aid);
    app_log.add(kind,
                {{"standalone", std::to_string(quelk_standalone())},
                 {"slot", std::to_string(aid.slot)},
                 {"client_pid", std::to_string(aid.client_pid)},
                 {"shm_key", std::to_string(aid.shm_key)},
                 {"checkpoint_period", std::to_string(aid.checkpoint_period)},
                 {"ncpus", std::to_string(aid.ncpus)},
                 {"result_name", aid.result_name},
                 {"user_name", aid.user_name},
                 {"project_dir", aid.project_dir},
                 {"cpu_usage_limit", std::to_string(aid.global_preferences.cpu_usage_limit)},
                 {"max_bytes_sec_up", std::to_string(aid.global_preferences.max_bytes_sec_up)},
                 {"wu_cpu_time", std::to_string(aid.wu_cpu_time)},
                 {"starting_elapsed_time", std::to_string(aid.starting_elapsed_time)}});
}

// Runs one scripted action. The ending actions log their event before the call, since that call is
// meant to end the job. The four parts are verb, argument, text and the notice word, so a finish
// message or a reason cannot itself hold a colon.
void perform(const std::string& action) {
    auto parts = split(action, ':', 4);
    const std::string& verb = parts[0];
    std::string arg = parts.size() > 1 ? parts[1] : "";
    if (verb == "trickle") {
        // The text may hold colons, so the action is split again after the 8 characters of
        // "trickle:", into the variety and all the rest.
        auto rest = split(action.substr(8), ':', 2);
        std::string text = rest.size() > 1 ? rest[1] : "";
        int r = quelk_send_trickle_up(rest[0].c_str(), text.c_str());
        app_log.add("trickle_sent", {{"variety", rest[0]}, {"result", std::to_string(r)}});
    } else if (verb == "upload" || verb == "upload_bad") {
        // upload_bad skips writing the file, so the upload is asked for under a name this step did
        // not create.
        if (verb == "upload") {
            FILE* f = std::fopen(arg.c_str(), "w");
            if (f != nullptr) {
                std::fprintf(f, "contents of %s\n", arg.c_str());
                std::fclose(f);
            }
        }
        int r = quelk_upload_file(arg);
        // Start value for the poll in main: a result other than -161 is logged as a change.
        upload_results[arg] = -161;
        app_log.add("upload_asked", {{"name", arg}, {"result", std::to_string(r)}});
    } else if (verb == "web") {
        // The parts are cut at every colon of a URL, so everything after the 4 characters of
        // "web:" is passed on instead; rdp does the same for an address with a port.
        quelk_announce_web_graphics(action.substr(4).c_str());
    } else if (verb == "rdp") {
        quelk_announce_remote_desktop(action.substr(4).c_str());
    } else if (verb == "status") {
        int r = quelk_report_progress(cpu_seconds(), 0, std::atof(arg.c_str()));
        app_log.add("status_sent", {{"result", std::to_string(r)}});
    } else if (verb == "finish") {
        int status = std::atoi(arg.c_str());
        app_log.add("finishing", {{"status", arg}});
        if (parts.size() > 2)
            quelk_finish_with_message(status, parts[2].c_str(),
                                      parts.size() > 3 && parts[3] == "notice");
        quelk_finish(status);
    } else if (verb == "temp") {
        app_log.add("temporary_exit", {{"delay", arg}});
        const char* reason = parts.size() > 2 ? parts[2].c_str() : nullptr;
        quelk_exit_temporarily(std::atoi(arg.c_str()), reason,
                               parts.size() > 3 && parts[3] == "notice");
    } else if (verb == "temp_once") {
        // A temporary exit in the first run only; later runs finish with 0.
        if (access("ran_once", F_OK) != 0) {
            // The marker has to exist before the exit, since a later run in this directory learns
            // from it that it is not the first.
            FILE* f = std::fopen("ran_once", "w");
            if (f != nullptr) std::fclose(f);
            app_log.add("temporary_exit", {{"delay", arg}});
            quelk_exit_temporarily(std::atoi(arg.c_str()), "first run", false);
        }
        app_log.add("finishing", {{"status", "0"}});
        quelk_finish(0);
    } else if (verb == "segv") {
        app_log.add("crashing");
        std::raise(SIGSEGV);
    } else {
        app_log.add("unknown_action", {{"action", action}});
    }
}

// `flag` points at the runtime's live value; `last` is the value logged last, and the one main
// acts on for abort, quit and a lost heartbeat.
struct WATCHED {
    const char* name;
    std::atomic<int>* flag;
    int last;
};

}  // namespace

int main(int argc, char** argv) {
    double duration = 0;
    int finish_status = 0;
    std::vector<STEP> steps;
    // Arguments are read in pairs: a last one without a value is ignored, and so is a pair with an
    // unknown option.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--duration")
            duration = std::atof(v.c_str());
        else if (a == "--finish")
            finish_status = std::atoi(v.c_str());
        else if (a == "--at") {
            // Only the first colon ends the time, so 5:finish:3 runs finish:3 at 5 s.
            auto colon = v.find(':');
            if (colon != std::string::npos)
                steps.push_back({std::atof(v.substr(0, colon).c_str()), v.substr(colon + 1)});
        }
    }
    double start = quelk_client::monotonic_seconds();
    app_log.open("app_events.txt", start, true);  // restarts add to it

    RUNTIME_OPTIONS options{1, 1, 1};
    int r = quelk_start(&options);
    app_log.add("started", {{"result", std::to_string(r)}});
    log_init_data("init_data");

    RUNTIME_STATUS& status = quelk_status;
    WATCHED watched[] = {{"suspended", &status.suspended, 0},
                         {"quit_request", &status.quit_request, 0},
                         {"abort_request", &status.abort_request, 0},
                         {"reread_app_info", &status.reread_app_info, 0},
                         {"network_suspended", &status.network_suspended, 0},
                         {"no_heartbeat", &status.no_heartbeat, 0}};
    double last_wss = 0, last_max_wss = 0;
    double next_report = start + 1;
    double checkpoint_cpu = 0;

    // One pass about every 0.1 s. The loop has no way out of its own: the process ends through the
    // finish and temporary-exit calls, or by a signal.
    for (;;) {
        usleep(100000);
        double now = quelk_client::monotonic_seconds();
        double t = now - start;
        for (auto& w : watched) {
            // Read once, so that the value logged is also the one compared and kept.
            int v = w.flag->load();
            if (v != w.last) {
                w.last = v;
                app_log.add("flag", {{"name", w.name}, {"value", std::to_string(v)}});
            }
        }
        if (status.wss.load() != last_wss || status.max_wss.load() != last_max_wss) {
            last_wss = status.wss;
            last_max_wss = status.max_wss;
            app_log.add("wss", {{"wss", std::to_string(last_wss)},
                                {"max_wss", std::to_string(last_max_wss)}});
        }
        if (status.reread_app_info.load()) {
            // Cleared before loading, so a request that comes in during the load sets it again and
            // is served on the next pass.
            status.reread_app_info = 0;
            quelk_load_init_data();
            log_init_data("reread");
        }
        for (auto& [name, result] : upload_results) {
            int now_result = quelk_upload_result(name);
            if (now_result != result) {
                result = now_result;
                app_log.add("upload_result", {{"name", name}, {"status", std::to_string(result)}});
            }
        }
        // Act on the values just logged, not on a fresher read: a request that
        // arrives in between waits for the next pass, so none goes unlogged.
        auto logged = [&watched](std::string_view name) {
            for (const auto& w : watched)
                if (name == w.name) return w.last;
            return 0;
        };
        const int abort_request = logged("abort_request"), quit_request = logged("quit_request"),
                  no_heartbeat = logged("no_heartbeat");
        // Abort is tested before quit, so with both set the job finishes with 194 instead of
        // leaving temporarily.
        if (abort_request) {
            app_log.add("aborting");
            quelk_finish(194);
        }
        if (quit_request || no_heartbeat) {
            app_log.add("leaving", {{"why", quit_request ? "quit" : "no_heartbeat"}});
            quelk_exit_temporarily(86400, nullptr, false);
        }
        // Steps due in the same pass run in command-line order, not by their times. They come
        // before the duration check, so a step set for exactly the duration still runs.
        for (auto& step : steps) {
            if (!step.done && t >= step.at) {
                step.done = true;
                perform(step.action);
            }
        }
        if (quelk_checkpoint_due()) {
            // Kept for the later progress reports, which send it beside the current CPU time.
            checkpoint_cpu = cpu_seconds();
            quelk_checkpoint_done();
            app_log.add("checkpoint", {{"cpu", std::to_string(checkpoint_cpu)}});
        }
        // No regular report goes out while suspended. next_report counts from now, so missed
        // reports are not made up.
        if (now >= next_report && !status.suspended.load()) {
            next_report = now + 1;
            // With a duration of 12, t = 3 gives 0.25. Without one the fraction stays 0 and the
            // job runs until a step or a request ends it.
            double fraction = duration > 0 ? std::min(1.0, t / duration) : 0;
            int rr = quelk_report_progress(cpu_seconds(), checkpoint_cpu, fraction);
            if (rr != 0) app_log.add("status_dropped", {{"result", std::to_string(rr)}});
        }
        if (duration > 0 && t >= duration) {
            app_log.add("finishing", {{"status", std::to_string(finish_status)}});
            quelk_finish(finish_status);
        }
    }
}
