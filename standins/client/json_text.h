// JSON output of the commands (--json) and of the slot's record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quelk_client {

// Indented JSON; bytes that are not UTF-8 (names, log lines from outside) become U+FFFD
// rather than stopping the output.
std::string json_text(const nlohmann::json& j);

}  // namespace quelk_client
