#include "runtime/runtime_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/errors.h"
#include "support/temp_dir_test_util.h"
#include "xml/xml_escape.h"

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
    // Steps out of the directory before removing it; if that fails, the directory is left on disk.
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

// The text goes in verbatim, so extra must bring its own line end, as in
// "<shm_key>-1</shm_key>\n".
void write_init_data(const std::string& extra) {
    write_file("init_data.xml", "<app_init_data>\n" + extra + "</app_init_data>\n");
}

namespace {

void write_field(FILE* f, const INIT_DATA_FIELD& field, const APP_INIT_DATA& a) {
    const void* at = field.at_const(a);
    switch (field.kind) {
        case INIT_DATA_KIND::INT:
            fprintf(f, "<%s>%d</%s>\n", field.tag, *static_cast<const int*>(at), field.tag);
            break;
        case INIT_DATA_KIND::DOUBLE:
            fprintf(f, "<%s>%.17g</%s>\n", field.tag, *static_cast<const double*>(at), field.tag);
            break;
        case INIT_DATA_KIND::FLAG:
            if (*static_cast<const bool*>(at)) fprintf(f, "<%s/>\n", field.tag);
            break;
        case INIT_DATA_KIND::TEXT: {
            std::string text = static_cast<const char*>(at);
            for (int pass = 0; pass < field.escapes; pass++) text = xml_escape(text);
            fprintf(f, "<%s>%s</%s>\n", field.tag, text.c_str(), field.tag);
            break;
        }
        case INIT_DATA_KIND::PROJECT_PREFERENCES: {
            const char* text = *static_cast<char* const*>(at);
            if (!text) break;
            // The reader keeps the rest of the start tag's line as the first
            // line of the text, so write the stored text without the newline
            // that the reader put after the start tag.
            const char* start = "<project_preferences>\n";
            if (strncmp(text, start, strlen(start)) == 0) {
                fputs("<project_preferences>", f);
                text += strlen(start);
            }
            fputs(text, f);
            break;
        }
    }
}

}  // namespace

int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f, "<app_init_data>\n");
    for (const INIT_DATA_FIELD& field : init_data_fields()) write_field(f, field, a);
    fprintf(f, "</app_init_data>\n");
    fflush(f);
    return ferror(f) ? ERR_FWRITE : 0;
}

FakeClient::FakeClient() {
    void* addr = nullptr;
    // The new file is all zeros, so every full flag starts out as empty.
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
