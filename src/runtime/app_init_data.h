// The client's init data record ("init_data.xml") and its reader.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

#include "xml/global_prefs.h"
#include "xml/host_info.h"
#include "xml/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole "<project_preferences>" element as raw text; owned.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char quelk_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;
    double wu_cpu_time;

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA&);
    APP_INIT_DATA& operator=(const APP_INIT_DATA&);
    ~APP_INIT_DATA();

    // Every field to its default; does not free project_preferences.
    void clear();
    // Copy every field of a, duplicating project_preferences.
    void copy(const APP_INIT_DATA& a);
};

// Read an init data document into the record: 0, -112 or the preferences
// parser's error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// The kinds of element the record holds besides its three sections.
enum class INIT_DATA_KIND { INT, DOUBLE, FLAG, TEXT, PROJECT_PREFERENCES };

// One element of the record: its tag and where and how the record keeps it.
// clear, copy and the reader go through this table, so a field added to the
// record is added here once.
struct INIT_DATA_FIELD {
    const char* tag;
    INIT_DATA_KIND kind;
    std::size_t size;  // of the member; for a text, its buffer with the NUL
    int initial;       // the value clear gives (numbers and flags)
    int escapes;       // times the client escapes a text
    void* (*at)(APP_INIT_DATA&);
    const void* (*at_const)(const APP_INIT_DATA&);
};

// Every element but "host_info", "proxy_info" and "global_preferences", in
// the record's order.
std::span<const INIT_DATA_FIELD> init_data_fields();
