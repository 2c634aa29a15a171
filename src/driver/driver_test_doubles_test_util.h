// Test doubles for the driver: a controller that records every operation,
// a runtime whose ends of the job throw instead of exiting, a clock that
// only moves when asked, and a temporary slot directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/ports.h"
#include "runtime/app_init_data.h"
#include "support/temp_dir_test_util.h"
#include "support/test_clock_test_util.h"
#include "vmcontrol/vbox_base.h"

// How the job ended, thrown by FAKE_RUNTIME's finish and temporary exit.
struct JOB_END {
    // Says how value is to be read: true means a delay in seconds, false a finish status.
    bool temporary;
    int value;  // finish status or temporary delay
    // A null reason or message arrives here as an empty string, so a test cannot tell the two
    // apart.
    std::string reason;
    bool notice;
};

// Most overrides log their call and return a scripted result; the rest give a fixed answer and
// leave no trace. Commands also move the inherited flags active, paused and network_disabled, so
// that the driver sees the effect of what it ordered.
class FAKE_VM : public VBOX_BASE {
  public:
    std::vector<std::string> calls;
    // Keyed by the op given to record, which is not always the method's name: "clear", "dss" and
    // "restore" are short forms. With {-1, 0} under "start_vm" the first start returns -1, and the
    // second and later ones 0.
    std::map<std::string, std::deque<int>> results;  // scripted results, 0 when none left
    // The log_shows_ tests search vm_log_tail, not this text, so a marker put here reaches them
    // only once the text read has been stored there.
    std::string vm_log;                              // what read_vm_log finds now
    std::string trace_log;                           // what read_trace_log finds now
    double cpu_time_value = 0;
    double bytes_sent_value = 0;
    double bytes_received_value = 0;
    unsigned long exit_status_value = 0;
    bool host_info_ok = true;
    std::string host_info_message;
    // Runs on every poll, to script the machine's state.
    std::function<void(FAKE_VM&)> on_poll;

    // Starts as a running machine, so a pass needs no script; a test of a machine that never comes
    // up clears the flag itself.
    FAKE_VM() { active = true; }

    // Uses up the oldest scripted result. An operation without a script, or with its script used
    // up, gives 0.
    int next(const std::string& op) {
        auto it = results.find(op);
        if (it == results.end() || it->second.empty()) return 0;
        int r = it->second.front();
        it->second.pop_front();
        return r;
    }
    // The call text carries the arguments and op does not, so one script serves both
    // poll_vm_state(true) and poll_vm_state(false).
    int record(const std::string& call, const std::string& op) {
        calls.push_back(call);
        return next(op);
    }
    // The calls that are not in the list of names to leave out.
    std::vector<std::string> calls_without(std::initializer_list<std::string> skip) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            bool drop = false;
            // Matches by prefix: "log_shows_" drops every log test and "poll_vm_state" drops both
            // of its argument forms. An empty string in the list would drop everything.
            for (const auto& s : skip) drop = drop || c.rfind(s, 0) == 0;
            if (!drop) out.push_back(c);
        }
        return out;
    }

    int setup_environment() override { return record("setup_environment", "setup_environment"); }
    int create_vm() override { return record("create_vm", "create_vm"); }
    int register_vm() override { return record("register_vm", "register_vm"); }
    int deregister_vm(bool d) override {
        return record("deregister_vm(" + b(d) + ")", "deregister_vm");
    }
    int clear_stale_registration() override { return record("clear_stale_registration", "clear"); }
    int poll_vm_state(bool log_changes) override {
        // The result is taken before on_poll runs, so one that the hook queues serves the next
        // poll. The hook runs even when this poll is scripted to fail.
        int r = record("poll_vm_state(" + b(log_changes) + ")", "poll_vm_state");
        if (on_poll) on_poll(*this);
        return r;
    }
    int start_vm() override { return record("start_vm", "start_vm"); }
    int stop_vm() override {
        int r = record("stop_vm", "stop_vm");
        // Cleared even when the scripted result is a failure, unlike paused below, which changes
        // only on 0.
        active = false;
        return r;
    }
    int poweroff_vm() override {
        int r = record("poweroff_vm", "poweroff_vm");
        active = false;
        return r;
    }
    int pause_vm() override {
        int r = record("pause_vm", "pause_vm");
        // A failed pause leaves the flag alone, so with {-1, 0} scripted it takes two calls before
        // the machine shows as paused.
        if (r == 0) paused = true;
        return r;
    }
    int resume_vm() override {
        int r = record("resume_vm", "resume_vm");
        if (r == 0) paused = false;
        return r;
    }
    int take_snapshot(double e) override {
        // The number is in default stream format, so 0 is logged as "take_snapshot(0)", and a
        // large value is rounded to six significant digits.
        return record("take_snapshot(" + num(e) + ")", "take_snapshot");
    }
    int delete_stale_snapshots(bool a) override {
        return record("delete_stale_snapshots(" + b(a) + ")", "dss");
    }
    int restore_current_snapshot() override {
        return record("restore_current_snapshot", "restore");
    }
    int prepare_and_start(bool restore) override {
        // Leaves active as it was; a test whose machine comes up later has to change the flag
        // itself, for example in on_poll.
        return record("prepare_and_start(" + b(restore) + ")", "prepare_and_start");
    }
    void shutdown_and_remove() override {
        record("shutdown_and_remove", "");
        active = false;
    }
    void dump_logs(bool text) override { record("dump_logs(" + b(text) + ")", ""); }
    void print_status_reports() override { record("print_status_reports", ""); }
    void echo_guest_log() override {}
    int check_registration() override { return record("check_registration", "check_registration"); }
    bool check_host_info(std::string& message) override {
        record("check_host_info", "");
        // Written whatever the verdict, so a message set by the test also replaces the caller's
        // text when the check passes.
        message = host_info_message;
        return host_info_ok;
    }
    bool has_settings_file() override { return false; }
    bool check_disk_registration() override { return false; }
    bool has_extension_pack() override { return false; }
    bool log_shows_vtx_disabled() override {
        return logged("vtx_disabled", "VERR_VMX_MSR_LOCKED_OR_DISABLED");
    }
    bool log_shows_vtx_in_use() override {
        return logged("vtx_in_use", "VERR_VMX_IN_VMX_ROOT_MODE");
    }
    bool log_shows_vtx_missing() override { return logged("vtx_missing", "VERR_VMX_NO_VMX"); }
    bool log_shows_power_up_failure() override { return false; }
    bool log_shows_host_out_of_memory() override {
        return logged("host_out_of_memory", "VERR_NO_MEMORY");
    }
    bool log_shows_guest_out_of_memory() override {
        // Unlike the log tests that go through logged, this one adds nothing to calls.
        return vm_log_tail.find("EXIT_OUT_OF_MEMORY") != std::string::npos;
    }
    // Whatever version is asked about, the installed one counts as newer, so the branches for
    // older versions are not reached through this test.
    bool version_newer_than(int, int, int) override { return true; }
    int find_guest_additions(std::string&) override { return -161; }
    bool get_slot_dir(std::string& d) override {
        // Looked up at each call, so it is the directory of the TEMP_SLOT in force, provided the
        // test has one.
        d = std::filesystem::current_path().string();
        return true;
    }
    int find_default_interface(std::string&) override { return -161; }
    int get_bytes_sent(double& v) override {
        int r = record("get_bytes_sent", "get_bytes_sent");
        // On a scripted failure the caller's variable keeps its old value.
        if (r == 0) v = bytes_sent_value;
        return r;
    }
    int get_bytes_received(double& v) override {
        int r = record("get_bytes_received", "get_bytes_received");
        if (r == 0) v = bytes_received_value;
        return r;
    }
    int find_process_id() override { return 0; }
    int get_exit_status(unsigned long& s) override {
        record("get_exit_status", "");
        s = exit_status_value;
        return 0;
    }
    double get_cpu_time() override {
        record("get_cpu_time", "");
        return cpu_time_value;
    }
    int read_service_log(std::string&, bool, unsigned) override { return 0; }
    int read_vm_log(std::string& text, bool, unsigned) override {
        record("read_vm_log", "");
        text = vm_log;
        return 0;
    }
    int read_trace_log(std::string& text, bool, unsigned) override {
        text = trace_log;
        return 0;
    }
    int set_network_enabled(bool e) override {
        // Follows the request even when the scripted result is a failure.
        network_disabled = !e;
        return record("set_network_enabled(" + b(e) + ")", "set_network_enabled");
    }
    int set_cpu_throttle(int p) override {
        // With an empty op the result comes from the queue under "", which all operations recorded
        // that way share; a script there would be used up by whichever comes first.
        return record("set_cpu_throttle(" + std::to_string(p) + ")", "");
    }
    int set_network_throttle(int k) override {
        return record("set_network_throttle(" + std::to_string(k) + ")", "");
    }
    int floppy_receive(std::string&) override { return 1; }
    int floppy_send(const std::string& data) override {
        floppy_data = data;
        int r = record("floppy_send", "floppy_send");
        // Success is the number of bytes, so "abc" gives 3; a scripted value other than 0 replaces
        // it. The data is kept in floppy_data either way.
        return r ? r : static_cast<int>(data.size());
    }
    int lower_priority() override { return record("lower_priority", ""); }
    int normal_priority() override { return record("normal_priority", ""); }

    std::string floppy_data;

    static std::string b(bool v) { return v ? "true" : "false"; }
    static std::string num(double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    }

  private:
    bool logged(const char* name, const char* marker) {
        // Noted before the search, so calls shows which log tests were asked, and in what order,
        // even when none matched.
        calls.push_back(std::string("log_shows_") + name);
        return vm_log_tail.find(marker) != std::string::npos;
    }
};

// The flags answer with what the test has set, and reading them is not logged. Reports, uploads
// and announcements go to calls, trickles to a list of their own.
class FAKE_RUNTIME : public RUNTIME_PORT {
  public:
    bool no_heartbeat_flag = false, quit_flag = false, abort_flag = false, suspended_flag = false;
    bool reread_flag = false, network_suspended_flag = false, standalone_flag = false;
    bool checkpoint_due_flag = false;
    // Unlike FAKE_VM's scripts, these results are not used up: they hold until the test changes
    // them.
    int report_status_result = 0;
    int trickle_result = 0;
    int upload_file_result = 0;
    std::map<std::string, int> upload_results;  // -161 for names not listed
    APP_INIT_DATA init_data;                    // what load/copy hands out
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> trickles;
    int progress_reports = 0;

    bool no_heartbeat() override { return no_heartbeat_flag; }
    bool quit_request() override { return quit_flag; }
    bool abort_request() override { return abort_flag; }
    bool suspended() override { return suspended_flag; }
    bool reread_app_info() override { return reread_flag; }
    // Writes the test's own flag, so that a test can see afterwards whether the driver lowered it.
    void set_reread_app_info(bool on) override { reread_flag = on; }
    bool network_suspended() override { return network_suspended_flag; }
    bool standalone() override { return standalone_flag; }
    int load_init_data() override {
        calls.push_back("load_init_data");
        return 0;
    }
    void copy_init_data(APP_INIT_DATA& aid) override { aid = init_data; }
    std::string job_file_path = JOB_FILE_NAME;  // what job_file hands out
    std::string job_file() override { return job_file_path; }
    int report_status(int pid, double cpu, double ckpt_cpu, double frac, double sent,
                      double recv) override {
        std::ostringstream s;
        // A sample entry is "report_status(0,12.5,10,0.25,0,0)": the process id, then the five
        // numbers in the order of the parameters.
        s << "report_status(" << pid << "," << cpu << "," << ckpt_cpu << "," << frac << "," << sent
          << "," << recv << ")";
        calls.push_back(s.str());
        return report_status_result;
    }
    int report_progress(double, double, double) override {
        // Only counted, so that frequent progress reports do not crowd the call list; the values
        // are dropped.
        ++progress_reports;
        return 0;
    }
    bool checkpoint_due() override { return checkpoint_due_flag; }
    void checkpoint_done() override {
        calls.push_back("checkpoint_done");
        // Lowers the flag, so one raised by a test asks for one checkpoint, not for another on
        // each later pass.
        checkpoint_due_flag = false;
    }
    void save_graphics_status(double, double, double) override {
        calls.push_back("save_graphics_status");
    }
    int send_trickle_up(const char* variety, const char* text) override {
        // Kept even when trickle_result is a failure. Neither pointer may be null, since both
        // become strings.
        trickles.emplace_back(variety, text);
        return trickle_result;
    }
    int upload_file(const std::string& name) override {
        calls.push_back("upload_file(" + name + ")");
        return upload_file_result;
    }
    int upload_result(const std::string& name) override {
        auto it = upload_results.find(name);
        return it == upload_results.end() ? -161 : it->second;
    }
    void announce_web_graphics(const char* url) override {
        calls.push_back(std::string("web:") + url);
    }
    void announce_remote_desktop(const char* addr) override {
        calls.push_back(std::string("rdp:") + addr);
    }

  protected:
    void do_finish_with_message(int status, const char* message, bool is_notice) override {
        // The exception leaves through RUNTIME_PORT::finish or finish_with_message before their
        // abort, and unwinds to the test's catch.
        throw JOB_END{false, status, message ? message : "", is_notice};
    }
    void do_exit_temporarily(int delay, const char* reason, bool is_notice) override {
        throw JOB_END{true, delay, reason ? reason : "", is_notice};
    }
};

// A fresh directory as the working directory for the test's lifetime.
class TEMP_SLOT {
  public:
    TEMP_SLOT() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string.
        std::string tmpl = test_temp_dir() + "/vmt_driver_XXXXXX";
        dir = mkdtemp(tmpl.data());
        old = std::filesystem::current_path();
        // The working directory belongs to the whole process, so two slots must not be used from
        // parallel threads, and nested ones must end in reverse order.
        std::filesystem::current_path(dir);
    }
    ~TEMP_SLOT() {
        // Goes back first, so that the process is not left standing in a deleted directory.
        std::filesystem::current_path(old);
        std::error_code ec;
        // The error code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    static void write(const std::string& path, const std::string& text) {
        std::filesystem::path p(path);
        // For "shared/out/a.txt" this makes shared/out first; a bare file name has no parent to
        // create.
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        // A file that cannot be opened reads as an empty string; exists tells a missing file from
        // an empty one.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) {
        std::error_code ec;
        // Looks at the link itself, so a dangling symbolic link counts as existing.
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    }
    std::string dir;

  private:
    std::filesystem::path old;
};
