// quelk-client: plays the QUELK client for one job.
#include <cstdio>
#include <string>
#include <vector>

#include "client_options.h"
#include "commands.h"
#include "doctor.h"
#include "job_check.h"
#include "machines.h"
#include "session.h"
#include "vmt_version.h"

namespace {

using namespace quelk_client;

int machines_words(const std::vector<std::string>& words) {
    if (words.size() > 1 || (words.size() == 1 && words[0] != "--json")) {
        std::fputs("quelk-client: usage: quelk-client machines [--json]\n", stderr);
        return EXIT_USAGE;
    }
    return machines_command(!words.empty());
}

int clean_words(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (n.rfind("-", 0) == 0) {
            std::fprintf(stderr, "quelk-client: unknown option '%s'\n", n.c_str());
            return EXIT_USAGE;
        }
    }
    return clean_command(names);
}

struct SUBCOMMAND {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};

// The commands beside "run", each taking the words after its name.
constexpr SUBCOMMAND subcommands[] = {
    {"check", check_command},      //
    {"resume", resume_command},    //
    {"doctor", doctor_command},    //
    {"status", status_command},    //
    {"machines", machines_words},  //
    {"clean", clean_words},        //
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& command : subcommands) {
        if (args.empty() || args[0] != command.name) continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const auto& word : rest) {
            if (word == "--") break;
            if (word == "--help" || word == "-h") {
                std::fputs(client_usage(), stdout);
                return 0;
            }
        }
        return command.run(rest);
    }
    CLIENT_OPTIONS options;
    std::string error;
    switch (parse_client_options(args, options, error)) {
        case PARSE_RESULT::help:
            std::fputs(client_usage(), stdout);
            return 0;
        case PARSE_RESULT::usage:
            std::fputs(client_usage(), stderr);
            return EXIT_USAGE;
        case PARSE_RESULT::version:
            std::puts("quelk-client " VMT_VERSION_TEXT " (client protocol API_VERSION_7.5.1)");
            return 0;
        case PARSE_RESULT::error:
            std::fprintf(stderr, "quelk-client: %s\n(quelk-client --help for usage)\n",
                         error.c_str());
            return EXIT_USAGE;
        case PARSE_RESULT::run:
            break;
    }
    CLIENT_SESSION session(std::move(options));
    return session.run();
}
