// The client's init data record ("init_data.xml") and its reader.
#pragma once

#include <cstdio>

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

// Write the record as an init data document that parse_init_data_file reads
// back (the scalar fields and project_preferences; the host, preferences and
// proxy sections are not written). For the client side and for tests.
// 0 or -105 when the stream failed.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
