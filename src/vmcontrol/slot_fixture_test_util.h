// Test helper: a temporary slot directory that is the working directory
// while it lives, and the runtime's init data preset for a client.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/runtime_test_util.h"
#include "support/temp_dir_test_util.h"
#include "support/text.h"

// Working directory and init data belong to the whole process, so two of these must not overlap
// unless they are strictly nested, and even then the inner one leaves the init data cleared.
class TEMP_SLOT {
  public:
    TEMP_SLOT() {
        std::string tmpl = test_temp_dir() + "/vmt-vmcontrol-XXXXXX";
        // mkdtemp() writes the final name over the X's in place, hence the writable buffer. On
        // failure dir stays empty, and neither the directory change nor the removal takes place.
        const char* made = mkdtemp(tmpl.data());
        if (made) dir = made;
        old_cwd = std::filesystem::current_path();
        if (!dir.empty()) std::filesystem::current_path(dir);
        APP_INIT_DATA& aid = init_data_for_test();
        aid.clear();
        aid.slot = 3;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
        strlcpy(aid.host_info.p_features, "fpu vme sse sse2 vmx", sizeof aid.host_info.p_features);
        strlcpy(aid.project_dir, (dir + "/project").c_str(), sizeof aid.project_dir);
    }
    ~TEMP_SLOT() {
        std::error_code ec;
        // Leave the directory before deleting it. The error_code overloads keep a failed cleanup
        // from throwing out of a destructor.
        std::filesystem::current_path(old_cwd, ec);
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        init_data_for_test().clear();
    }
    TEMP_SLOT(const TEMP_SLOT&) = delete;
    TEMP_SLOT& operator=(const TEMP_SLOT&) = delete;

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lines of a file, without their line ends.
    static std::vector<std::string> lines(const std::string& path) {
        // A file that cannot be opened gives an empty vector, so check the size before indexing if
        // the file may be absent.
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string dir;
    std::filesystem::path old_cwd;
};

// Sets an environment variable for the life of the object, restoring the
// old value (or absence) afterwards.
class SCOPED_ENV {
  public:
    SCOPED_ENV(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        // Tells a variable that was set to an empty string from one that was not set; the
        // destructor restores the two differently.
        had_ = old != nullptr;
        // Copied now, because the pointer from getenv() may not survive the setenv() or unsetenv()
        // below.
        if (old) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~SCOPED_ENV() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    SCOPED_ENV(const SCOPED_ENV&) = delete;
    SCOPED_ENV& operator=(const SCOPED_ENV&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};
