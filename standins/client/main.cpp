// quelk-client: plays the QUELK client for one job.
#include <cstdio>
#include <string>
#include <vector>

#include "client_options.h"
#include "job_check.h"
#include "machines.h"
#include "session.h"
#include "vmt_version.h"

int main(int argc, char** argv) {
    using namespace quelk_client;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "check") {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
            std::fputs(client_usage(), stdout);
            return 0;
        }
        return check_command(rest);
    }
    if (!args.empty() && (args[0] == "machines" || args[0] == "clean")) {
        std::vector<std::string> names(args.begin() + 1, args.end());
        for (const auto& n : names) {
            if (n == "--help" || n == "-h") {
                std::fputs(client_usage(), stdout);
                return 0;
            }
            if (n.rfind("-", 0) == 0) {
                std::fprintf(stderr, "quelk-client: unknown option '%s'\n", n.c_str());
                return EXIT_USAGE;
            }
        }
        if (args[0] == "machines") {
            if (!names.empty()) {
                std::fputs("quelk-client: machines takes no arguments\n", stderr);
                return EXIT_USAGE;
            }
            return machines_command();
        }
        return clean_command(names);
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
