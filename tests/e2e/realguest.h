// Scenarios whose machine is a real Linux guest under QEMU (the stand-in boots the guest
// bundle that scripts/build-guest makes). Without QEMU or the bundle they are skipped.
#pragma once

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace realguest {

// Why real-guest scenarios cannot run here, or "" when they can.
std::string missing();

// The job: its description (inside vbox_job, beside the real guest's defaults), the
// program the guest runs (a busybox sh script) and the guest bundle as its disk image.
void use_real_guest(SCENARIO& s, const std::string& job_extra, const std::string& program);
// The bundle as the disk image of a job directory that already has its files.
void add_bundle(SCENARIO& s);

// A line the guest printed, with the VM process's time stamp (seconds since its start).
struct LINE {
    double host = 0;
    std::string text;
};
// The guest's lines in a VBox.log file, in order.
std::vector<LINE> guest_lines(const std::string& vbox_log);

// The body of GET / from 127.0.0.1:port, or "" when there is no answer within the time.
std::string http_get(int port, double timeout_seconds);
// The host port of the web application's forward (0 while vmtender has not written it).
int web_port(const SCENARIO& s);

// The VM process's pid, from the job's log (0 before the start).
int vm_pid(const SCENARIO& s);

}  // namespace realguest
