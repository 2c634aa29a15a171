// VBoxManage: the command-line front end of the stand-in.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cmd.h"
#include "host_crash.h"
#include "util.h"
#include "vboxerr.h"

using namespace vbsi;

namespace {

// Without VBOX_USER_HOME the stand-in keeps a home of its own: $HOME/.VirtualBox is
// where a real installation keeps its machines, and nothing of ours goes there.
std::string user_home() {
    // Empty variables count as unset. With just HOME=/home/u the result is
    // /home/u/.local/state/vbox-standin, and without HOME it lies below /tmp. The current
    // directory is passed along as the base for relative settings.
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    if (const char* h = getenv("VBOX_USER_HOME"); h && *h) return absolute(h, cwd);
    if (const char* x = getenv("XDG_STATE_HOME"); x && *x)
        return absolute(std::string(x) + "/vbox-standin", cwd);
    const char* home = getenv("HOME");
    return absolute(std::string(home && *home ? home : "/tmp") + "/.local/state/vbox-standin", cwd);
}

const char* const kUserIdWarning =
    "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.";

// The service gone. Unreachable: it cannot be started or reached (Linux: the XPCOM
// factory, Windows: COM's server execution failure). Died: it went away during the call.
std::string service_failure(bool windows, bool unreachable, const std::string& code_text) {
    // The default code depends on the platform and on the kind of failure. A code given in
    // code_text takes its place, and text that resolves to no code selects the died code of the
    // platform.
    ResultCode rc = code_named(
        unreachable ? (windows ? "CO_E_SERVER_EXEC_FAILURE" : "NS_ERROR_FACTORY_NOT_REGISTERED")
                    : (windows ? "RPC_S_SERVER_UNAVAILABLE" : "NS_ERROR_CALL_FAILED"));
    if (!code_text.empty() && !find_result_code(code_text, rc))
        rc = code_named(windows ? "RPC_S_SERVER_UNAVAILABLE" : "NS_ERROR_CALL_FAILED");
    // The wording follows the numeric value, not the name, so two names for one value print the
    // same text. Values not listed here get the general remote object wording.
    const char* text = rc.value == 0x800706ba   ? "The RPC server is unavailable."
                       : rc.value == 0x80080005 ? "Server execution failed"
                       : rc.value == 0x80040154 ? "Class not registered"
                       : rc.value == 0x80004004 ? "Operation aborted"
                                                : "Call to remote object failed";
    char buf[256];
    snprintf(buf, sizeof buf, "Code %s (0x%08x) - %s (extended info not available)", rc.name,
             rc.value, text);
    std::string prefix = windows ? "VBoxManage.exe: error: " : "VBoxManage: error: ";
    std::string o;
    if (unreachable) o += prefix + "Failed to create the VirtualBox object!\n";
    o += prefix + buf + "\n";
    if (unreachable)
        o += prefix + "Most likely, the VirtualBox COM server is not running or failed to start.\n";
    return o;
}

// Sleeps until killed, holding nothing.
[[noreturn]] void hang_forever() {
    for (;;) pause();
}

std::string exe_dir() {
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length. The
    // path comes from the running executable and does not depend on the directory the caller
    // started it in.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? dir_name(std::string(buf, static_cast<size_t>(n))) : ".";
}

// The key fault rules match: the subcommand, joined with its action where it has one.
std::string command_key(const std::string& cmd, const std::vector<std::string>& a) {
    // Reading past the end gives an empty string, so "snapshot vm1" without an action yields
    // "snapshot:" and does not index out of range.
    auto at = [&a](size_t i) { return i < a.size() ? a[i] : std::string(); };
    if (cmd == "list") {
        // Options before the topic are skipped: "list --long vms" gives list:vms, while a list
        // with options alone gives plain list.
        for (const auto& w : a)
            if (!starts_with(w, "-")) return "list:" + w;
        return "list";
    }
    // The machine name comes first for these commands, so the action is the second argument:
    // "controlvm vm1 poweroff" gives controlvm:poweroff. For sharedfolder below, the action comes
    // first.
    if (cmd == "controlvm" || cmd == "snapshot" || cmd == "bandwidthctl" || cmd == "debugvm")
        return cmd + ":" + at(1);
    if (cmd == "sharedfolder") return cmd + ":" + at(0);
    if (cmd == "closemedium" || cmd == "showmediuminfo") {
        std::string t = at(0);
        // The medium type may be omitted, so whatever is not dvd or floppy, a bare file name
        // included, is keyed as disk.
        return cmd + ":" + (t == "dvd" || t == "floppy" ? t : "disk");
    }
    if (cmd == "showhdinfo") return cmd;
    return cmd;
}

void usage(const Profile& p) {
    // 7.1 dropped "VM" from the banner (the pack kept it a little longer).
    out(std::string(p.x86_options
                        ? "Oracle VirtualBox Command Line Management Interface Version "
                        : "Oracle VM VirtualBox Command Line Management Interface Version ") +
        p.version +
        "\nCopyright (C) 2005-2024 Oracle and/or its affiliates\n\n"
        "Usage:\n\n"
        "VBoxManage [<general option>] <command>\n\n"
        "General Options:\n\n  [-V|--version]            print version number and exit\n"
        "  [--dump-build-type]       print build type and exit\n  [-q|--nologo]             "
        "suppress the logo\n"
        "  [--settingspw <pw>]       provide the settings password\n"
        "  [--settingspwfile <file>] provide a file containing the settings password\n"
        "  [@<response-file>]        load arguments from the given response file (bourne style)\n\n"
        "Commands:\n\n  list, showvminfo, registervm, unregistervm, createvm, modifyvm, startvm, "
        "controlvm,\n"
        "  discardstate, snapshot, closemedium, storageattach, storagectl, bandwidthctl, "
        "showmediuminfo,\n"
        "  sharedfolder, debugvm\n");
}

int dispatch(Cmd& c, const std::string& cmd) {
    if (cmd == "createvm")
        cmd_createvm(c);
    else if (cmd == "registervm")
        cmd_registervm(c);
    else if (cmd == "unregistervm")
        cmd_unregistervm(c);
    else if (cmd == "modifyvm")
        cmd_modifyvm(c);
    else if (cmd == "showvminfo")
        cmd_showvminfo(c);
    else if (cmd == "list")
        cmd_list(c);
    else if (cmd == "discardstate")
        cmd_discardstate(c);
    else if (cmd == "storagectl")
        cmd_storagectl(c);
    else if (cmd == "storageattach")
        cmd_storageattach(c);
    else if (cmd == "showhdinfo")
        cmd_showmediuminfo(c, "hdd");
    else if (cmd == "showmediuminfo" || cmd == "mediuminfo")
        cmd_showmediuminfo(c, "");
    else if (cmd == "closemedium")
        cmd_closemedium(c);
    else if (cmd == "createmedium" || cmd == "createhd")
        cmd_createmedium(c);
    else if (cmd == "bandwidthctl")
        cmd_bandwidthctl(c);
    else if (cmd == "sharedfolder")
        cmd_sharedfolder(c);
    else if (cmd == "startvm")
        cmd_startvm(c);
    else if (cmd == "controlvm")
        cmd_controlvm(c);
    else if (cmd == "debugvm")
        cmd_debugvm(c);
    else if (cmd == "snapshot")
        cmd_snapshot(c);
    else
        fail_syntax("Invalid command '" + cmd + "'");
    return 0;
}

void sleep_seconds(double s) {
    // This also covers a delay argument that is not a number, since atof turns it into 0.
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    // The fraction becomes nanoseconds: 1.25 gives 1 second and 250000000 ns.
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the remaining time back into ts, so signals do not lengthen
    // the delay.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Commands that only read. Without a VirtualBox home given they must leave no
// trace anywhere: no invocation log, no lock file, no service log, no registry.
bool reads_only(const std::string& cmd, const std::vector<std::string>& rest) {
    static const char* kQueries[] = {"list", "showvminfo", "showhdinfo", "showmediuminfo",
                                     "mediuminfo"};
    if (std::any_of(std::begin(kQueries), std::end(kQueries),
                    [&cmd](const char* q) { return cmd == q; }))
        return true;
    return (cmd == "snapshot" || cmd == "bandwidthctl") && rest.size() >= 2 && rest[1] == "list";
}

// The rules that make a call wait, applied before it runs and holding no lock while
// they wait. Returns with the store locked and the faults loaded.
void wait_as_the_faults_say(Store& st, Faults& faults, const std::string& key) {
    st.lock();
    faults.load();
    if (const FaultRule* d = faults.match("delay", key, true)) {
        faults.commit();
        st.unlock();
        sleep_seconds(atof(d->arg.c_str()));
        st.lock();
        faults.load();
    }
    if (faults.match("hang", key, true)) {
        faults.commit();
        st.unlock();
        hang_forever();
    }
}

// Rules that answer in the command's place. Each kind is one function and one row
// of kAnswers: the first row whose rule matches prints its answer and gives the exit
// status.
struct FaultCall {
    Faults& faults;
    const std::string& cmd;
    const std::string& key;
    bool windows;
};

int answer_unreachable(const FaultRule& r, const FaultCall& call) {
    err(service_failure(call.windows, true, r.arg));
    return 1;
}

int answer_service_died(const FaultRule& r, const FaultCall& call) {
    err(service_failure(call.windows, false, r.arg) +
        context_line(call.cmd + "()", "VBoxManage.cpp"));
    return 1;
}

int answer_error(const FaultRule& r, const FaultCall& call) {
    ResultCode rc{"NS_ERROR_FAILURE", 0x80004005};
    find_result_code(r.arg, rc);
    char buf[256];
    snprintf(buf, sizeof buf,
             "Details: code %s (0x%08x), component MachineWrap, interface IMachine, callee "
             "nsISupports",
             rc.name, rc.value);
    err(error_lines(r.message.empty() ? "Injected failure" : r.message) + error_lines(buf) +
        context_line(call.cmd + "()", "VBoxManage.cpp"));
    return 1;
}

int answer_output(const FaultRule& r, const FaultCall&) {
    out(r.arg.empty() ? "" : r.arg + "\n");
    return r.exit_code;
}

struct AnswerFault {
    const char* kind;
    bool per_command;  // matched against the command's key; else any command
    int (*answer)(const FaultRule&, const FaultCall&);
};

const AnswerFault kAnswers[] = {
    {"unreachable", false, answer_unreachable},
    {"service-died", true, answer_service_died},
    {"error", true, answer_error},
    {"output", true, answer_output},
};

// The answer of the first fault rule that takes the call, if any.
bool answer_as_the_faults_say(const FaultCall& call, int& exit_code) {
    for (const AnswerFault& a : kAnswers) {
        const FaultRule* r = a.per_command ? call.faults.match(a.kind, call.key, true)
                                           : call.faults.first(a.kind, true);
        if (!r) continue;
        call.faults.commit();
        exit_code = a.answer(*r, call);
        return true;
    }
    return false;
}

int print_version(Faults& faults, const Profile& profile) {
    const FaultRule* v = faults.first("version", true);
    std::string text = v ? v->arg : profile.version;
    // Lines the wrapper script or the runtime print before the version.
    if (const FaultRule* w = faults.first("version-warning", true))
        text = (w->arg.empty() ? std::string(kUserIdWarning) : w->arg) + "\n" + text;
    int code = 0;
    if (const FaultRule* f = faults.match("output", "--version", true)) {
        text = f->arg;
        code = f->exit_code;
    }
    faults.commit();
    out(text.empty() ? "" : text + "\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // A caller that stops reading must not cut a command short between its changes.
    signal(SIGPIPE, SIG_IGN);
    std::string home = user_home();
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    bool version = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-q" || a == "--nologo" || a == "-nologo") continue;
        if (a == "-v" || a == "-V" || a == "--version" || a == "-version") {
            version = true;
            break;
        }
        if (a == "--settingspw" || a == "--settingspwfile") {
            ++i;
            continue;
        }
        break;
    }
    std::string cmd = !version && i < args.size() ? args[i] : "";
    std::vector<std::string> rest;
    if (!cmd.empty()) rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
    const char* given = getenv("VBOX_USER_HOME");
    bool quiet = !(given && *given) && (cmd.empty() || reads_only(cmd, rest));
    if (!quiet) log_invocation(home, argc, argv);
    Store st(home);
    if (quiet) st.set_read_only();
    Faults faults(home);
    try {
        st.lock();
        faults.load();
        const Profile& profile = current_profile(faults);
        st.unlock();
        if (version) {
            wait_as_the_faults_say(st, faults, "--version");
            return print_version(faults, profile);
        }
        if (cmd.empty() || cmd == "help" || cmd == "--help" || cmd == "-h") {
            usage(profile);
            return 0;
        }
        // A known command without arguments prints its usage and exits 1, as the real tool.
        static const char* kCommands[] = {
            "createvm",       "registervm",   "unregistervm", "modifyvm",      "showvminfo",
            "list",           "discardstate", "storagectl",   "storageattach", "showhdinfo",
            "showmediuminfo", "closemedium",  "bandwidthctl", "sharedfolder",  "startvm",
            "controlvm",      "debugvm",      "snapshot",     "createmedium"};
        if (rest.empty() && std::any_of(std::begin(kCommands), std::end(kCommands),
                                        [&cmd](const char* k) { return cmd == k; })) {
            out("Usage:\n\nVBoxManage " + cmd + " <uuid|vmname|filename> [options]\n");
            return 1;
        }
        std::string key = command_key(cmd, rest);
        wait_as_the_faults_say(st, faults, key);
        int code = 0;
        FaultCall call{faults, cmd, key, faults.first("windows", false) != nullptr};
        if (answer_as_the_faults_say(call, code)) return code;
        st.release = profile.release;
        if (profile.aborted_saved && faults.first("aborted-saved", false))
            st.crash_state = "aborted-saved";
        apply_host_crash(st, faults, profile);
        // showvminfo reads only the machine it is asked about.
        st.load(cmd == "showvminfo" && !rest.empty() ? rest[0] : "");
        Cmd c{st, faults, rest, exe_dir(), profile};
        dispatch(c, cmd);
        st.save();
        faults.commit();
        return 0;
    } catch (const VBoxError& e) {
        faults.commit();
        out(e.stdout_text);
        err(e.stderr_text);
        return e.exit_code;
    }
}
