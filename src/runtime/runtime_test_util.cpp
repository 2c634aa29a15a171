#include "runtime/runtime_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir_test_util.h"

ScratchSlot::ScratchSlot() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
    std::string tmpl = test_temp_dir() + "/vmt-runtime-XXXXXX";
    char* d = mkdtemp(tmpl.data());
    if (!d) abort();
    dir_ = d;
    if (chdir(dir_.c_str()) != 0) abort();
}

ScratchSlot::~ScratchSlot() {
    if (chdir(old_cwd_.c_str()) != 0) return;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) return;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void write_init_data(const std::string& extra) {
    write_file("init_data.xml", "<app_init_data>\n" + extra + "</app_init_data>\n");
}

FakeClient::FakeClient() {
    void* addr = nullptr;
    if (create_shmem_file(MMAPPED_FILE_NAME, CLIENT_SHM_SIZE, &addr) != 0) abort();
    shm = static_cast<CLIENT_SHM*>(addr);
}

FakeClient::~FakeClient() {
    // The runtime's own mapping stays valid: it is a separate mapping.
    unmap_shmem_file(shm, CLIENT_SHM_SIZE);
}

std::string FakeClient::take(SHM_CHANNEL& ch) {
    char buf[SHM_MSG_BUF];
    return take_msg(&ch, buf) ? std::string(buf) : std::string();
}

void reset_runtime() {
    runtime_reset_for_test();
    // Never destroyed, like the state that points at it.
    static TEST_CLOCK* no_wait = new TEST_CLOCK;
    runtime_state().clock = no_wait;
    // The first set-up marks diagnostics as done; without the append flag it
    // leaves standard error where it is.
    quelk_diag_setup(0);
}

int setup_runtime(int owns_slot, int watch_heartbeat, int obey_control_msgs) {
    RUNTIME_OPTIONS opts{owns_slot, watch_heartbeat, obey_control_msgs};
    return runtime_setup(&opts);
}

void ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick();
}

ChildResult run_in_child(const std::function<void()>& fn) {
    std::string tmpl = test_temp_dir() + "/vmt-child-XXXXXX";
    int fd = mkstemp(tmpl.data());
    std::string path = tmpl;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        close(fd);
        fn();
        _exit(0);
    }
    close(fd);
    ChildResult r;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.status = WTERMSIG(status);
    }
    r.err = read_file(path);
    unlink(path.c_str());
    return r;
}
