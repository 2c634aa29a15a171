// VBOX_CHECKPOINT::parse, and a write/parse round trip of what it read.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "job/vbox_checkpoint.h"
#include "support/temp_dir_test_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char buf[1 << 16];
    setvbuf(stderr, buf, _IOFBF, sizeof buf);
    return 0;
}

namespace {

// The files are written in the current directory: the round trip runs in a
// private one, and the fuzzer's own directory is restored afterwards.
std::string scratch_dir;

// libFuzzer ends with exit(), so the directory goes with the run.
void remove_scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir, ignored);
}

struct IN_SCRATCH_DIR {
    int home;
    IN_SCRATCH_DIR() {
        std::string& dir = scratch_dir;
        if (dir.empty()) {
            std::string tmpl = test_temp_dir() + "/vmt-fuzz-ckpt-XXXXXX";
            if (!mkdtemp(tmpl.data())) abort();
            dir = tmpl;
            atexit(remove_scratch_dir);
        }
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home < 0 || chdir(dir.c_str()) != 0) abort();
    }
    ~IN_SCRATCH_DIR() {
        if (fchdir(home) != 0) abort();
        close(home);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    IO_SOURCE src;
    src.set_text(doc.c_str());
    XML_READER xp(&src);
    VBOX_CHECKPOINT c;
    if (c.parse(xp) != 0) return 0;
    // Values that %f prints exactly enough to read back the same.
    if (!std::isfinite(c.elapsed_time) || !std::isfinite(c.cpu_time)) return 0;
    c.elapsed_time = std::round(c.elapsed_time);
    c.cpu_time = std::round(c.cpu_time);
    if (std::fabs(c.elapsed_time) > 1e15 || std::fabs(c.cpu_time) > 1e15) return 0;
    IN_SCRATCH_DIR scratch;
    c.write();
    VBOX_CHECKPOINT back;
    if (back.parse() != 0) __builtin_trap();
    if (back.elapsed_time != c.elapsed_time || back.cpu_time != c.cpu_time ||
        back.webapi_port != c.webapi_port || back.remote_desktop_port != c.remote_desktop_port) {
        __builtin_trap();
    }
    return 0;
}
