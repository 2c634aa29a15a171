// quelk-client resume SLOT: the job of a slot run again exactly as it was started.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client_options.h"
#include "commands.h"
#include "session.h"
#include "slot.h"
#include "slot_record.h"

namespace quelk_client {

namespace {

// A word of the command line as a shell would take it back.
std::string shell_word(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-_./=:+,@%") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int resume_command(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        std::fputs("quelk-client: usage: quelk-client resume SLOT [OPTIONS]\n", stderr);
        return EXIT_USAGE;
    }
    std::string slot = absolute_path(args[0]);
    while (slot.size() > 1 && slot.back() == '/') slot.pop_back();
    SLOT_RECORD record;
    std::string error;
    if (!load_slot_record(slot, record, error)) {
        std::fprintf(stderr,
                     "quelk-client: %s\n  run the job with quelk-client run JOB_DIR --slot %s and "
                     "the options it had\n",
                     error.c_str(), slot.c_str());
        return EXIT_SETUP;
    }
    std::string command = "quelk-client run";
    for (const auto& a : record.args) command += " " + shell_word(a);
    // Relative paths of the command line mean what they meant where it was given.
    if (chdir(record.cwd.c_str()) != 0) {
        std::fprintf(stderr, "quelk-client: cannot go to %s, where the job was started: %s\n",
                     record.cwd.c_str(), std::strerror(errno));
        return EXIT_SETUP;
    }
    CLIENT_OPTIONS options;
    std::vector<std::string> run_args{"run"};
    run_args.insert(run_args.end(), record.args.begin(), record.args.end());
    // Options given to resume are for this run only: they go before the job's own
    // arguments and win over the recorded ones; the record keeps the command as it was.
    auto job_args = std::find(run_args.begin() + 1, run_args.end(), "--");
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") {
            std::fputs("quelk-client: resume keeps the job program's arguments as they were\n",
                       stderr);
            return EXIT_USAGE;
        }
        command += " " + shell_word(args[i]);
    }
    run_args.insert(job_args, args.begin() + 1, args.end());
    if (parse_client_options(run_args, options, error) != PARSE_RESULT::run) {
        if (args.size() > 1) {
            std::fprintf(stderr, "quelk-client: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        std::fprintf(stderr,
                     "quelk-client: the slot's record holds a command this one refuses: %s\n",
                     error.c_str());
        return EXIT_SETUP;
    }
    if (absolute_path(options.slot_dir) != slot) {
        std::fprintf(stderr, "quelk-client: %s holds the record of slot %s; resume that one\n",
                     slot.c_str(), absolute_path(options.slot_dir).c_str());
        return EXIT_SETUP;
    }
    // Emptying the slot again would throw away the very state that is to be resumed.
    options.fresh = false;
    // The job goes on from its last checkpoint, as the client counts it.
    if (record.checkpoint_cpu > 0 || record.checkpoint_elapsed > 0) {
        set_field(options.init.fields, "starting_elapsed_time",
                  std::to_string(record.checkpoint_elapsed));
        set_field(options.init.fields, "wu_cpu_time", std::to_string(record.checkpoint_cpu));
    }
    if (!options.quiet)
        std::printf("quelk-client: resuming (in %s): %s\n", record.cwd.c_str(), command.c_str());
    std::fflush(stdout);
    options.command_args = record.args;
    CLIENT_SESSION session(std::move(options));
    return session.run();
}

}  // namespace quelk_client
