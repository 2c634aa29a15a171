// GLOBAL_PREFS: the user's computing preferences, their defaults, weekday
// windows and venue selection.
#include "xml/global_prefs.h"

#include <cstring>

#include "support/errors.h"
#include "support/timeutil.h"

// Equal hours leave the range exactly as it was: a cleared range stays inactive and an earlier
// window survives. The start may lie after the end, so 22 to 6 is stored as given.
void HOUR_RANGE::set(double start, double end) {
    if (start == end) return;
    active = true;
    start_hour = start;
    end_hour = end;
}

// Puts the overall window and the seven weekday windows into a known state; the ACTIVITY_HOURS
// constructor relies on this, because neither struct gives its fields initial values. The overall
// window becomes 0 to 0, a pair of equal hours that parse_override treats as not given.
void ACTIVITY_HOURS::clear() {
    start_hour = 0;
    end_hour = 0;
    for (HOUR_RANGE& d : days) {
        d.active = false;
        d.start_hour = 0;
        d.end_hour = 0;
    }
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    init();
}

// Leaves mod_time, source_project, source_scheduler and host_specific alone, so parse_override can
// call it at a matching venue without losing where the preferences came from. A new preference
// that a venue should replace needs its value here.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    // The memory limits are fractions, while their XML elements hold percentages: 0.5 here equals
    // an element value of 50.
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Adds to defaults() the four fields that a switch to a venue must keep. Together the two give
// each member a value, which the constructor needs because the struct has no initialisers. Only
// the first byte of the text buffers is set, enough for an empty string.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Gives the flags their starting values for reading XML, where an absent element counts as these
// and not as defaults(). Three differ: run_if_user_active and confirm_before_connecting turn
// false, network_wifi_only turns true. It must run after defaults(), which would overwrite them.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Starts from a fresh record, so a preference missing from the text ends at its default. Calling
// parse_override directly instead keeps what the record already holds for elements the text leaves
// out.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_GIVEN& mask) {
    init();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// 150 becomes 100 and -5 becomes 0.
double clamp_pct(double x) { return x < 0 ? 0 : (x > 100 ? 100 : x); }
double non_negative(double x) { return x < 0 ? 0 : x; }

}  // namespace

// Each pass takes one tag and offers it to the readers in turn; the one that accepts it ends the
// pass with continue, so only unclaimed tags reach skip_element at the bottom. Values go into the
// record as they are read, so after a syntax error those read so far remain. The result is 0 at
// the closing tag or at the end of the matching venue.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_GIVEN& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_correct_venue = false;
    double d;
    int n;
    bool b;
    // strcmp below needs a real string.
    if (!host_venue) host_venue = "";

    found_venue = false;
    // Only the mask is cleared, not the record: the mask describes this text alone.
    mask.clear();
    while (!xp.next_tag(attrs, sizeof attrs)) {
        if (!xp.item_is_tag) continue;
        // A start tag that the caller has not consumed is passed over, so the text may begin with
        // or without it.
        if (xp.match("global_preferences")) continue;
        if (xp.match("/global_preferences")) {
            // Equal overall hours mean no window, so the flags are withdrawn while the hours stay:
            // 8 and 8 leaves both at 8 with both flags false. The test has to wait for the closing
            // tag because either hour may come first.
            if (cpu_hours.start_hour == cpu_hours.end_hour) {
                mask.start_hour = false;
                mask.end_hour = false;
            }
            if (net_hours.start_hour == net_hours.end_hour) {
                mask.net_start_hour = false;
                mask.net_end_hour = false;
            }
            return 0;
        }
        if (in_venue) {
            if (xp.match("/venue")) {
                // The end of the matching venue ends the whole parse: general elements after it
                // are not read, and the equal-hours step above does not run.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside another venue the tags are dropped one by one until its end tag; inside the
            // matching one they fall through to the same readers as general elements.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.item, "venue")) {
            in_venue = true;
            char venue_name[256];
            find_quoted_value(attrs, "name", venue_name, sizeof venue_name);
            if (strcmp(venue_name, host_venue) == 0) {
                // The venue's preferences replace those read so far.
                defaults();
                // Same order as in parse, so the venue starts from the same values as a fresh
                // record. The mask has to be cleared as well, or it would still report general
                // values that were just discarded.
                reset_flags();
                mask.clear();
                found_venue = true;
                in_correct_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }

        if (xp.read_text("source_project", source_project, sizeof source_project)) continue;
        if (xp.read_text("source_scheduler", source_scheduler, sizeof source_scheduler)) continue;
        if (xp.read_double("mod_time", d)) {
            // A time ahead of this machine's clock is cut to the current time, so mod_time is not
            // in the future when stored.
            double now = wall_time();
            mod_time = d > now ? now : d;
            continue;
        }
        if (xp.read_double("battery_charge_min_pct", battery_charge_min_pct)) {
            mask.battery_charge_min_pct = true;
            continue;
        }
        if (xp.read_double("battery_max_temperature", battery_max_temperature)) {
            mask.battery_max_temperature = true;
            continue;
        }
        if (xp.read_bool("run_on_batteries", run_on_batteries)) {
            mask.run_on_batteries = true;
            continue;
        }
        if (xp.read_bool("run_if_user_active", run_if_user_active)) {
            mask.run_if_user_active = true;
            continue;
        }
        if (xp.read_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
            mask.run_gpu_if_user_active = true;
            continue;
        }
        if (xp.read_double("idle_time_to_run", idle_time_to_run)) {
            mask.idle_time_to_run = true;
            continue;
        }
        if (xp.read_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
            mask.suspend_if_no_recent_input = true;
            continue;
        }
        if (xp.read_double("suspend_cpu_usage", suspend_cpu_usage)) {
            mask.suspend_cpu_usage = true;
            continue;
        }
        if (xp.read_double("start_hour", cpu_hours.start_hour)) {
            mask.start_hour = true;
            continue;
        }
        if (xp.read_double("end_hour", cpu_hours.end_hour)) {
            mask.end_hour = true;
            continue;
        }
        if (xp.read_double("net_start_hour", net_hours.start_hour)) {
            mask.net_start_hour = true;
            continue;
        }
        if (xp.read_double("net_end_hour", net_hours.end_hour)) {
            mask.net_end_hour = true;
            continue;
        }
        // Weekday windows have no flags in the mask. After a bad day number parse_day has already
        // consumed the end tag, so the loop goes on with the next element.
        if (xp.match("day_prefs")) {
            parse_day(xp);  // a bad day is ignored as a whole
            continue;
        }
        if (xp.read_bool("leave_apps_in_memory", leave_apps_in_memory)) {
            mask.leave_apps_in_memory = true;
            continue;
        }
        if (xp.read_bool("confirm_before_connecting", confirm_before_connecting)) {
            mask.confirm_before_connecting = true;
            continue;
        }
        if (xp.read_bool("hangup_if_dialed", hangup_if_dialed)) {
            mask.hangup_if_dialed = true;
            continue;
        }
        if (xp.read_bool("dont_verify_images", dont_verify_images)) {
            mask.dont_verify_images = true;
            continue;
        }
        // Read into a local first, so that a negative number is raised to 0 before it is stored.
        // The flag is set even then, since the element was given.
        if (xp.read_double("work_buf_min_days", d)) {
            work_buf_min_days = non_negative(d);
            mask.work_buf_min_days = true;
            continue;
        }
        if (xp.read_double("work_buf_additional_days", d)) {
            work_buf_additional_days = non_negative(d);
            mask.work_buf_additional_days = true;
            continue;
        }
        if (xp.read_double("max_ncpus_pct", d)) {
            max_ncpus_pct = clamp_pct(d);
            mask.max_ncpus_pct = true;
            continue;
        }
        if (xp.read_int("max_cpus", n)) {
            max_cpus = n < 0 ? 0 : n;
            mask.max_cpus = true;
            continue;
        }
        if (xp.read_double("disk_interval", d)) {
            disk_interval = non_negative(d);
            mask.disk_interval = true;
            continue;
        }
        if (xp.read_double("cpu_scheduling_period_minutes", d)) {
            // Anything below 0.0001, zero and negatives included, falls back to the default of 60
            // instead of being raised to 0.
            cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
            mask.cpu_scheduling_period_minutes = true;
            continue;
        }
        if (xp.read_double("disk_max_used_gb", disk_max_used_gb)) {
            mask.disk_max_used_gb = true;
            continue;
        }
        if (xp.read_double("disk_max_used_pct", disk_max_used_pct)) {
            mask.disk_max_used_pct = true;
            continue;
        }
        if (xp.read_double("disk_min_free_gb", disk_min_free_gb)) {
            mask.disk_min_free_gb = true;
            continue;
        }
        if (xp.read_double("vm_max_used_pct", d)) {
            // The element is a percentage and the field a fraction, so 40 is stored as 0.4; the
            // flag carries the field's name.
            vm_max_used_frac = d / 100;
            mask.vm_max_used_frac = true;
            continue;
        }
        if (xp.read_double("ram_max_used_busy_pct", d)) {
            // Zero reads as 100 percent and is stored as 1.0, while 50 is stored as 0.5.
            if (d == 0) d = 100;
            ram_max_used_busy_frac = d / 100;
            mask.ram_max_used_busy_frac = true;
            continue;
        }
        if (xp.read_double("ram_max_used_idle_pct", d)) {
            if (d == 0) d = 100;
            ram_max_used_idle_frac = d / 100;
            mask.ram_max_used_idle_frac = true;
            continue;
        }
        if (xp.read_double("max_bytes_sec_up", d)) {
            max_bytes_sec_up = non_negative(d);
            mask.max_bytes_sec_up = true;
            continue;
        }
        if (xp.read_double("max_bytes_sec_down", d)) {
            max_bytes_sec_down = non_negative(d);
            mask.max_bytes_sec_down = true;
            continue;
        }
        if (xp.read_double("cpu_usage_limit", d)) {
            cpu_usage_limit = clamp_pct(d);
            mask.cpu_usage_limit = true;
            continue;
        }
        if (xp.read_double("daily_xfer_limit_mb", d)) {
            // A negative number is ignored, not raised to 0: value and flag both stay as they
            // were. The continue stands outside the test because the element has been consumed
            // either way.
            if (d >= 0) {
                daily_xfer_limit_mb = d;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.read_int("daily_xfer_period_days", n)) {
            if (n >= 0) {
                daily_xfer_period_days = n;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        // This preference has no flag in GLOBAL_PREFS_GIVEN, so the mask does not tell whether it
        // was given.
        if (xp.read_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.read_bool("host_specific", b)) {
            host_specific = b;
            continue;
        }
        // Skipping the element with its content keeps a known name nested in an unknown element
        // from being read as a preference.
        xp.skip_element(xp.item, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_SYNTAX;
}

// Collects the day in locals and stores it only at the end tag, so the elements may come in any
// order and a missing or invalid day, or a cut text, leaves both weeks untouched.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    // Stays -1 when no day is given, which the range check at the end tag rejects before it is
    // used as an index.
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool has_cpu = false, has_net = false;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_SYNTAX;
            // One hour is enough to define a window, the other counting as 0: an end_hour of 12
            // alone gives 0 to 12. Equal hours are dropped by set().
            if (has_cpu) cpu_hours.days[day_of_week].set(start, end);
            if (has_net) net_hours.days[day_of_week].set(net_start, net_end);
            return 0;
        }
        if (xp.read_int("day_of_week", day_of_week)) continue;
        if (xp.read_double("start_hour", start)) {
            has_cpu = true;
            continue;
        }
        if (xp.read_double("end_hour", end)) {
            has_cpu = true;
            continue;
        }
        if (xp.read_double("net_start_hour", net_start)) {
            has_net = true;
            continue;
        }
        if (xp.read_double("net_end_hour", net_end)) {
            has_net = true;
            continue;
        }
        xp.skip_element(xp.item, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}
