// Test helper: the recorded answers of real VirtualBox (tests/data/vbox-real),
// one file per command: "$ command", then stdout, stderr and the exit status.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct REAL_OUTPUT {
    std::string command;
    std::string out;
    std::string err;
    int exit_status = -1;
    // stdout then stderr, as the command runner joins them.
    std::string joined() const { return out + err; }
};

// The versions recorded.
inline const std::vector<std::string>& real_versions() {
    static const std::vector<std::string> versions = {"7.0.10", "6.1.36"};
    return versions;
}

// name is the file's name without ".txt" ("13-showvminfo-mr").
inline REAL_OUTPUT real_output(const std::string& version, const std::string& name) {
    std::string path =
        std::string(VMT_SOURCE_DIR) + "/tests/data/vbox-real/" + version + "/" + name + ".txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no recorded output " + path);
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    REAL_OUTPUT r;
    auto between = [&text](const std::string& from, const std::string& to) {
        size_t a = text.find(from);
        if (a == std::string::npos) throw std::runtime_error("malformed recording: " + from);
        a += from.size();
        size_t b = text.find(to, a);
        if (b == std::string::npos) throw std::runtime_error("malformed recording: " + to);
        return text.substr(a, b - a);
    };
    r.command = text.substr(2, text.find('\n') - 2);
    r.out = between("--- stdout ---\n", "--- stderr ---\n");
    r.err = between("--- stderr ---\n", "--- exit status: ");
    r.exit_status = std::stoi(between("--- exit status: ", " ---"));
    return r;
}
