/*
 * Connects the driver's runtime port to the process-wide client runtime: each method passes its
 * arguments to a quelk_* call or touches a flag in quelk_status, converting between int and bool
 * or between C strings and std::string where needed. The class holds no data of its own. The two
 * methods that end the job are reached through the base class's public wrappers, which abort if
 * they come back.
 */
#include "driver/ports.h"

#include "job/vbox_job.h"
#include "runtime/quelk_api.h"
#include "support/wrapper_log.h"

// Flags are loaded anew at each call, so two reads within one pass may differ.
bool QUELK_RUNTIME::no_heartbeat() { return quelk_status.no_heartbeat.load() != 0; }
bool QUELK_RUNTIME::quit_request() { return quelk_status.quit_request.load() != 0; }
bool QUELK_RUNTIME::abort_request() { return quelk_status.abort_request.load() != 0; }
bool QUELK_RUNTIME::suspended() { return quelk_status.suspended.load() != 0; }
bool QUELK_RUNTIME::reread_app_info() { return quelk_status.reread_app_info.load() != 0; }
void QUELK_RUNTIME::set_reread_app_info(bool on) { quelk_status.reread_app_info.store(on ? 1 : 0); }
bool QUELK_RUNTIME::network_suspended() { return quelk_status.network_suspended.load() != 0; }
bool QUELK_RUNTIME::standalone() { return quelk_standalone() != 0; }
int QUELK_RUNTIME::load_init_data() { return quelk_load_init_data(); }
void QUELK_RUNTIME::copy_init_data(APP_INIT_DATA& aid) { quelk_copy_init_data_p(&aid); }
std::string QUELK_RUNTIME::job_file() {
    char path[JOB_FILE_PATH_SIZE];
    quelk_follow_link(JOB_FILE_NAME, path, sizeof path);
    return path;
}

int QUELK_RUNTIME::report_status(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                 double fraction_done, double bytes_sent, double bytes_received) {
    return quelk_report_status(other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent,
                               bytes_received);
}

int QUELK_RUNTIME::report_progress(double cpu_time, double checkpoint_cpu_time,
                                   double fraction_done) {
    return quelk_report_progress(cpu_time, checkpoint_cpu_time, fraction_done);
}

bool QUELK_RUNTIME::checkpoint_due() { return quelk_checkpoint_due() != 0; }
void QUELK_RUNTIME::checkpoint_done() { quelk_checkpoint_done(); }

void QUELK_RUNTIME::save_graphics_status(double cpu_time, double elapsed_time,
                                         double fraction_done) {
    quelk_save_graphics_status(cpu_time, elapsed_time, fraction_done);
}

int QUELK_RUNTIME::send_trickle_up(const char* variety, const char* text) {
    return quelk_send_trickle_up(variety, text);
}
int QUELK_RUNTIME::upload_file(const std::string& name) { return quelk_upload_file(name); }
int QUELK_RUNTIME::upload_result(const std::string& name) { return quelk_upload_result(name); }
void QUELK_RUNTIME::announce_web_graphics(const char* url) { quelk_announce_web_graphics(url); }
void QUELK_RUNTIME::announce_remote_desktop(const char* addr) {
    quelk_announce_remote_desktop(addr);
}

void QUELK_RUNTIME::do_finish_with_message(int status, const char* message, bool is_notice) {
    // A null message is what finish passes; it goes straight to the plain call, and is_notice is
    // then not used.
    if (message) quelk_finish_with_message(status, message, is_notice);
    quelk_finish(status);
}

void QUELK_RUNTIME::do_exit_temporarily(int delay, const char* reason, bool is_notice) {
    quelk_exit_temporarily(delay, reason, is_notice);
    // Reached only if the call above comes back. Without this line control would return to the
    // base class's exit_temporarily, and the process would abort instead of ending with status 0.
    quelk_fail_temporary_exit(reason);
}
