/*
 * Exercises the parser and writer of the app init data document and the copying of the record they
 * fill. Short texts reach the parser through a temporary stream, while the realistic cases read a
 * document from the testdata directory. Standard error is captured around some calls, so that the
 * messages can be checked beside the return codes. The round trip parses a document, writes the
 * record out and parses the result again, so a parser failure shows there too.
 */
#include "runtime/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "runtime/runtime_test_util.h"

namespace {

// The rewind puts the stream back at its start, so that the parser reads the text from the first
// byte. The caller closes the stream, which also deletes the temporary file.
FILE* text_file(const std::string& text) {
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    return f;
}

// The record belongs to the caller, so two calls with the same one show what a second parse
// replaces.
int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = text_file(text);
    int r = parse_init_data_file(f, aid);
    fclose(f);
    return r;
}

}  // namespace

TEST(InitDataParse, RealisticFile) {
    FILE* f = fopen(VMT_SOURCE_DIR "/src/runtime/testdata/init_data.xml", "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    StderrCapture err;
    ASSERT_EQ(parse_init_data_file(f, aid), 0);
    fclose(f);
    EXPECT_EQ(err.text(), "");  // the unknown comm_obj_name is skipped quietly

    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 20);
    EXPECT_EQ(aid.release, 2);
    EXPECT_EQ(aid.app_version, 612);
    EXPECT_EQ(aid.teamid, 16);
    EXPECT_EQ(aid.hostid, 9876543);
    EXPECT_STREQ(aid.app_name, "vm_sim_job");
    ASSERT_NE(aid.project_preferences, nullptr);
    // Kept line by line from the rest of the start tag's line (here empty).
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<max_jobs>2</max_jobs>\n  <max_cpus>4</max_cpus>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    EXPECT_STREQ(aid.host_info.virtualbox_version, "7.0.12");
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.example.org");
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_DOUBLE_EQ(aid.global_preferences.cpu_usage_limit, 75);
    EXPECT_DOUBLE_EQ(aid.global_preferences.max_bytes_sec_up, 102400);
    // Two unescaping passes for the user and team names.
    EXPECT_STREQ(aid.user_name, "Jane & John");
    EXPECT_STREQ(aid.team_name, "Team <Red>");
    EXPECT_STREQ(aid.project_dir, "/var/lib/quelk/projects/example.org_project");
    EXPECT_STREQ(aid.result_name, "Theory_2279-4270486-40_0_1");
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 1234);
    EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 120.5);
    EXPECT_DOUBLE_EQ(aid.starting_elapsed_time, 300.25);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 600.7);
    EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0.25);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.75);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    // Device 0 is a value that was read: a file without this element leaves -1.
    EXPECT_EQ(aid.gpu_device_num, 0);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 1);
    EXPECT_DOUBLE_EQ(aid.ncpus, 2);
    // 2^31, one more than a signed 32-bit integer can hold.
    EXPECT_DOUBLE_EQ(aid.rsc_memory_bound, 2147483648.0);
    EXPECT_STREQ(aid.authenticator, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(aid.shm_key, -1);
}

TEST(InitDataParse, DefaultsOfAMinimalFile) {
    APP_INIT_DATA aid;
    // The ampersand is escaped twice in this text. One pass still leaves an entity in the name; a
    // second would leave a bare ampersand.
    ASSERT_EQ(
        parse_text("<app_init_data>\n<app_name>a &amp;amp; b</app_name>\n</app_init_data>\n", aid),
        0);
    EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 1);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_DOUBLE_EQ(aid.global_preferences.cpu_usage_limit, 100);
    // Only one unescaping pass for other texts.
    EXPECT_STREQ(aid.app_name, "a &amp; b");
}

TEST(InitDataParse, ARereadReplacesEverything) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_text("<app_init_data><slot>4</slot><project_preferences>\n<x/>\n"
                         "</project_preferences>\n</app_init_data>\n",
                         aid),
              0);
    // Without these checks the ones after the second parse could pass on fields that were never
    // set.
    ASSERT_EQ(aid.slot, 4);
    ASSERT_NE(aid.project_preferences, nullptr);
    // Names neither slot nor preferences, so both must fall back to their defaults, 0 and null,
    // instead of keeping the first document's values.
    ASSERT_EQ(parse_text("<app_init_data><hostid>2</hostid></app_init_data>", aid), 0);
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.hostid, 2);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitDataParse, BadInputIsReportedNeverFatal) {
    struct Case {
        const char* text;
        int result;
        const char* message;  // expected on standard error, or ""
    };
    // A missing start or end tag gives -112, even when a complete slot element comes before the
    // break. Stray text, a malformed number and an unknown element with nested content still give
    // 0.
    const Case cases[] = {
        {"", -112, "no start tag in app init data"},
        {"garbage that is no xml at all", -112, "no start tag in app init data"},
        {"<other_root></other_root>", -112, "no start tag in app init data"},
        {"<app_init_data><slot>3</slot>", -112, "parse_init_data_file: no end tag"},
        {"<app_init_data><slot>3</sl", -112, "parse_init_data_file: no end tag"},
        {"<app_init_data>\n<project_preferences>\n<a>1</a>\n", -112, ""},
        {"<app_init_data>stray text<slot>3</slot></app_init_data>", 0,
         "unexpected text in init_data.xml: stray text"},
        {"<app_init_data><slot>three</slot><hostid>5</hostid></app_init_data>", 0, ""},
        {"<app_init_data><unknown><nested>1</nested></unknown><hostid>5</hostid></app_init_data>",
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        APP_INIT_DATA aid;
        StderrCapture err;
        EXPECT_EQ(parse_text(c.text, aid), c.result);
        // A row with an empty message checks the return code alone; its standard error is not
        // looked at.
        if (*c.message) {
            EXPECT_NE(err.text().find(c.message), std::string::npos) << err.text();
        }
    }
    // A malformed value leaves the field at its default, the rest is read.
    APP_INIT_DATA aid;
    ASSERT_EQ(
        parse_text("<app_init_data><slot>three</slot><hostid>5</hostid></app_init_data>", aid), 0);
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.hostid, 5);
}

TEST(InitDataParse, OversizedValuesAreRefusedNotCut) {
    APP_INIT_DATA aid;
    std::string long_name(300, 'n');
    std::string big_text(10000, 't');
    // Values too long for their fields do not fail the parse: both stay empty and the slot after
    // them is still read. The 64 characters of gpu_type would need 65 bytes with the terminator.
    ASSERT_EQ(parse_text("<app_init_data><app_name>" + long_name + "</app_name><gpu_type>" +
                             std::string(64, 'g') + "</gpu_type><slot>2</slot></app_init_data>",
                         aid),
              0);
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_STREQ(aid.gpu_type, "");
    EXPECT_EQ(aid.slot, 2);
    StderrCapture err;
    // Short stray text is only reported, but a run of 10000 characters ends the parse with -112.
    EXPECT_EQ(parse_text("<app_init_data>" + big_text + "</app_init_data>", aid), -112);
}

TEST(InitDataRecord, CopiesOwnTheirPreferences) {
    APP_INIT_DATA a;
    strcpy(a.app_name, "app");
    a.slot = 7;
    a.host_info.p_ncpus = 12;
    a.global_preferences.cpu_usage_limit = 42;
    {
        APP_INIT_DATA b(a);
        EXPECT_EQ(b.project_preferences, nullptr);
        EXPECT_STREQ(b.app_name, "app");
        EXPECT_EQ(b.host_info.p_ncpus, 12);
    }
    a.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    APP_INIT_DATA c;
    c = a;
    ASSERT_NE(c.project_preferences, nullptr);
    // Equal text at different addresses: with a shared pointer, a change or release through one
    // record would reach the other.
    EXPECT_NE(c.project_preferences, a.project_preferences);
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    EXPECT_EQ(c.slot, 7);
    EXPECT_DOUBLE_EQ(c.global_preferences.cpu_usage_limit, 42);
    // An assignment that released the old text before copying would read freed memory here.
    c = c;  // assignment to itself changes nothing
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    APP_INIT_DATA none;
    // Copying from a record without preferences must clear the old text, not keep it.
    c = none;
    EXPECT_EQ(c.project_preferences, nullptr);
}

TEST(InitDataRecord, WriterOutputReadsBack) {
    FILE* f = fopen(VMT_SOURCE_DIR "/src/runtime/testdata/init_data.xml", "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA a;
    ASSERT_EQ(parse_init_data_file(f, a), 0);
    fclose(f);
    // Holds the five characters with predefined XML entities. Set after the parse, this name and
    // the flag below can reach the second record only through the writer's output, and the
    // expected file must hold them too.
    strcpy(a.wu_name, "name <with> \"specials\" & 'quotes'");
    a.vbox_window = true;

    FILE* out = tmpfile();
    ASSERT_EQ(write_init_data_file(out, a), 0);
    rewind(out);
    // Byte for byte as the client lays the document out.
    std::string written(4096, 0);
    // Cuts the buffer to the bytes read. A document longer than 4096 bytes would arrive incomplete
    // and fail the comparison, so the buffer must grow with the expected file.
    written.resize(fread(written.data(), 1, written.size(), out));
    EXPECT_EQ(written, read_file(VMT_SOURCE_DIR "/src/runtime/testdata/init_data_written.xml"));
    rewind(out);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_init_data_file(out, b), 0);
    fclose(out);
    EXPECT_STREQ(b.wu_name, a.wu_name);
    EXPECT_STREQ(b.user_name, a.user_name);
    EXPECT_STREQ(b.team_name, a.team_name);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.client_pid, a.client_pid);
    EXPECT_EQ(b.shm_key, a.shm_key);
    EXPECT_EQ(b.using_sandbox, a.using_sandbox);
    EXPECT_DOUBLE_EQ(b.checkpoint_period, a.checkpoint_period);
    EXPECT_DOUBLE_EQ(b.fraction_done_end, a.fraction_done_end);
    EXPECT_DOUBLE_EQ(b.rsc_fpops_est, a.rsc_fpops_est);
    EXPECT_TRUE(b.vbox_window);
}
