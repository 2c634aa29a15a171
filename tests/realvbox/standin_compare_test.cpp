// The stand-in held to real VirtualBox: the command sequence recorded from VirtualBox
// 7.1.6, 7.0.10 and 6.1.36 (tests/data/vbox-real) is run against the stand-in playing that
// version, and every answer compared after masking what differs from run to run (UUIDs,
// paths, times, MAC addresses, the host's own figures). Every difference is listed; the
// known ones are in tests/data/vbox-real/standin-differences-<version>.txt, each kind
// explained in standins/vbox/FAULTS.md. A difference not listed there, or one listed
// that is gone, fails the test (VMT_UPDATE_DIFFERENCES=1 rewrites the list).
// With a real VirtualBox given, the same sequence against it must match its recording.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realvbox.h"

namespace fs = std::filesystem;

namespace {

const std::string RECORDED_ROOT = "/srv/vboxtest";

struct RECORDING {
    std::string name;  // "13-showvminfo-mr"
    std::vector<std::string> args;
    std::string out, err;
    int exit_status = -1;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The recorded command line is written with backslash escapes for blanks and commas.
std::vector<std::string> split_command(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::vector<RECORDING> recordings(const std::string& version) {
    std::string dir = std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/" + version;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".txt") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<RECORDING> out;
    for (const std::string& f : files) {
        std::string text = slurp(f);
        RECORDING r;
        r.name = fs::path(f).stem().string();
        std::string first = text.substr(0, text.find('\n'));
        r.args = split_command(first.substr(2));
        r.args.erase(r.args.begin());  // "VBoxManage"
        size_t o = text.find("--- stdout ---\n") + 15;
        size_t e = text.find("--- stderr ---\n", o);
        size_t x = text.find("--- exit status: ", e);
        r.out = text.substr(o, e - o);
        r.err = text.substr(e + 15, x - e - 15);
        r.exit_status = std::stoi(text.substr(x + 17));
        out.push_back(r);
    }
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// What differs from run to run or host to host, made equal.
std::string mask(const std::string& name, std::string text) {
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
        "[0-9a-fA-F]{12}");
    static const std::regex time(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
        "(\\.[0-9]+)?Z?");
    static const std::regex mac("\\b[0-9A-F]{12}\\b");
    static const std::regex context_line("at line [0-9]+ of file");
    text = std::regex_replace(text, uuid, "{UUID}");
    static const std::regex state_file_time(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]+Z");
    static const std::regex facility_time("(GuestAdditionsFacility_[^=]*=[0-9]+,)[0-9]+");
    text = std::regex_replace(text, time, "{TIME}");
    text = std::regex_replace(text, state_file_time, "{TIME}");
    text = std::regex_replace(text, facility_time, "$1{TIME}");
    text = std::regex_replace(text, mac, "{MAC}");
    text = std::regex_replace(text, context_line, "at line {N} of file");
    if (name.find("hostinfo") != std::string::npos) {
        // The host's own figures: labels only, one processor.
        std::string kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Processor#", 0) == 0 && line.rfind("Processor#0 ", 0) != 0) continue;
            size_t colon = line.find(':');
            kept += (colon == std::string::npos ? line : line.substr(0, colon + 1)) + "\n";
        }
        text = kept;
    }
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A line diff (longest common subsequence): "-" only in VirtualBox, "+" only in the
// stand-in.
std::string line_diff(const std::string& want, const std::string& got) {
    std::vector<std::string> a = lines_of(want), b = lines_of(got);
    std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    std::string d;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            ++i, ++j;
        } else if (j < b.size() && (i == a.size() || l[i][j + 1] >= l[i + 1][j])) {
            d += "+ " + b[j++] + "\n";
        } else {
            d += "- " + a[i++] + "\n";
        }
    }
    return d;
}

// Runs the recorded sequence where VBoxManage is bin's, and lists every difference.
std::string differences(const std::string& version, const std::string& bin, const std::string& work,
                        const std::string& faults) {
    std::string root = work + "/vboxtest";
    fs::create_directories(root + "/vms/shared");
    realvbox::SERVICE_SCOPE service(bin, root + "/home");
    realvbox::MACHINES_REMOVED cleanup(service);
    if (!faults.empty()) std::ofstream(service.home + "/standin-faults.txt") << faults;
    std::string listed;
    for (const RECORDING& r : recordings(version)) {
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(replace_all(a, RECORDED_ROOT, root));
        realvbox::ANSWER got = service.run(args);
        auto masked = [&](const std::string& text) {
            return mask(r.name, replace_all(replace_all(text, service.home, "{HOME}"), root,
                                            RECORDED_ROOT));
        };
        std::string out = line_diff(mask(r.name, r.out), masked(got.out));
        std::string err = line_diff(mask(r.name, r.err), masked(got.err));
        if (got.exit_status != r.exit_status) {
            listed += "== " + r.name + ": exit status " + std::to_string(r.exit_status) +
                      ", stand-in " + std::to_string(got.exit_status) + "\n";
        }
        if (!out.empty()) listed += "== " + r.name + " (stdout)\n" + out;
        if (!err.empty()) listed += "== " + r.name + " (stderr)\n" + err;
    }
    return listed;
}

std::string work_dir(const std::string& what) {
    std::string tmpl = (fs::temp_directory_path() / ("vmt-compare-" + what + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

struct PROFILE_CASE {
    const char* version;  // recorded
    const char* faults;   // how the stand-in plays it
};

// The recorded installations: no extension pack, no Guest Additions disk; 6.1 and 7.0
// without the kernel driver (the start fails at power-up), 7.1.6 runs machines without it.
#define NO_EXTRAS "no-extpack\nadditions-iso none\n"
#define NO_DRIVER "powerup-fail VERR_VM_DRIVER_NOT_INSTALLED\n" NO_EXTRAS

class StandinAgainstVirtualBox : public ::testing::TestWithParam<PROFILE_CASE> {};

TEST_P(StandinAgainstVirtualBox, EveryDifferenceIsAKnownOne) {
    const PROFILE_CASE& c = GetParam();
    std::string work = work_dir(c.version);
    ASSERT_FALSE(work.empty());
    std::string listed = differences(c.version, VMT_STANDIN_BIN, work, c.faults);
    std::string known_file = std::string(VMT_SOURCE_DIR) +
                             "/tests/data/vbox-real/standin-differences-" + c.version + ".txt";
    if (getenv("VMT_UPDATE_DIFFERENCES")) std::ofstream(known_file) << listed;
    std::string known = slurp(known_file);
    EXPECT_EQ(line_diff(known, listed), "")
        << "differences between the stand-in and VirtualBox " << c.version
        << " that the list does not hold (+) or that are gone (-):\n"
        << line_diff(known, listed) << "\nall of them:\n"
        << listed;
    std::error_code ec;
    fs::remove_all(work, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, StandinAgainstVirtualBox,
    ::testing::Values(PROFILE_CASE{"7.1.6", "profile 7.1.6\n" NO_EXTRAS},
                      PROFILE_CASE{"7.0.10", "profile 7.0\nversion 7.0.10r158379\n" NO_DRIVER},
                      PROFILE_CASE{"6.1.36", "profile 6.1\nversion 6.1.36r152435\n" NO_DRIVER}),
    [](const auto& info) {
        std::string n = info.param.version;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

// Around running machines: the sequence recorded from real 7.1.6 with the boot-sector
// guests of tests/data/vbox-real/guest, against the stand-in playing 7.1.6 with guest
// programs that write the same lines. Beside the answers, the VM logs are compared where the
// recording kept them, in the lines a reader of VBox.log meets: the head, guest lines,
// state changes, power-off, saved-state and mute lines (times, counts and host figures masked).
const char* kBootlogGuest =
    "#!/bin/sh\n[ -n \"$VBOX_GUEST_RESTORED\" ] || { echo 'bootlog: boot sector started'\n"
    "echo 'bootlog: real mode, logging to port 0x504'; }\n"
    "i=1; while :; do echo \"bootlog: tick $i\"; i=$((i+1)); sleep 3; done\n";
const char* kFloodGuest =
    "#!/bin/sh\nseq 1 40000 | sed 's/^/flood: line /'\necho 'flood: done'\nexec sleep 3600\n";

bool wait_for(const std::function<bool()>& done, double seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The lines of a VM log that the comparison holds, masked.
std::string log_lines(const std::string& text) {
    static const std::regex wanted(
        "(VirtualBox VM |Log opened |Build Type:|OS Product:|Executable:|Process ID:|Package "
        "type:|Installed Extension Packs:|Guest Log:|Changing the VM state|Console: Machine state|"
        "Power off|powerDown|muting it|SSM: Restoring|SSM: Successfully|VBoxHeadless: )");
    static const std::pair<std::regex, const char*> masks[] = {
        {std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+ "), ""},
        // The stand-in's guests stamp their lines as a logging service in a guest would.
        {std::regex("Guest Log: [0-9:.]+ main     "), "Guest Log: "},
        {std::regex("(tick|flood: line) [0-9]+"), "$1 {N}"},
        {std::regex("(Process ID: |Host RAM: |Log opened ).*"), "$1{N}"},
        // Where the programs were unpacked or built.
        {std::regex("Executable: .*/"), "Executable: {DIR}/"},
        {std::regex(" linux\\.amd64 \\(.*\\) release log"), " linux.amd64 {BUILD} release log"},
    };
    std::string kept, last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, wanted)) continue;
        for (const auto& [re, to] : masks) line = std::regex_replace(line, re, to);
        if (line != last) kept += line + "\n";  // a run of the same masked line counts once
        last = line;
    }
    return kept;
}

struct LOG_POINT {
    const char* after;  // recording after which the log is kept ("" : the kill)
    const char* file;
};
const LOG_POINT kLogPoints[] = {
    {"23-controlvm-savestate-running", "24-VBox-running-to-saved.log"},
    {"36-controlvm-poweroff-running", "37-VBox-saved-to-poweroff.log"},
    {"", "48-VBox-killed.log"},
    {"62-controlvm-poweroff-flood", "63-VBox-flood.log"},
};

std::string running_differences(const std::string& bin, const std::string& work,
                                const std::string& faults) {
    const std::string version = "7.1.6-running";
    std::string data = std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/" + version + "/";
    std::string root = work + "/vboxtest";
    fs::create_directories(root + "/vms");
    bool real = faults.empty();
    realvbox::SERVICE_SCOPE service(bin, root + "/home");
    realvbox::MACHINES_REMOVED cleanup(service);
    if (real) {
        // Real VirtualBox boots the recorded boot sectors (built by the recorder's own steps).
        for (auto [src, disk] : {std::pair{"bootlog", "d.vdi"}, std::pair{"flood", "f.vdi"}}) {
            std::string raw = work + "/" + src + ".raw";
            std::string cmd = "nasm -f bin -o " + raw + " " + VMT_SOURCE_DIR +
                              "/tests/data/vbox-real/guest/" + src + ".asm && truncate -s 1M " +
                              raw;
            if (system(cmd.c_str()) != 0)
                return "== cannot build the guest " + std::string(src) + " (nasm)\n";
            service.run({"convertfromraw", raw, root + "/vms/" + disk, "--format", "VDI"});
        }
    } else {
        std::ofstream(root + "/vms/d.vdi") << kBootlogGuest;
        std::ofstream(root + "/vms/f.vdi") << kFloodGuest;
        std::ofstream(service.home + "/standin-faults.txt") << faults;
    }
    auto vm_log = [&](const std::string& vm) {
        return slurp(root + "/vms/" + vm + "/Logs/VBox.log");
    };
    std::string listed;
    auto compare_log = [&](const std::string& vm, const std::string& file) {
        std::string d = line_diff(log_lines(slurp(data + file)), log_lines(vm_log(vm)));
        if (!d.empty()) listed += "== " + file + "\n" + d;
    };
    bool killed = false;
    for (const RECORDING& r : recordings(version)) {
        if (!killed && r.name.find("-aborted") != std::string::npos) {
            // The VM process dies unannounced.
            std::string log = vm_log("t");
            size_t at = log.find("Process ID: ");
            int pid = at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
            if (pid > 0) kill(pid, SIGKILL);
            wait_for([&] {
                return service.run({"showvminfo", "t", "--machinereadable"})
                           .out.find("VMState=\"aborted\"") != std::string::npos;
            });
            compare_log("t", "48-VBox-killed.log");
            killed = true;
        }
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(replace_all(a, RECORDED_ROOT, root));
        realvbox::ANSWER got = service.run(args);
        if (args[0] == "startvm" && got.exit_status == 0) {
            std::string vm = args[1];
            const char* sign = vm == "f" ? "muting it." : "bootlog: tick";
            if (!wait_for([&] { return vm_log(vm).find(sign) != std::string::npos; }))
                listed += "== " + r.name + ": the guest never logged \"" + sign + "\"\n";
        }
        auto masked = [&](const std::string& text) {
            return mask(r.name, replace_all(replace_all(text, service.home, "{HOME}"), root,
                                            RECORDED_ROOT));
        };
        std::string out = line_diff(mask(r.name, r.out), masked(got.out));
        std::string err = line_diff(mask(r.name, r.err), masked(got.err));
        if (got.exit_status != r.exit_status)
            listed += "== " + r.name + ": exit status " + std::to_string(r.exit_status) +
                      ", stand-in " + std::to_string(got.exit_status) + "\n";
        if (!out.empty()) listed += "== " + r.name + " (stdout)\n" + out;
        if (!err.empty()) listed += "== " + r.name + " (stderr)\n" + err;
        for (const LOG_POINT& p : kLogPoints) {
            if (r.name != p.after) continue;
            // The VM process ends after the command returns; its last lines reach the file
            // as it exits.
            wait_for(
                [&] { return vm_log(args[1]).find("VBoxHeadless: exiting") != std::string::npos; },
                30);
            compare_log(args[1], p.file);
        }
        if (r.name == "55-controlvm-poweroff-fifth") {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(root + "/vms/t/Logs"))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            std::string have;
            for (const std::string& n : names) have += n + "\n";
            std::string d = line_diff(slurp(data + "56-logs-after-five-starts.list"), have);
            if (!d.empty()) listed += "== 56-logs-after-five-starts.list\n" + d;
        }
    }
    return listed;
}

TEST(StandinAgainstRunningMachines, EveryDifferenceIsAKnownOne) {
    std::string work = work_dir("running");
    ASSERT_FALSE(work.empty());
    std::string listed = running_differences(VMT_STANDIN_BIN, work, "profile 7.1.6\n" NO_EXTRAS);
    std::string known_file =
        std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/standin-differences-7.1.6-running.txt";
    if (getenv("VMT_UPDATE_DIFFERENCES")) std::ofstream(known_file) << listed;
    std::string known = slurp(known_file);
    EXPECT_EQ(line_diff(known, listed), "")
        << "differences around running machines that the list does not hold (+) or that are "
           "gone (-):\n"
        << line_diff(known, listed) << "\nall of them:\n"
        << listed;
    std::error_code ec;
    fs::remove_all(work, ec);
}

// The recordings around running machines hold for a real VirtualBox that runs them.
TEST(RealVboxAgainstItsRecording, RunningMachinesAnswerAsRecorded) {
    std::string bin;
    REQUIRE_REAL_VBOX(bin);
    std::string work = work_dir("real-running");
    ASSERT_FALSE(work.empty());
    {
        realvbox::SERVICE_SCOPE probe(bin, work + "/probe");
        if (!realvbox::runs_machines(probe.run({"--version"}).out))
            GTEST_SKIP() << "this VirtualBox runs no machines here";
    }
    EXPECT_EQ(running_differences(bin, work, ""), "");
    std::error_code ec;
    fs::remove_all(work, ec);
}

// The recordings and the masking hold for the real programs themselves.
TEST(RealVboxAgainstItsRecording, SameAnswersAfterMasking) {
    std::string bin;
    REQUIRE_REAL_VBOX(bin);
    std::string work = work_dir("real");
    ASSERT_FALSE(work.empty());
    realvbox::ANSWER version;
    {
        realvbox::SERVICE_SCOPE probe(bin, work + "/probe");
        version = probe.run({"--version"});
    }
    // Each series is compared with its own recording; a series without one has nothing
    // to be compared with.
    std::string number = version.out.substr(0, version.out.find_first_of("r\n"));
    std::string recorded = number.rfind("6.1.", 0) == 0   ? "6.1.36"
                           : number.rfind("7.0.", 0) == 0 ? "7.0.10"
                                                          : number;
    if (!fs::is_directory(std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/" + recorded)) {
        fs::remove_all(work);
        GTEST_SKIP() << "no recording of VirtualBox " << recorded << " in tests/data/vbox-real";
    }
    EXPECT_EQ(differences(recorded, bin, work, ""), "");
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
