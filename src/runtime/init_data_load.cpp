// The runtime's own init data record, the copies handed to the application,
// attaching the client's segment, and soft-link files.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/text.h"
#include "xml/xml_reader.h"

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";

// Whole seconds; 0 means the default. Values beyond an int (or NaN)
// would make the conversion undefined, so they are bounded first.
int checkpoint_period_seconds(double period) {
    if (std::isnan(period)) return DEFAULT_CHECKPOINT_PERIOD;
    if (period >= INT_MAX) return INT_MAX;
    if (period <= INT_MIN) return INT_MIN;
    int seconds = static_cast<int>(period);
    return seconds ? seconds : DEFAULT_CHECKPOINT_PERIOD;
}

}  // namespace

int quelk_load_init_data() {
    RUNTIME_STATE& st = runtime_state();
    APP_INIT_DATA& aid = st.init_data;
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;

    int retval = 0;
    // Only a regular file: a fifo in its place must not hang the start.
    OWNED_FILE f{fopen_regular(INIT_DATA_FILE)};
    if (!f) {
        runtime_log("Can't open init data file - running in standalone mode\n");
        retval = ERR_FOPEN;
    } else {
        retval = parse_init_data_file(f.get(), aid);
        if (retval) {
            runtime_log("Can't parse init data file - running in standalone mode\n");
            // Nothing half-read from a broken file reaches the application.
            free(aid.project_preferences);
            aid.project_preferences = nullptr;
            aid.clear();
            aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
        }
    }
    // The timer thread reads these two; it must not touch the record itself.
    st.checkpoint_period = checkpoint_period_seconds(aid.checkpoint_period);
    st.client_pid = aid.client_pid;
    return retval;
}

int quelk_copy_init_data(APP_INIT_DATA& aid) {
    aid = runtime_state().init_data;
    return 0;
}

int quelk_copy_init_data_p(APP_INIT_DATA* aid) {
    *aid = runtime_state().init_data;
    return 0;
}

const APP_INIT_DATA& quelk_init_data() { return runtime_state().init_data; }

int runtime_attach_shmem() {
    RUNTIME_STATE& st = runtime_state();
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = nullptr;
    void* addr = nullptr;
    int retval;
    if (st.init_data.shm_key != -1) {
        retval = attach_shmem(st.init_data.shm_key, &addr);
    } else {
        retval = map_shmem_file(MMAPPED_FILE_NAME, &addr);
    }
    if (retval) {
        delete app_client_shm;
        app_client_shm = nullptr;
        runtime_log("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
        st.standalone_mode = true;
        return -1;
    }
    app_client_shm->shm = static_cast<CLIENT_SHM*>(addr);
    return 0;
}

namespace {

// The first line of a soft-link file, when the name is one (a real symbolic link is not).
bool read_soft_link_line(const char* logical_name, char (&line)[512]) {
    if (is_symbolic_link(logical_name)) return false;
    OWNED_FILE f{fopen_regular(logical_name)};
    if (!f) return false;
    bool got = fgets(line, sizeof(line), f.get()) != nullptr;
    return got && strstr(line, "<soft_link>");
}

}  // namespace

int quelk_follow_link(const char* logical_name, char* physical_name, int size) {
    if (!logical_name) return ERR_NULL;
    strlcpy(physical_name, logical_name, size);
    char line[512];
    if (read_soft_link_line(logical_name, line)) {
        char target[4096];
        // An element too long for the caller's buffer is not cut into a
        // different path: the logical name stays.
        if (find_tag_text(line, "<soft_link>", target, sizeof(target)) &&
            strlen(target) < static_cast<size_t>(size)) {
            strlcpy(physical_name, target, size);
        }
    }
    return 0;
}

int quelk_follow_link_s(const char* logical_name, std::string& physical_name) {
    if (!logical_name) return ERR_NULL;
    physical_name = logical_name;
    char line[512];
    if (read_soft_link_line(logical_name, line))
        find_tag_string(line, "<soft_link>", physical_name);
    return 0;
}
