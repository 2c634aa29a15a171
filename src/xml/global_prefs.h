// The user's computing preferences from the "global_preferences" element of
// the init data, with per-weekday time windows and venue selection.
#pragma once

#include "xml/xml_reader.h"

// Has no initial values of its own; ACTIVITY_HOURS::clear() supplies them for the ranges of a
// week.
struct HOUR_RANGE {
    // Becomes true only through set(), so after a clear() it tells a stored window from an
    // untouched one.
    bool active;
    double start_hour;
    double end_hour;

    // Does nothing when start equals end; otherwise makes the range present.
    void set(double start, double end);
};

// Indexed by the day_of_week element, 0 to 6, which parse_day checks before using it.
typedef HOUR_RANGE WEEK_HOURS[7];

// The overall hours come from elements directly among the preferences, the days from "day_prefs"
// elements; reading one does not change the other.
struct ACTIVITY_HOURS {
    double start_hour;
    double end_hour;
    WEEK_HOURS days;

    ACTIVITY_HOURS() { clear(); }
    void clear();
};

// Which preferences the parsed text set.
struct GLOBAL_PREFS_GIVEN {
    // The flags are named after the fields of GLOBAL_PREFS, not after the elements:
    // vm_max_used_pct sets vm_max_used_frac.
    bool battery_charge_min_pct = false;
    bool battery_max_temperature = false;
    bool confirm_before_connecting = false;
    bool cpu_scheduling_period_minutes = false;
    // Stands for the overall start of cpu_hours; withdrawn again, with end_hour, when both hours
    // are equal at the closing tag.
    bool start_hour = false;
    bool end_hour = false;
    bool cpu_usage_limit = false;
    bool daily_xfer_limit_mb = false;
    bool daily_xfer_period_days = false;
    bool disk_interval = false;
    bool disk_max_used_gb = false;
    bool disk_max_used_pct = false;
    bool disk_min_free_gb = false;
    bool dont_verify_images = false;
    bool hangup_if_dialed = false;
    bool idle_time_to_run = false;
    bool leave_apps_in_memory = false;
    bool max_bytes_sec_down = false;
    bool max_bytes_sec_up = false;
    bool max_cpus = false;
    bool max_ncpus_pct = false;
    bool net_start_hour = false;
    bool net_end_hour = false;
    bool ram_max_used_busy_frac = false;
    bool ram_max_used_idle_frac = false;
    bool run_gpu_if_user_active = false;
    bool run_if_user_active = false;
    bool run_on_batteries = false;
    bool suspend_cpu_usage = false;
    bool suspend_if_no_recent_input = false;
    bool vm_max_used_frac = false;
    bool work_buf_additional_days = false;
    bool work_buf_min_days = false;

    // Assigning a fresh object reuses the initialisers above, so a new flag needs no change here.
    void clear() { *this = GLOBAL_PREFS_GIVEN{}; }
};

// A new member needs a value in defaults() if a matching venue is to replace it, or in init() if
// it is to survive one.
struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    // In minutes; parsing does not store less than 0.0001.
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
    // A fraction, not a percentage, as are the next field and vm_max_used_frac.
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
    // Works on the record as it stands, so preferences absent from the text keep their values
    // unless a venue matches.
    int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_GIVEN& mask);
    // Reads one "day_prefs" element; 0 or ERR_XML_SYNTAX.
    int parse_day(XML_READER& xp);
};
