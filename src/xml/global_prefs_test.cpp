/*
 * Feeds short XML texts to GLOBAL_PREFS and checks the stored values, the mask of given
 * preferences, the venue result and the return code. Most tests build a Parsed, which runs parse()
 * in its constructor and keeps the outcome for the assertions; the day tests also call parse_day()
 * directly. Two case tables cover the value rules and the pairing of each tracked preference with
 * its mask bit. The rest deal with times, day windows, venue selection, unknown elements and input
 * that ends early.
 */
#include "xml/global_prefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"
#include "support/timeutil.h"

namespace {

// Holds a text together with the reader over it. The text is a member, so the pointer given to src
// stays valid as long as the Doc lives, and src is declared before xp so that it is constructed
// before xp is given its address.
struct Doc {
    std::string text;
    IO_SOURCE src;
    XML_READER xp{&src};
    explicit Doc(std::string t) : text(std::move(t)) { src.set_text(text.c_str()); }
};

// Parses the content of a global_preferences element (after its start tag)
// with the given venue.
struct Parsed {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_GIVEN mask;
    bool found_venue = false;
    int result = 0;
    // Only stores the return code, so each test decides whether failure is expected. The default
    // venue is the empty name, which would select an unnamed venue if the content had one.
    Parsed(const std::string& content, const char* venue = "") {
        Doc d(content);
        result = prefs.parse(d.xp, venue, found_venue, mask);
    }
};

// Pins down the two layers parse() sets up before reading: the numbers come from defaults() and
// the flags from reset_flags(). Changing a default in either place must be matched here.
TEST(GlobalPrefs, EmptyElementGivesDefaultsWithFlagsReset) {
    Parsed p("</global_preferences>");
    ASSERT_EQ(p.result, 0);
    const GLOBAL_PREFS& g = p.prefs;
    EXPECT_EQ(g.mod_time, 0);
    EXPECT_EQ(g.battery_charge_min_pct, 90);
    EXPECT_EQ(g.battery_max_temperature, 40);
    // True in defaults(), so this shows that the flag reset ran after it.
    EXPECT_FALSE(g.confirm_before_connecting);
    EXPECT_EQ(g.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(g.cpu_usage_limit, 100);
    EXPECT_EQ(g.daily_xfer_limit_mb, 0);
    EXPECT_EQ(g.daily_xfer_period_days, 0);
    EXPECT_EQ(g.disk_interval, 60);
    EXPECT_EQ(g.disk_max_used_gb, 0);
    EXPECT_EQ(g.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(g.disk_min_free_gb, 0.1);
    EXPECT_EQ(g.idle_time_to_run, 3);
    EXPECT_EQ(g.max_bytes_sec_down, 0);
    EXPECT_EQ(g.max_bytes_sec_up, 0);
    EXPECT_EQ(g.max_cpus, 0);
    EXPECT_EQ(g.max_ncpus_pct, 0);
    // The one flag that the reset turns on; a constructed record has it false.
    EXPECT_TRUE(g.network_wifi_only);
    EXPECT_DOUBLE_EQ(g.ram_max_used_busy_frac, 0.5);
    EXPECT_DOUBLE_EQ(g.ram_max_used_idle_frac, 0.9);
    EXPECT_FALSE(g.run_if_user_active);
    EXPECT_FALSE(g.run_gpu_if_user_active);
    EXPECT_FALSE(g.run_on_batteries);
    EXPECT_EQ(g.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(g.vm_max_used_frac, 0.75);
    EXPECT_DOUBLE_EQ(g.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(g.work_buf_min_days, 0.1);
    EXPECT_STREQ(g.source_project, "");
    EXPECT_FALSE(g.host_specific);
    EXPECT_FALSE(p.found_venue);
    GLOBAL_PREFS_GIVEN none;
    // Compares the whole mask, so a bit set by mistake for any preference fails here. The hour
    // bits are clear too, since both windows are 0 to 0.
    EXPECT_EQ(memcmp(&p.mask, &none, sizeof none), 0);
}

// The counterpart of the empty document: without a parse these three flags have the opposite
// values.
TEST(GlobalPrefs, ConstructedRecordHasPlainDefaults) {
    GLOBAL_PREFS g;
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_TRUE(g.confirm_before_connecting);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_FALSE(g.cpu_hours.days[0].active);
}

// Runs values through the rule of their table entry and checks both the result and whether the
// preference counts as given. The flag matters where the expected number equals the default: a
// limit of 150 and a limit of abc both end at 100, but only the first was stored.
TEST(GlobalPrefs, ValueRules) {
    struct Case {
        const char* content;
        // A pointer to member, so this table can hold only fields of type double that sit directly
        // in GLOBAL_PREFS. The integer preferences are checked in IntsFlagsAndTexts.
        double GLOBAL_PREFS::*member;
        double expect;
        bool GLOBAL_PREFS_GIVEN::*flag;
        // False for input that was refused: the unreadable abc, and -1 for daily_xfer_limit_mb,
        // whose rule rejects instead of clamping.
        bool flag_set;
    } cases[] = {
        {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
         &GLOBAL_PREFS_GIVEN::cpu_usage_limit, true},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 0,
         &GLOBAL_PREFS_GIVEN::cpu_usage_limit, true},
        {"<cpu_usage_limit>abc</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
         &GLOBAL_PREFS_GIVEN::cpu_usage_limit, false},
        {"<max_ncpus_pct>150</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100,
         &GLOBAL_PREFS_GIVEN::max_ncpus_pct, true},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0,
         &GLOBAL_PREFS_GIVEN::max_ncpus_pct, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60,
         &GLOBAL_PREFS_GIVEN::cpu_scheduling_period_minutes, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac,
         1.0, &GLOBAL_PREFS_GIVEN::ram_max_used_busy_frac, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac,
         0.5, &GLOBAL_PREFS_GIVEN::ram_max_used_busy_frac, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_frac,
         1.0, &GLOBAL_PREFS_GIVEN::ram_max_used_idle_frac, true},
        {"<vm_max_used_pct>40</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_frac, 0.4,
         &GLOBAL_PREFS_GIVEN::vm_max_used_frac, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0,
         &GLOBAL_PREFS_GIVEN::daily_xfer_limit_mb, false},
        {"<daily_xfer_limit_mb>500</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 500,
         &GLOBAL_PREFS_GIVEN::daily_xfer_limit_mb, true},
        {"<disk_interval>-3</disk_interval>", &GLOBAL_PREFS::disk_interval, 0,
         &GLOBAL_PREFS_GIVEN::disk_interval, true},
        {"<max_bytes_sec_up>-10</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0,
         &GLOBAL_PREFS_GIVEN::max_bytes_sec_up, true},
        {"<max_bytes_sec_down>125000</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down,
         125000, &GLOBAL_PREFS_GIVEN::max_bytes_sec_down, true},
        {"<work_buf_min_days>-2</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0,
         &GLOBAL_PREFS_GIVEN::work_buf_min_days, true},
        {"<suspend_cpu_usage>0</suspend_cpu_usage>", &GLOBAL_PREFS::suspend_cpu_usage, 0,
         &GLOBAL_PREFS_GIVEN::suspend_cpu_usage, true},
    };
    for (const Case& c : cases) {
        Parsed p(std::string(c.content) + "</global_preferences>");
        // Even a refused value leaves the parse successful, because the element is skipped or
        // ignored and reading goes on.
        ASSERT_EQ(p.result, 0) << c.content;
        EXPECT_DOUBLE_EQ(p.prefs.*c.member, c.expect) << c.content;
        EXPECT_EQ(p.mask.*c.flag, c.flag_set) << c.content;
    }
}

// Each preference of the tables sets its own field and its own mask bit, and
// no other bit.
TEST(GlobalPrefs, EveryPreferenceSetsItsFieldAndOnlyItsMaskBit) {
    // A tracked preference added to the parse tables needs a case here as well, since the loop
    // sees only what is listed. network_wifi_only and host_specific are absent because they have
    // no mask bit.
    struct Case {
        const char* content;
        // A function instead of a pointer to member, so that double, int and bool fields and the
        // nested hours can share one table, all converted to double.
        double (*field)(const GLOBAL_PREFS&);
        // The numeric cases use 7, which no default equals, so a field left unread is noticed; the
        // percentages expect 0.07. Flags given as 0 match their reset value, and there it is the
        // mask that proves the element was read.
        double expect;
        bool GLOBAL_PREFS_GIVEN::*flag;
    } cases[] = {
        {"<battery_charge_min_pct>7</battery_charge_min_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.battery_charge_min_pct; }, 7,
         &GLOBAL_PREFS_GIVEN::battery_charge_min_pct},
        {"<battery_max_temperature>7</battery_max_temperature>",
         [](const GLOBAL_PREFS& p) -> double { return p.battery_max_temperature; }, 7,
         &GLOBAL_PREFS_GIVEN::battery_max_temperature},
        {"<idle_time_to_run>7</idle_time_to_run>",
         [](const GLOBAL_PREFS& p) -> double { return p.idle_time_to_run; }, 7,
         &GLOBAL_PREFS_GIVEN::idle_time_to_run},
        {"<suspend_if_no_recent_input>7</suspend_if_no_recent_input>",
         [](const GLOBAL_PREFS& p) -> double { return p.suspend_if_no_recent_input; }, 7,
         &GLOBAL_PREFS_GIVEN::suspend_if_no_recent_input},
        {"<suspend_cpu_usage>7</suspend_cpu_usage>",
         [](const GLOBAL_PREFS& p) -> double { return p.suspend_cpu_usage; }, 7,
         &GLOBAL_PREFS_GIVEN::suspend_cpu_usage},
        {"<start_hour>7</start_hour>",
         [](const GLOBAL_PREFS& p) -> double { return p.cpu_hours.start_hour; }, 7,
         &GLOBAL_PREFS_GIVEN::start_hour},
        {"<end_hour>7</end_hour>",
         [](const GLOBAL_PREFS& p) -> double { return p.cpu_hours.end_hour; }, 7,
         &GLOBAL_PREFS_GIVEN::end_hour},
        {"<net_start_hour>7</net_start_hour>",
         [](const GLOBAL_PREFS& p) -> double { return p.net_hours.start_hour; }, 7,
         &GLOBAL_PREFS_GIVEN::net_start_hour},
        {"<net_end_hour>7</net_end_hour>",
         [](const GLOBAL_PREFS& p) -> double { return p.net_hours.end_hour; }, 7,
         &GLOBAL_PREFS_GIVEN::net_end_hour},
        {"<work_buf_min_days>7</work_buf_min_days>",
         [](const GLOBAL_PREFS& p) -> double { return p.work_buf_min_days; }, 7,
         &GLOBAL_PREFS_GIVEN::work_buf_min_days},
        {"<work_buf_additional_days>7</work_buf_additional_days>",
         [](const GLOBAL_PREFS& p) -> double { return p.work_buf_additional_days; }, 7,
         &GLOBAL_PREFS_GIVEN::work_buf_additional_days},
        {"<max_ncpus_pct>7</max_ncpus_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.max_ncpus_pct; }, 7,
         &GLOBAL_PREFS_GIVEN::max_ncpus_pct},
        {"<disk_interval>7</disk_interval>",
         [](const GLOBAL_PREFS& p) -> double { return p.disk_interval; }, 7,
         &GLOBAL_PREFS_GIVEN::disk_interval},
        {"<cpu_scheduling_period_minutes>7</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& p) -> double { return p.cpu_scheduling_period_minutes; }, 7,
         &GLOBAL_PREFS_GIVEN::cpu_scheduling_period_minutes},
        {"<disk_max_used_gb>7</disk_max_used_gb>",
         [](const GLOBAL_PREFS& p) -> double { return p.disk_max_used_gb; }, 7,
         &GLOBAL_PREFS_GIVEN::disk_max_used_gb},
        {"<disk_max_used_pct>7</disk_max_used_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.disk_max_used_pct; }, 7,
         &GLOBAL_PREFS_GIVEN::disk_max_used_pct},
        {"<disk_min_free_gb>7</disk_min_free_gb>",
         [](const GLOBAL_PREFS& p) -> double { return p.disk_min_free_gb; }, 7,
         &GLOBAL_PREFS_GIVEN::disk_min_free_gb},
        {"<vm_max_used_pct>7</vm_max_used_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.vm_max_used_frac; }, 0.07,
         &GLOBAL_PREFS_GIVEN::vm_max_used_frac},
        {"<ram_max_used_busy_pct>7</ram_max_used_busy_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.ram_max_used_busy_frac; }, 0.07,
         &GLOBAL_PREFS_GIVEN::ram_max_used_busy_frac},
        {"<ram_max_used_idle_pct>7</ram_max_used_idle_pct>",
         [](const GLOBAL_PREFS& p) -> double { return p.ram_max_used_idle_frac; }, 0.07,
         &GLOBAL_PREFS_GIVEN::ram_max_used_idle_frac},
        {"<max_bytes_sec_up>7</max_bytes_sec_up>",
         [](const GLOBAL_PREFS& p) -> double { return p.max_bytes_sec_up; }, 7,
         &GLOBAL_PREFS_GIVEN::max_bytes_sec_up},
        {"<max_bytes_sec_down>7</max_bytes_sec_down>",
         [](const GLOBAL_PREFS& p) -> double { return p.max_bytes_sec_down; }, 7,
         &GLOBAL_PREFS_GIVEN::max_bytes_sec_down},
        {"<cpu_usage_limit>7</cpu_usage_limit>",
         [](const GLOBAL_PREFS& p) -> double { return p.cpu_usage_limit; }, 7,
         &GLOBAL_PREFS_GIVEN::cpu_usage_limit},
        {"<daily_xfer_limit_mb>7</daily_xfer_limit_mb>",
         [](const GLOBAL_PREFS& p) -> double { return p.daily_xfer_limit_mb; }, 7,
         &GLOBAL_PREFS_GIVEN::daily_xfer_limit_mb},
        {"<max_cpus>7</max_cpus>", [](const GLOBAL_PREFS& p) -> double { return p.max_cpus; }, 7,
         &GLOBAL_PREFS_GIVEN::max_cpus},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>",
         [](const GLOBAL_PREFS& p) -> double { return p.daily_xfer_period_days; }, 7,
         &GLOBAL_PREFS_GIVEN::daily_xfer_period_days},
        {"<run_on_batteries>0</run_on_batteries>",
         [](const GLOBAL_PREFS& p) -> double { return p.run_on_batteries; }, 0,
         &GLOBAL_PREFS_GIVEN::run_on_batteries},
        {"<run_if_user_active>0</run_if_user_active>",
         [](const GLOBAL_PREFS& p) -> double { return p.run_if_user_active; }, 0,
         &GLOBAL_PREFS_GIVEN::run_if_user_active},
        {"<run_gpu_if_user_active>1</run_gpu_if_user_active>",
         [](const GLOBAL_PREFS& p) -> double { return p.run_gpu_if_user_active; }, 1,
         &GLOBAL_PREFS_GIVEN::run_gpu_if_user_active},
        {"<leave_apps_in_memory>1</leave_apps_in_memory>",
         [](const GLOBAL_PREFS& p) -> double { return p.leave_apps_in_memory; }, 1,
         &GLOBAL_PREFS_GIVEN::leave_apps_in_memory},
        {"<confirm_before_connecting>0</confirm_before_connecting>",
         [](const GLOBAL_PREFS& p) -> double { return p.confirm_before_connecting; }, 0,
         &GLOBAL_PREFS_GIVEN::confirm_before_connecting},
        {"<hangup_if_dialed>1</hangup_if_dialed>",
         [](const GLOBAL_PREFS& p) -> double { return p.hangup_if_dialed; }, 1,
         &GLOBAL_PREFS_GIVEN::hangup_if_dialed},
        {"<dont_verify_images>1</dont_verify_images>",
         [](const GLOBAL_PREFS& p) -> double { return p.dont_verify_images; }, 1,
         &GLOBAL_PREFS_GIVEN::dont_verify_images},
    };
    for (const Case& c : cases) {
        // One preference per document. For an hour, 7 against the other bound's 0 keeps the two
        // different, so the closing tag does not clear the bit under test.
        Parsed p(std::string(c.content) + "</global_preferences>");
        ASSERT_EQ(p.result, 0) << c.content;
        EXPECT_DOUBLE_EQ(c.field(p.prefs), c.expect) << c.content;
        // Value-initialised, so all flags are false before the expected one is set.
        GLOBAL_PREFS_GIVEN only{};
        only.*c.flag = true;
        // The mask holds nothing but flags.
        EXPECT_EQ(memcmp(&p.mask, &only, sizeof only), 0) << c.content;
    }
}

// Covers what the double tables leave out: integers, flags written as empty elements, a text with
// an entity, and the two flags the mask does not track.
TEST(GlobalPrefs, IntsFlagsAndTexts) {
    Parsed p(
        "<max_cpus>-4</max_cpus><daily_xfer_period_days>-1</daily_xfer_period_days>"
        "<run_if_user_active/><run_on_batteries>0</run_on_batteries><network_wifi_only>0</"
        "network_wifi_only>"
        "<source_project>http://proj.example/&amp;x</source_project><host_specific/>"
        "</global_preferences>");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.prefs.max_cpus, 0);
    // A negative max_cpus is raised to 0 and counts as given.
    EXPECT_TRUE(p.mask.max_cpus);
    EXPECT_EQ(p.prefs.daily_xfer_period_days, 0);
    // A negative period is refused, so the 0 above is the default and the bit stays clear. The two
    // integer rules differ only in this.
    EXPECT_FALSE(p.mask.daily_xfer_period_days);
    // An element without content reads as true.
    EXPECT_TRUE(p.prefs.run_if_user_active);
    EXPECT_TRUE(p.mask.run_if_user_active);
    EXPECT_FALSE(p.prefs.run_on_batteries);
    EXPECT_TRUE(p.mask.run_on_batteries);
    // The reset makes this true before reading, so false can only have come from the document.
    EXPECT_FALSE(p.prefs.network_wifi_only);
    // The entity in the text is decoded: &amp; arrives as a single ampersand.
    EXPECT_STREQ(p.prefs.source_project, "http://proj.example/&x");
    EXPECT_TRUE(p.prefs.host_specific);
}

TEST(GlobalPrefs, ModTimeInTheFutureReadsAsNow) {
    // Taken before the parse so that the clipped time can be bracketed: the parser reads the clock
    // itself, so its exact value is not known here.
    double before = wall_time();
    Parsed future("<mod_time>99999999999</mod_time></global_preferences>");
    EXPECT_GE(future.prefs.mod_time, before);
    // Together with the lower bound this shows that the stored time is the clock during the parse
    // and not the 99999999999 given.
    EXPECT_LE(future.prefs.mod_time, wall_time());
    Parsed past("<mod_time>1000</mod_time></global_preferences>");
    // A time in the past is kept unchanged.
    EXPECT_EQ(past.prefs.mod_time, 1000);
}

// The CPU hours are equal and the network hours are not, which shows that the two windows are
// judged separately.
TEST(GlobalPrefs, EqualStartAndEndHoursClearTheirFlags) {
    Parsed same(
        "<start_hour>8</start_hour><end_hour>8</end_hour>"
        "<net_start_hour>1</net_start_hour><net_end_hour>3</net_end_hour></global_preferences>");
    // The hours remain in the record although their bits are cleared; only the mask says there is
    // no window.
    EXPECT_EQ(same.prefs.cpu_hours.start_hour, 8);
    EXPECT_EQ(same.prefs.cpu_hours.end_hour, 8);
    EXPECT_FALSE(same.mask.start_hour);
    EXPECT_FALSE(same.mask.end_hour);
    EXPECT_EQ(same.prefs.net_hours.start_hour, 1);
    EXPECT_EQ(same.prefs.net_hours.end_hour, 3);
    EXPECT_TRUE(same.mask.net_start_hour);
    EXPECT_TRUE(same.mask.net_end_hour);
}

// Four days in one document: a full one, one with equal hours, one with a number out of range and
// one with an unknown element. The limit after them checks that reading continues in the right
// place.
TEST(GlobalPrefs, DayWindows) {
    // Must start before the parse, since the message about the unknown element is written while
    // parsing.
    capture_stderr();
    Parsed p(
        "<day_prefs><day_of_week>2</day_of_week><start_hour>9</start_hour><end_hour>17</end_hour>"
        "<net_start_hour>22</net_start_hour><net_end_hour>6</net_end_hour></day_prefs>\n"
        "<day_prefs><day_of_week>3</day_of_week><start_hour>5</start_hour><end_hour>5</end_hour></"
        "day_prefs>\n"
        "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour></"
        "day_prefs>\n"
        "<day_prefs><day_of_week>4</day_of_week><colour>red</colour><end_hour>12</end_hour></"
        "day_prefs>\n"
        "<cpu_usage_limit>50</cpu_usage_limit></global_preferences>");
    // Fetched before the first assertion, so that a failed ASSERT cannot leave the test with the
    // capture unread.
    std::string err = captured_stderr();
    ASSERT_EQ(p.result, 0);
    const ACTIVITY_HOURS& cpu = p.prefs.cpu_hours;
    EXPECT_TRUE(cpu.days[2].active);
    EXPECT_EQ(cpu.days[2].start_hour, 9);
    EXPECT_EQ(cpu.days[2].end_hour, 17);
    EXPECT_TRUE(p.prefs.net_hours.days[2].active);
    // A start later than the end is stored as given, neither swapped nor refused.
    EXPECT_EQ(p.prefs.net_hours.days[2].start_hour, 22);
    EXPECT_FALSE(cpu.days[3].active);  // start equal to end changes nothing
    // Day 3 gave no network hours at all, so its network range was never touched.
    EXPECT_FALSE(p.prefs.net_hours.days[3].active);
    EXPECT_TRUE(cpu.days[4].active);  // the unknown element was skipped, the rest read
    // No start_hour was given for day 4, so the window starts at the initial 0.
    EXPECT_EQ(cpu.days[4].start_hour, 0);
    EXPECT_EQ(cpu.days[4].end_hour, 12);
    // The element with day 7 was dropped as a whole and its hours did not land on another day.
    for (int i : {0, 1, 5, 6}) EXPECT_FALSE(cpu.days[i].active) << i;
    EXPECT_EQ(p.prefs.cpu_usage_limit, 50);  // a bad day did not derail the parse
    // The text names parse_day as the place of the skip, so rewording the message or the context
    // string passed to skip_element() breaks this check.
    EXPECT_NE(err.find("Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping"),
              std::string::npos)
        << err;
}

// Calls parse_day() directly because parse_override() ignores its return value, so a document test
// could not see the error.
TEST(GlobalPrefs, ParseDayRejectsDayOutOfRangeAndTruncation) {
    GLOBAL_PREFS g;
    // The text starts inside the element, as parse_day() expects its start tag to have been
    // consumed.
    Doc bad(
        "<day_of_week>-1</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour></"
        "day_prefs>");
    EXPECT_EQ(g.parse_day(bad.xp), ERR_XML_SYNTAX);
    // The day and its hours are valid but the end tag is missing, so the error comes from the
    // input running out.
    Doc cut("<day_of_week>1</day_of_week><start_hour>1</start_hour>");
    EXPECT_EQ(g.parse_day(cut.xp), ERR_XML_SYNTAX);
    // Neither failure wrote a window: hours reach the record only at the end tag and after the day
    // check.
    for (const HOUR_RANGE& d : g.cpu_hours.days) EXPECT_FALSE(d.active);
}

// General values stand before and after two venues, so a test can tell what was read, replaced or
// never reached. The exotic element inside home carries a nested limit of 1 that must not be taken
// for the venue's own.
const char* const kVenues =
    "<cpu_usage_limit>60</cpu_usage_limit>\n"
    "<run_if_user_active>1</run_if_user_active>\n"
    "<venue name=\"home\">\n"
    "  <cpu_usage_limit>20</cpu_usage_limit>\n"
    "  <max_cpus>2</max_cpus>\n"
    "  <exotic><cpu_usage_limit>1</cpu_usage_limit></exotic>\n"
    "</venue>\n"
    "<venue name=\"work\">\n"
    "  <cpu_usage_limit>70</cpu_usage_limit>\n"
    "</venue>\n"
    "<disk_interval>120</disk_interval>\n"
    "</global_preferences>";

// With no venue of that name, both are passed over and the general values on either side of them
// apply.
TEST(GlobalPrefs, VenueNotMatchingIsPassedOver) {
    Parsed p(kVenues, "school");
    ASSERT_EQ(p.result, 0);
    EXPECT_FALSE(p.found_venue);
    // Still the general 60; neither 20 nor 70 leaked out of a venue.
    EXPECT_EQ(p.prefs.cpu_usage_limit, 60);
    EXPECT_EQ(p.prefs.max_cpus, 0);
    EXPECT_TRUE(p.prefs.run_if_user_active);
    // Stands after both venues, so reading it shows that the parser left them correctly.
    EXPECT_EQ(p.prefs.disk_interval, 120);
}

// A matching venue is not merged with the general part: the record goes back to defaults with
// flags reset, then takes only the venue's own elements.
TEST(GlobalPrefs, SelectedVenueReplacesGeneralValuesAndEndsTheParse) {
    Parsed p(kVenues, "home");
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(p.found_venue);
    // Stays 20 and not 1, because the unknown element was skipped with its content.
    EXPECT_EQ(p.prefs.cpu_usage_limit, 20);
    EXPECT_EQ(p.prefs.max_cpus, 2);
    EXPECT_FALSE(p.prefs.run_if_user_active);  // general value replaced by the reset
    // The general part had set this bit; it was cleared along with the value.
    EXPECT_FALSE(p.mask.run_if_user_active);
    EXPECT_TRUE(p.mask.max_cpus);
    // The default, although the document gives 120 further down.
    EXPECT_EQ(p.prefs.disk_interval, 60);  // after the venue: not read

    // Here a venue that does not match comes first, and the parser must get past it to the one
    // wanted.
    Parsed w(kVenues, "work");
    EXPECT_EQ(w.prefs.cpu_usage_limit, 70);
    // The 2 belongs to home and must not show up for work.
    EXPECT_EQ(w.prefs.max_cpus, 0);
}

// A venue without a name attribute counts as having an empty name, so it fits a host with no venue
// set. The one called home is passed over first.
TEST(GlobalPrefs, EmptyHostVenueSelectsUnnamedVenue) {
    Parsed p(
        "<cpu_usage_limit>60</cpu_usage_limit>"
        "<venue name=\"home\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
        "<venue><cpu_usage_limit>30</cpu_usage_limit><start_hour>4</start_hour><end_hour>4</"
        "end_hour></venue>"
        "</global_preferences>");
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(p.found_venue);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 30);
    // The venue's end stopped the parse before the equal-hours adjustment.
    EXPECT_TRUE(p.mask.start_hour);
}

// The input ends without the closing tag. The error code is the only sign of it, since values are
// stored as they are read and are not rolled back.
TEST(GlobalPrefs, TruncatedElementIsSyntaxErrorKeepingWhatWasRead) {
    Parsed p("<cpu_usage_limit>40</cpu_usage_limit><max_cpus>3</max_cpus>");
    EXPECT_EQ(p.result, ERR_XML_SYNTAX);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 40);
    EXPECT_EQ(p.prefs.max_cpus, 3);
}

// The limit inside the unknown element comes first and must not be read as a preference. The text
// also includes the start tag, which parse() accepts.
TEST(GlobalPrefs, UnknownElementsAreSkippedWhole) {
    Parsed p(
        "<global_preferences><unknown><cpu_usage_limit>1</cpu_usage_limit></unknown>"
        "<cpu_usage_limit>45</cpu_usage_limit></global_preferences>");
    ASSERT_EQ(p.result, 0);
    // This alone would not show that the nested 1 was ignored, as the later 45 would replace it;
    // the check is that reading resumes after the unknown element.
    EXPECT_EQ(p.prefs.cpu_usage_limit, 45);
}

}  // namespace
