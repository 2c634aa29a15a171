// GLOBAL_PREFS: the user's computing preferences, their defaults, weekday
// windows and venue selection.
#include "xml/global_prefs.h"

#include <cstring>

#include "support/errors.h"
#include "support/timeutil.h"

// Equal bounds leave the range as it was, active flag included, so a 5 to 5 window neither
// switches a day on nor switches one off. Bounds are not ordered or range checked: 22 to 6 is
// stored as given.
void HOUR_RANGE::set(double start, double end) {
    if (start == end) return;
    active = true;
    start_hour = start;
    end_hour = end;
}

// Leaves the overall window at 0 to 0. Equal hours count as no window when parse_override()
// reaches the closing tag, so a cleared record ends with its hour bits unset unless the document
// gives hours that differ.
void ACTIVITY_HOURS::clear() {
    start_hour = 0;
    end_hour = 0;
    for (HOUR_RANGE& d : days) {
        d.active = false;
        d.start_hour = 0;
        d.end_hour = 0;
    }
}

// A constructed record holds the plain defaults, for example run_if_user_active true. The flag
// values of reset_flags() come in only through parsing.
GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    init();
}

// Touches the preferences only. The source texts, mod_time and host_specific are left to init(),
// so when a matching venue calls this in mid-parse, what was already read about the document's
// origin survives.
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
    // The _frac fields hold fractions, while their XML elements carry percentages: 0.5 here
    // corresponds to 50 in ram_max_used_busy_pct.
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

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Sets what an absent flag element means in a parsed document, which differs from defaults():
// run_if_user_active goes from true to false and network_wifi_only from false to true. It must run
// after defaults(), which would otherwise overwrite these values. run_gpu_if_user_active needs no
// line here because defaults() already makes it false.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Reads a complete document: everything the record held before is dropped first. parse_override()
// called by itself skips that step, so elements missing from its input keep their present values.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_GIVEN& mask) {
    init();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// What a value read becomes before it is stored; false leaves the preference
// and its mask bit as they were.
using DOUBLE_RULE = bool (*)(double& value);
using INT_RULE = bool (*)(int& value);

// Any number that parses is stored, negative ones included.
bool as_read(double&) { return true; }
bool non_negative(double& x) {
    if (x < 0) x = 0;
    return true;
}
// Out-of-range percentages are pulled to the nearer end and still count as given: 150 becomes 100
// and -5 becomes 0.
bool clamp_pct(double& x) {
    x = x < 0 ? 0 : (x > 100 ? 100 : x);
    return true;
}
// Scales without clamping: 40 becomes 0.4, and 150 would become 1.5.
bool pct_to_frac(double& x) {
    x /= 100;
    return true;
}
// 0 stands for no limit: all of the memory.
bool ram_pct_to_frac(double& x) {
    // The substitution comes before the division, so 0 ends as 1.0 while 50 ends as 0.5.
    if (x == 0) x = 100;
    x /= 100;
    return true;
}
// Zero, negative and tiny periods fall back to 60, the same value defaults() sets, and the
// preference still counts as given.
bool scheduling_period(double& x) {
    if (x < 0.0001) x = 60;
    return true;
}
// Refuses a negative value instead of raising it to 0: after -1 the field keeps its earlier value
// and its mask bit stays clear. non_negative() would store 0 and set the bit.
bool only_non_negative(double& x) { return x >= 0; }
bool count_non_negative(int& n) {
    if (n < 0) n = 0;
    return true;
}
bool only_non_negative_count(int& n) { return n >= 0; }

// One preference element: its tag, the field it sets, the mask bit that says
// it was given (none for the few the mask does not track) and its rule.
template <class T, class RULE>
struct PREF {
    const char* tag;
    // A reference into the record being parsed, so a table is valid only for that object and is
    // built anew in each parse_override() call.
    T& field;
    bool GLOBAL_PREFS_GIVEN::*given;
    RULE rule;
};

// The value is passed by copy because the rule may change it; the field sees only the result. A
// null rule stores the value unchanged, and a null mask pointer stores it without recording that
// it was given.
template <class T, class RULE>
void store(const PREF<T, RULE>& pref, T value, GLOBAL_PREFS_GIVEN& mask) {
    if (pref.rule && !pref.rule(value)) return;
    pref.field = value;
    if (pref.given) mask.*pref.given = true;
}

}  // namespace

// Layers the elements read over the record's current values and records them in mask. Returns 0 at
// the closing tag or at the end of the host's venue, and ERR_XML_SYNTAX when the input runs out
// first; in that case the values already stored stay.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_GIVEN& mask) {
    using G = GLOBAL_PREFS_GIVEN;
    const PREF<double, DOUBLE_RULE> doubles[] = {
        {"battery_charge_min_pct", battery_charge_min_pct, &G::battery_charge_min_pct, as_read},
        {"battery_max_temperature", battery_max_temperature, &G::battery_max_temperature, as_read},
        {"idle_time_to_run", idle_time_to_run, &G::idle_time_to_run, as_read},
        {"suspend_if_no_recent_input", suspend_if_no_recent_input, &G::suspend_if_no_recent_input,
         as_read},
        {"suspend_cpu_usage", suspend_cpu_usage, &G::suspend_cpu_usage, as_read},
        {"start_hour", cpu_hours.start_hour, &G::start_hour, as_read},
        {"end_hour", cpu_hours.end_hour, &G::end_hour, as_read},
        {"net_start_hour", net_hours.start_hour, &G::net_start_hour, as_read},
        {"net_end_hour", net_hours.end_hour, &G::net_end_hour, as_read},
        {"work_buf_min_days", work_buf_min_days, &G::work_buf_min_days, non_negative},
        {"work_buf_additional_days", work_buf_additional_days, &G::work_buf_additional_days,
         non_negative},
        {"max_ncpus_pct", max_ncpus_pct, &G::max_ncpus_pct, clamp_pct},
        {"disk_interval", disk_interval, &G::disk_interval, non_negative},
        {"cpu_scheduling_period_minutes", cpu_scheduling_period_minutes,
         &G::cpu_scheduling_period_minutes, scheduling_period},
        {"disk_max_used_gb", disk_max_used_gb, &G::disk_max_used_gb, as_read},
        {"disk_max_used_pct", disk_max_used_pct, &G::disk_max_used_pct, as_read},
        {"disk_min_free_gb", disk_min_free_gb, &G::disk_min_free_gb, as_read},
        {"vm_max_used_pct", vm_max_used_frac, &G::vm_max_used_frac, pct_to_frac},
        {"ram_max_used_busy_pct", ram_max_used_busy_frac, &G::ram_max_used_busy_frac,
         ram_pct_to_frac},
        {"ram_max_used_idle_pct", ram_max_used_idle_frac, &G::ram_max_used_idle_frac,
         ram_pct_to_frac},
        {"max_bytes_sec_up", max_bytes_sec_up, &G::max_bytes_sec_up, non_negative},
        {"max_bytes_sec_down", max_bytes_sec_down, &G::max_bytes_sec_down, non_negative},
        {"cpu_usage_limit", cpu_usage_limit, &G::cpu_usage_limit, clamp_pct},
        {"daily_xfer_limit_mb", daily_xfer_limit_mb, &G::daily_xfer_limit_mb, only_non_negative},
    };
    // Flags need no rule, so every entry passes null; the rule type is there only because store()
    // expects one.
    const PREF<bool, bool (*)(bool&)> bools[] = {
        {"run_on_batteries", run_on_batteries, &G::run_on_batteries, nullptr},
        {"run_if_user_active", run_if_user_active, &G::run_if_user_active, nullptr},
        {"run_gpu_if_user_active", run_gpu_if_user_active, &G::run_gpu_if_user_active, nullptr},
        {"leave_apps_in_memory", leave_apps_in_memory, &G::leave_apps_in_memory, nullptr},
        {"confirm_before_connecting", confirm_before_connecting, &G::confirm_before_connecting,
         nullptr},
        {"hangup_if_dialed", hangup_if_dialed, &G::hangup_if_dialed, nullptr},
        {"dont_verify_images", dont_verify_images, &G::dont_verify_images, nullptr},
        {"network_wifi_only", network_wifi_only, nullptr, nullptr},
        {"host_specific", host_specific, nullptr, nullptr},
    };
    const PREF<int, INT_RULE> ints[] = {
        {"max_cpus", max_cpus, &G::max_cpus, count_non_negative},
        {"daily_xfer_period_days", daily_xfer_period_days, &G::daily_xfer_period_days,
         only_non_negative_count},
    };
    // True when the element at xp is one of the tables' and was read.
    auto read_from_tables = [&]() {
        // Each read tests the current element against one tag, so a false return just moves on to
        // the next entry. An element with a matching tag but an unreadable number, such as abc,
        // matches nothing and is skipped by the caller.
        for (const auto& pref : doubles) {
            double value;
            if (!xp.read_double(pref.tag, value)) continue;
            store(pref, value, mask);
            return true;
        }
        for (const auto& pref : bools) {
            bool value;
            if (!xp.read_bool(pref.tag, value)) continue;
            store(pref, value, mask);
            return true;
        }
        for (const auto& pref : ints) {
            int value;
            if (!xp.read_int(pref.tag, value)) continue;
            store(pref, value, mask);
            return true;
        }
        return false;
    };

    char attrs[256];
    bool in_venue = false;
    bool in_correct_venue = false;
    double d;
    // A null venue is treated as an empty name, which keeps strcmp() valid and lets an unnamed
    // venue match.
    if (!host_venue) host_venue = "";

    found_venue = false;
    mask.clear();
    while (!xp.next_tag(attrs, sizeof attrs)) {
        if (!xp.item_is_tag) continue;
        // The start tag is tolerated, so the caller may or may not have consumed it already.
        if (xp.match("global_preferences")) continue;
        if (xp.match("/global_preferences")) {
            // Equal hours mean no window, so only the bits are dropped and the hours themselves
            // stay. With start_hour 8 alone, the end is still 0 after parse(), the two differ and
            // the start bit is kept.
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
                // Nothing after the host's venue is read, neither general preferences nor the hour
                // check made at the closing tag.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Tags inside another venue are passed over one by one until its end tag.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.item, "venue")) {
            in_venue = true;
            char venue_name[256];
            find_quoted_value(attrs, "name", venue_name, sizeof venue_name);
            if (strcmp(venue_name, host_venue) == 0) {
                // The venue's preferences replace those read so far.
                defaults();
                // Follows defaults() for the same reason as in parse(). General values and day
                // windows read before the venue are lost, and the mask restarts empty to agree
                // with that.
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
            double now = wall_time();
            // A time ahead of this host's clock is cut to now, so a stored mod_time is never later
            // than the moment it was read.
            mod_time = d > now ? now : d;
            continue;
        }
        if (xp.match("day_prefs")) {
            parse_day(xp);  // a bad day is ignored as a whole
            continue;
        }
        if (read_from_tables()) continue;
        // Skips the element with its children; otherwise a cpu_usage_limit nested in an unknown
        // element would be taken as a preference.
        xp.skip_element(xp.item, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_SYNTAX;
}

// Collects one day's windows in locals and writes them only at the end tag, once the day number is
// known to be valid. A bad or truncated day therefore changes nothing.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    // Starts out of range, so an element without day_of_week is rejected by the same check as a
    // wrong number.
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool has_cpu = false, has_net = false;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_SYNTAX;
            if (has_cpu) cpu_hours.days[day_of_week].set(start, end);
            if (has_net) net_hours.days[day_of_week].set(net_start, net_end);
            return 0;
        }
        if (xp.read_int("day_of_week", day_of_week)) continue;
        // One bound is enough to give a window; the other stays 0. An end_hour of 12 alone makes a
        // window from 0 to 12.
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
