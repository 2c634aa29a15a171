// The commands of quelk-client beside `run`, `check`, `machines` and `clean`.
#pragma once

#include <string>
#include <vector>

namespace quelk_client {

// resume SLOT: runs the job of the slot again as its record says it was started.
int resume_command(const std::vector<std::string>& args);
// status [--json] [SLOT...]: each slot's job, processes, machine, progress and last log line.
int status_command(const std::vector<std::string>& args);

}  // namespace quelk_client
