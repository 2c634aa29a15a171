// Single keys on a terminal, command lines on a non-terminal standard input.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "session.h"
#include "session_internal.h"

namespace quelk_client {

void CLIENT_SESSION::read_input(double now) {
    char buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) stdin_open_ = false;
        if (keys_ != nullptr && n == 0) {
            delete keys_;
            keys_ = nullptr;
        }
        return;
    }
    if (keys_ != nullptr && keys_->active()) {
        for (ssize_t i = 0; i < n; ++i) {
            const char* word = nullptr;
            switch (buffer[i]) {
                case 's':
                    word = "suspend";
                    break;
                case 'r':
                    word = "resume";
                    break;
                case 'q':
                    word = "quit";
                    break;
                case 'a':
                    word = "abort";
                    break;
                case 'p':
                    word = "reread";
                    break;
                case 'n':
                    word = network_suspended_ ? "network_resume" : "network_suspend";
                    break;
                case 'h':
                    word = heartbeat_on_ ? "heartbeat_off" : "heartbeat_on";
                    break;
                case 'k':
                    word = "kill";
                    break;
                default:
                    break;
            }
            std::vector<ACTION> actions;
            std::string error;
            if (word != nullptr && parse_actions(word, actions, error)) {
                log_.add("key", {{"action", word}});
                run_actions(actions, now);
            }
        }
        return;
    }
    stdin_buffer_.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = stdin_buffer_.find('\n'); nl != std::string::npos;
         nl = stdin_buffer_.find('\n')) {
        std::string line = stdin_buffer_.substr(0, nl);
        stdin_buffer_.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::vector<ACTION> actions;
        std::string error;
        if (parse_actions(line, actions, error)) {
            log_.add("command", {{"line", line}});
            run_actions(actions, now);
        } else {
            message(error);
        }
    }
}

}  // namespace quelk_client
