// The user's computing preferences from the "global_preferences" element of
// the init data, with per-weekday time windows and venue selection.
#pragma once

#include "xml/xml_reader.h"

struct HOUR_RANGE {
    bool active;
    double start_hour;
    double end_hour;

    // Does nothing when start equals end; otherwise makes the range present.
    void set(double start, double end);
};

typedef HOUR_RANGE WEEK_HOURS[7];

struct ACTIVITY_HOURS {
    double start_hour;
    double end_hour;
    WEEK_HOURS days;

    ACTIVITY_HOURS() { clear(); }
    void clear();
};

// Which preferences the parsed text set.
struct GLOBAL_PREFS_GIVEN {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool start_hour;
    bool end_hour;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_start_hour;
    bool net_end_hour;
    bool ram_max_used_busy_frac;
    bool ram_max_used_idle_frac;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_frac;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_GIVEN() { clear(); }
    void clear();
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    ACTIVITY_HOURS cpu_hours;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    ACTIVITY_HOURS net_hours;
    bool network_wifi_only;
    double ram_max_used_busy_frac;
    double ram_max_used_idle_frac;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    GLOBAL_PREFS();
    void defaults();
    void init();
    void reset_flags();
    // The caller has consumed the "global_preferences" start tag.
    // 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_GIVEN& mask);
    int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_GIVEN& mask);
    // Reads one "day_prefs" element; 0 or ERR_XML_SYNTAX.
    int parse_day(XML_READER& xp);
};
