// What the client reports about this computer in the init data's host_info.
#pragma once

#include <string>

#include "init_data_writer.h"

namespace quelk_client {

// Processor, memory, disk (of `dir`), operating system and host name, as
// host_info elements. The feature list is cut to what the job's buffer holds,
// keeping the flags that decide hardware acceleration.
XML_FIELDS detect_host_info(const std::string& dir);

// Fit a blank-separated flag list into `limit` characters; "vmx", "svm" and
// "hypervisor" (when present) go first so a cut never drops them.
std::string fit_feature_list(const std::string& flags, std::size_t limit);

}  // namespace quelk_client
