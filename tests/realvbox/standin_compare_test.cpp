// The stand-in held to real VirtualBox: the command sequence recorded from VirtualBox
// 7.0.10 and 6.1.36 (tests/data/vbox-real) is run against the stand-in playing that
// version, and every answer compared after masking what differs from run to run (UUIDs,
// paths, times, MAC addresses, the host's own figures). Every difference is listed; the
// known ones are in tests/data/vbox-real/standin-differences-<version>.txt, each kind
// explained in standins/vbox/FAULTS.md. A difference not listed there, or one listed
// that is gone, fails the test (VMT_UPDATE_DIFFERENCES=1 rewrites the list).
// With a real VirtualBox given, the same sequence against it must match its recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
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
    text = std::regex_replace(text, time, "{TIME}");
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

// The recorded installation: no kernel driver (the start fails at power-up), no
// extension pack, no Guest Additions disk.
#define NO_DRIVER "powerup-fail VERR_VM_DRIVER_NOT_INSTALLED\nno-extpack\nadditions-iso none\n"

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
    ::testing::Values(PROFILE_CASE{"7.0.10", "profile 7.0\nversion 7.0.10r158379\n" NO_DRIVER},
                      PROFILE_CASE{"6.1.36", "profile 6.1\nversion 6.1.36r152435\n" NO_DRIVER}),
    [](const auto& info) {
        std::string n = info.param.version;
        std::replace(n.begin(), n.end(), '.', '_');
        return n;
    });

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
