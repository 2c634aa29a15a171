// quelk-client's pieces: command line, init data (read back by the runtime's
// own reader), channels (against the runtime's put_msg/take_msg), slot
// preparation, outcome files, event log and progress text.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "client_options.h"
#include "doctor.h"
#include "event_log.h"
#include "host_detect.h"
#include "init_data_writer.h"
#include "outcome.h"
#include "progress.h"
#include "runtime/quelk_api.h"
#include "runtime/shm.h"
#include "segment.h"
#include "slot.h"
#include "slot_record.h"
#include "status_text.h"
#include "support/temp_dir_test_util.h"

using namespace quelk_client;

namespace {

// Owns a fresh directory for the life of one test. Cleanup sits in the destructor, so it also runs
// when a failed ASSERT returns from the test early. Keep it as a local or a member and don't copy
// it: both copies would remove the same path.
struct TEMP_DIR {
    std::string path;
    TEMP_DIR() {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable buffer
        // and not a literal.
        std::string name = test_temp_dir() + "/quelk_client_unit.XXXXXX";
        path = mkdtemp(name.data());
    }
    ~TEMP_DIR() {
        // rmdir removes only an empty directory, so the contents have to go first.
        empty_directory(path);
        rmdir(path.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can already read the file. Existing content is replaced, not appended to.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The result of the read is dropped here; a test notices a failed read only through the text it
// compares.
std::string read_text(const std::string& path) {
    std::string text;
    read_regular_file(path, text);
    return text;
}

// Taking a vector lets a test write the command line as a braced list. There is no program name in
// it: the first element is already the command word.
PARSE_RESULT parse(std::vector<std::string> args, CLIENT_OPTIONS& o, std::string& error) {
    return parse_client_options(args, o, error);
}

// Parse a rendered document with the runtime's reader.
int parse_with_runtime(const std::string& text, APP_INIT_DATA& aid) {
    // The stream reads straight from the string's buffer, so the text has to outlive it. Mode "r"
    // never writes, which is what makes casting away const acceptable.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int r = parse_init_data_file(f, aid);
    std::fclose(f);
    return r;
}

}  // namespace

TEST(ClientOptions, RunLineWithAppAndArguments) {
    CLIENT_OPTIONS o;
    std::string error;
    // One long line mixes options with a value, a flag without one, a repeated option and the "--"
    // separator, so that the checks below also show that each option takes exactly its own words.
    ASSERT_EQ(
        parse({"run",   "jobs/a",      "--slot",     "s/3/",  "--links",  "--checkpoint-period",
               "7",     "--cpu-limit", "50",         "--shm", "mmap",     "--client-pid",
               "0",     "--at",        "5:suspend",  "--at",  "9:resume", "--app",
               "bin/x", "--",          "--duration", "3"},
              o, error),
        PARSE_RESULT::run)
        << error;
    EXPECT_EQ(o.job_dir, "jobs/a");
    // The trailing slash of "s/3/" is dropped before ".out" is appended. Otherwise the outbox
    // would be "s/3/.out", inside the slot, instead of "s/3.out" beside it.
    EXPECT_EQ(o.slot_dir, "s/3");
    EXPECT_EQ(o.outbox_dir, "s/3.out");
    EXPECT_TRUE(o.links);
    EXPECT_EQ(o.shm_mode, SHM_MODE::mapped_file);
    EXPECT_EQ(o.pid_mode, PID_MODE::zero);
    EXPECT_EQ(o.app, "bin/x");
    // Words after "--" are passed on untouched, even when they look like options of the client
    // itself.
    EXPECT_EQ(o.app_args, (std::vector<std::string>{"--duration", "3"}));
    // These are ASSERTs because the pointer is dereferenced next. The option's value is stored as
    // text under the init data name, so "--checkpoint-period 7" becomes the field
    // checkpoint_period with "7", while the CPU limit goes to the global preferences.
    ASSERT_NE(find_field(o.init.fields, "checkpoint_period"), nullptr);
    EXPECT_EQ(find_field(o.init.fields, "checkpoint_period")->value, "7");
    ASSERT_NE(find_field(o.init.global_prefs, "cpu_usage_limit"), nullptr);
    ASSERT_EQ(o.schedule.size(), 2u);
    // Repeated --at options add up in the order given: "5:suspend" is entry 0 and "9:resume" is
    // entry 1, with its word already turned into the control message.
    EXPECT_EQ(o.schedule[1].at, 9);
    EXPECT_EQ(o.schedule[1].actions[0].text, "<resume/>");

    // With few options the rest is derived: the slot directory from the slot number, the
    // application from a default.
    CLIENT_OPTIONS d;
    ASSERT_EQ(parse({"run", "j", "--slot-number", "4"}, d, error), PARSE_RESULT::run);
    EXPECT_EQ(d.slot_dir, "slots/4");
    EXPECT_EQ(d.app, "vmtender");
    // Help wins anywhere before "--"; after it, it belongs to the job.
    EXPECT_EQ(parse({"run", "j", "--help"}, d, error), PARSE_RESULT::help);
    // A new object, so that nothing the earlier lines left in d can influence this result.
    CLIENT_OPTIONS e;
    EXPECT_EQ(parse({"run", "j", "--", "--help"}, e, error), PARSE_RESULT::run);
}

TEST(ClientOptions, BadLinesAreRefusedWithAReason) {
    // Each line breaks one rule, so a line that gets through points at the rule that was lost: an
    // unknown command, no job directory, a missing, non-numeric or out-of-range value, an unknown
    // word, markup in a preference name, or a stray argument.
    const std::vector<std::vector<std::string>> bad = {
        {"start", "j"},
        {"run"},
        {"run", "--fresh"},
        {"run", "j", "--ncpus"},  // a value option given last
        {"run", "j", "--ncpus", "two"},
        {"run", "j", "--checkpoint-period", "-1"},
        {"run", "j", "--shm-key", "-1"},
        {"run", "j", "--shm-key", "0"},
        {"run", "j", "--shm", "posix"},
        {"run", "j", "--shm-size", "0"},
        {"run", "j", "--client-pid", "-5"},
        {"run", "j", "--at", "soon:suspend"},
        {"run", "j", "--at", "3:sleep"},
        {"run", "j", "--pref", "<x>=1"},
        {"run", "j", "--upload-result", "name"},
        {"run", "j", "--frobnicate", "1"},
        {"run", "j", "stray"},
    };
    for (const auto& args : bad) {
        // Options and message are new for each line; a message left over from the previous one
        // would satisfy the check that a reason was given.
        CLIENT_OPTIONS o;
        std::string error;
        EXPECT_EQ(parse(args, o, error), PARSE_RESULT::error) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
    // Nothing at all asks for the usage; a near miss is named.
    CLIENT_OPTIONS o;
    std::string error;
    // An empty line has its own result, apart from error, so a caller can print the usage instead
    // of a complaint.
    EXPECT_EQ(parse({}, o, error), PARSE_RESULT::usage);
    // The texts are compared whole. "--timout=5" shows that the part from the equals sign on is
    // cut off before the name is looked up, and "--frobnicate" shows that a name close to no known
    // option gets no suggestion.
    const std::vector<std::pair<std::vector<std::string>, std::string>> near = {
        {{"rnu", "j"}, "unknown command 'rnu' (did you mean 'run'?)"},
        {{"run", "j", "--restrat", "1"}, "unknown option '--restrat' (did you mean --restart?)"},
        {{"run", "j", "--timout=5"}, "unknown option '--timout' (did you mean --timeout?)"},
        {{"run", "j", "--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const auto& [args, text] : near) {
        EXPECT_EQ(parse(args, o, error), PARSE_RESULT::error);
        EXPECT_EQ(error, text);
    }
}

TEST(ClientOptions, ActionWords) {
    struct CASE {
        std::string words;
        std::vector<std::pair<ACTION_KIND, std::string>> expected;
    };
    // Neighbouring control words are merged into one message, so "suspend+resume" gives a single
    // action. A word of another kind ends the merge: "suspend+network_suspend+quit" gives three,
    // in order. "control:" takes the rest of the text as it stands, plus signs included, and stays
    // apart from the "quit" before it; "pref:" stops at the next plus sign.
    const std::vector<CASE> cases = {
        {"suspend", {{ACTION_KIND::control, "<suspend/>"}}},
        {"suspend+resume", {{ACTION_KIND::control, "<suspend/><resume/>"}}},
        {"reread", {{ACTION_KIND::control, "<reread_app_info/>"}}},
        {"suspend+network_suspend+quit",
         {{ACTION_KIND::control, "<suspend/>"},
          {ACTION_KIND::network_suspend, ""},
          {ACTION_KIND::control, "<quit/>"}}},
        {"hold+trickle_down", {{ACTION_KIND::hold, ""}, {ACTION_KIND::trickle_down, ""}}},
        {"quit+control:<a/>+<b/>",
         {{ACTION_KIND::control, "<quit/>"}, {ACTION_KIND::control, "<a/>+<b/>"}}},
        {"heartbeat:<wss>12</wss>", {{ACTION_KIND::heartbeat_text, "<wss>12</wss>"}}},
        {"pref:cpu_usage_limit=50+reread",
         {{ACTION_KIND::set_pref, "cpu_usage_limit"},
          {ACTION_KIND::control, "<reread_app_info/>"}}},
        {"kill", {{ACTION_KIND::signal, ""}}},
    };
    for (const auto& c : cases) {
        std::vector<ACTION> actions;
        std::string error;
        ASSERT_TRUE(parse_actions(c.words, actions, error)) << c.words << ": " << error;
        // The size has to match before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(actions.size(), c.expected.size()) << c.words;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            EXPECT_EQ(actions[i].kind, c.expected[i].first) << c.words;
            EXPECT_EQ(actions[i].text, c.expected[i].second) << c.words;
        }
    }
    // The same vector is used for both calls. Looking at element 0 after the second one therefore
    // also requires parse_actions to replace earlier results, not add to them.
    std::vector<ACTION> actions;
    std::string error;
    ASSERT_TRUE(parse_actions("pref:cpu_usage_limit=50", actions, error));
    EXPECT_EQ(actions[0].value, "50");
    ASSERT_TRUE(parse_actions("signal:15", actions, error));
    EXPECT_EQ(actions[0].number, 15);
    // "+" and "suspend+" contain an empty word, which is an error and is not skipped. Signal 0 is
    // refused although it is a number.
    for (const char* bad :
         {"", "+", "suspend+", "bogus", "signal:x", "signal:0", "pref:<x>=1", "control:"}) {
        EXPECT_FALSE(parse_actions(bad, actions, error)) << bad;
    }
}

TEST(InitDataWriter, TheRuntimeReadsBackWhatWasWritten) {
    INIT_DATA_SETTINGS s;
    set_field(s.fields, "major_version", "7");
    // Without escaping, the reader would meet a bare ampersand and take "<vm>" for a tag.
    set_field(s.fields, "app_name", "R&D <vm>");
    // The job unescapes these two twice; they must still arrive as given.
    set_field(s.fields, "user_name", "Tom &amp; Jerry");
    set_field(s.fields, "team_name", "a&lt;b");
    set_field(s.fields, "project_dir", "/projects/p q");
    set_field(s.fields, "result_name", "job_0");
    set_field(s.fields, "slot", "3");
    set_field(s.fields, "client_pid", "0");
    // The same value that CLIENT_SEGMENT::key() gives for a mapped file, so the sign has to
    // survive the trip.
    set_field(s.fields, "shm_key", "-1");
    set_field(s.fields, "checkpoint_period", "7.5");
    set_field(s.fields, "ncpus", "2");
    set_field(s.fields, "using_sandbox", "1");
    set_field(s.fields, "starting_elapsed_time", "120");
    set_field(s.fields, "some_future_field", "ignored");  // skipped by the reader
    set_field(s.host_info, "p_features", "vmx sse2");
    set_field(s.host_info, "p_ncpus", "8");
    set_field(s.global_prefs, "cpu_usage_limit", "50");
    set_field(s.global_prefs, "max_bytes_sec_up", "51200");
    set_field(s.proxy_info, "use_http_proxy", "", true);
    set_field(s.proxy_info, "http_server_name", "proxy.local");
    set_field(s.proxy_info, "http_server_port", "3128");
    // This text is XML already and goes into the document as markup, not as an escaped value.
    s.project_preferences = "<color>blue</color>\n<size>3</size>\n";

    std::string error;
    // The text is the return value and a refusal is reported only through error, so error has to
    // be checked before the text is used.
    std::string text = render_init_data(s, error);
    ASSERT_TRUE(error.empty()) << error;
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_with_runtime(text, aid), 0) << text;
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_STREQ(aid.app_name, "R&D <vm>");
    EXPECT_STREQ(aid.user_name, "Tom &amp; Jerry");
    EXPECT_STREQ(aid.team_name, "a&lt;b");
    EXPECT_STREQ(aid.project_dir, "/projects/p q");
    EXPECT_STREQ(aid.result_name, "job_0");
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 0);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.checkpoint_period, 7.5);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_EQ(aid.starting_elapsed_time, 120);
    // No field above sets this one, so 1 is the value a job sees when the client says nothing
    // about it.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_STREQ(aid.host_info.p_features, "vmx sse2");
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 50);
    EXPECT_EQ(aid.global_preferences.max_bytes_sec_up, 51200);
    EXPECT_TRUE(aid.proxy_info.use_http_proxy);
    // No field named configured was set above, so this value comes from the runtime's side.
    EXPECT_TRUE(aid.proxy_info.configured);
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.local");
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    // The pointer has to be checked first because strstr must not be given null. The search tests
    // containment, not equality, so extra text around the preferences is accepted.
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_NE(std::strstr(aid.project_preferences, "<color>blue</color>\n<size>3</size>\n"),
              nullptr)
        << aid.project_preferences;
}

TEST(InitDataWriter, RefusesWhatTheJobWouldLoseOrMisread) {
    struct CASE {
        const char* what;
        std::string name;
        std::string value;
        bool ok;
    };
    // The limits count characters after escaping. One ampersand becomes "&amp;", so 60 of them
    // take 300 characters. In user_name it is escaped twice, to "&amp;amp;", and 30 take 270,
    // although escaping once would have given only 150. A name the reader does not know has no
    // limit, and "a><b" as a name would break the tag it is written into.
    const std::vector<CASE> cases = {
        {"255 characters fit", "result_name", std::string(255, 'r'), true},
        {"256 do not", "result_name", std::string(256, 'r'), false},
        // The escaped text is what has to fit.
        {"escaped text too long", "project_dir", std::string(60, '&'), false},
        {"twice-escaped name", "user_name", std::string(30, '&'), false},
        {"gpu_type has 63", "gpu_type", std::string(64, 'g'), false},
        {"unknown fields have no limit", "future", std::string(600, 'f'), true},
        {"markup in a name", "a><b", "1", false},
    };
    for (const auto& c : cases) {
        INIT_DATA_SETTINGS s;
        set_field(s.fields, c.name, c.value);
        std::string error;
        std::string text = render_init_data(s, error);
        // Comparing the two flags catches both mistakes: a value wrongly accepted and a value
        // wrongly refused.
        EXPECT_EQ(error.empty(), c.ok) << c.what << ": " << error;
        // For the longest value that is accepted, the reader has to return all 255 characters; a
        // shortened copy would fail here.
        if (c.ok && c.name == "result_name") {
            APP_INIT_DATA aid;
            ASSERT_EQ(parse_with_runtime(text, aid), 0);
            EXPECT_EQ(std::string(aid.result_name), c.value) << c.what;
        }
    }
    INIT_DATA_SETTINGS s;
    // The preferences are inserted unescaped, so their own closing tag would end the element early
    // and leave "<b/>" outside it. The writer has to refuse such text.
    s.project_preferences = "<a/>\n</project_preferences>\n<b/>\n";
    std::string error;
    render_init_data(s, error);
    EXPECT_FALSE(error.empty());
}

TEST(InitDataWriter, FileIsReplacedWholeAndPrivate) {
    TEMP_DIR dir;
    INIT_DATA_SETTINGS s;
    set_field(s.fields, "authenticator", "secret");
    // An empty return means success; otherwise the string holds the reason.
    ASSERT_EQ(write_init_data_file(dir.file("init_data.xml"), s), "");
    // The word struct is needed because a function named stat exists too and hides the type.
    struct stat st {};
    ASSERT_EQ(stat(dir.file("init_data.xml").c_str(), &st), 0);
    // The mask leaves only the permission bits. 0600 lets the owner alone read the file, which
    // matters because it holds the authenticator.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // At 300 characters the value is too long, so this second write fails while a good file is
    // already in place.
    set_field(s.fields, "authenticator", std::string(300, 'x'));
    EXPECT_NE(write_init_data_file(dir.file("init_data.xml"), s), "");
    // The refused write left the earlier file as it was, and no temporary file.
    EXPECT_NE(read_text(dir.file("init_data.xml")).find("<authenticator>secret</authenticator>"),
              std::string::npos);
    EXPECT_EQ(access(dir.file(".init_data.xml.tmp").c_str(), F_OK), -1);
}

TEST(HostDetect, FeatureListKeepsAccelerationFlagsWhenCut) {
    std::string flags;
    // The names add up to about 2300 characters, more than twice the limit below. The two flags
    // that matter come last, so plain truncation would lose both.
    for (int i = 0; i < 300; ++i) flags += "flag" + std::to_string(i) + " ";
    flags += "hypervisor vmx";
    std::string fitted = fit_feature_list(flags, 1023);
    EXPECT_LE(fitted.size(), 1023u);
    // rfind with position 0 tests for a prefix. The expected order also shows that "vmx" goes
    // ahead of "hypervisor", although the input has them the other way round.
    EXPECT_EQ(fitted.rfind("vmx hypervisor flag0 ", 0), 0u) << fitted.substr(0, 40);
    // This part looks at the real machine running the test, so it can only ask for something true
    // everywhere: at least one processor.
    XML_FIELDS host = detect_host_info("/tmp");
    ASSERT_NE(find_field(host, "p_ncpus"), nullptr);
    EXPECT_GE(std::atoi(find_field(host, "p_ncpus")->value.c_str()), 1);
    INIT_DATA_SETTINGS s;
    s.host_info = host;
    std::string error;
    // Whatever is detected also has to pass the writer's length limits, or no job could be started
    // on a host with a long feature list.
    render_init_data(s, error);
    EXPECT_EQ(error, "");
}

TEST(Channels, ClientAndRuntimeAgreeOnTheSlots) {
    // The bytes are used as a CLIENT_SHM below, hence the alignment. The memset makes every
    // channel start out empty.
    alignas(8) static unsigned char segment[SEGMENT_SIZE];
    std::memset(segment, 0, sizeof segment);
    // Two views of the same bytes: the runtime uses the members of a struct, the client an index
    // times CHANNEL_SIZE. If the order or size of the channels differed between them, a message
    // put through one view would not be found through the other.
    auto* shm = reinterpret_cast<CLIENT_SHM*>(segment);
    unsigned char* control = segment + CONTROL_IN * CHANNEL_SIZE;

    ASSERT_TRUE(channel_put(control, "<suspend/>"));
    EXPECT_FALSE(channel_put(control, "<resume/>"));  // still full: unchanged
    char out[SHM_MSG_BUF];
    ASSERT_TRUE(take_msg(&shm->control_in, out));
    EXPECT_STREQ(out, "<suspend/>");
    // The runtime's take has to clear the mark that the client's side tests; otherwise the client
    // could never send a second message.
    EXPECT_FALSE(channel_full(control));

    ASSERT_TRUE(put_msg(&shm->status_out, "<fraction_done>0.5</fraction_done>"));
    std::string text;
    // Now the other direction: the runtime puts and the client takes. The second take fails
    // because the first one emptied the slot.
    ASSERT_TRUE(channel_take(segment + STATUS_OUT * CHANNEL_SIZE, text));
    EXPECT_EQ(text, "<fraction_done>0.5</fraction_done>");
    EXPECT_FALSE(channel_take(segment + STATUS_OUT * CHANNEL_SIZE, text));
    EXPECT_FALSE(channel_is_full(&shm->status_out));

    // Long messages are cut to 1022 characters on both sides.
    std::string long_text(1500, 'x');
    ASSERT_TRUE(channel_put(segment + HEARTBEAT_IN * CHANNEL_SIZE, long_text));
    ASSERT_TRUE(take_msg(&shm->heartbeat_in, out));
    EXPECT_EQ(std::strlen(out), 1022u);
    ASSERT_TRUE(put_msg(&shm->trickle_out, long_text.c_str()));
    ASSERT_TRUE(channel_take(segment + TRICKLE_OUT * CHANNEL_SIZE, text));
    EXPECT_EQ(text.size(), 1022u);

    // A peeked notice keeps the slot full, so the job cannot place the next
    // one until the client has collected and released it.
    unsigned char* trickle_out = segment + TRICKLE_OUT * CHANNEL_SIZE;
    // The channel is empty at this point only because the long message above was taken out of it;
    // a peek then reports false.
    EXPECT_FALSE(channel_peek(trickle_out, text));
    ASSERT_TRUE(put_msg(&shm->trickle_out, "<have_new_trickle_up/>\n"));
    ASSERT_TRUE(channel_peek(trickle_out, text));
    EXPECT_EQ(text, "<have_new_trickle_up/>\n");
    EXPECT_FALSE(put_msg(&shm->trickle_out, "<have_new_upload_file/>\n"));
    channel_release(trickle_out);
    EXPECT_FALSE(channel_is_full(&shm->trickle_out));
    EXPECT_TRUE(put_msg(&shm->trickle_out, "<have_new_upload_file/>\n"));
}

TEST(Segment, BothKindsAreCreatedZeroedAndRemoved) {
    // Declared before the segments, so it is destroyed after them and the mapped files are still
    // reachable when the segments remove them.
    TEMP_DIR dir;
    {
        CLIENT_SEGMENT sysv;
        // Key 0 leaves the choice of a key to create_sysv, so the test has to ask for the actual
        // one afterwards.
        ASSERT_EQ(sysv.create_sysv(0, SEGMENT_SIZE), "");
        ASSERT_TRUE(sysv.has_channels());
        int key = sysv.key();
        void* addr = nullptr;
        // Attaches a second view with the runtime's own function, as a job would. Both views lie
        // in this one process and show the same memory.
        ASSERT_EQ(attach_shmem(key, &addr), 0);
        auto* shm = static_cast<CLIENT_SHM*>(addr);
        ASSERT_TRUE(channel_put(sysv.channel(HEARTBEAT_IN), "<heartbeat/>"));
        char out[SHM_MSG_BUF];
        ASSERT_TRUE(take_msg(&shm->heartbeat_in, out));
        EXPECT_STREQ(out, "<heartbeat/>");
        // The test's own view has to be detached by hand. A System V segment marked for removal
        // stays in memory until its last attachment is gone.
        shmdt(addr);
        // This has to come before remove(): the key counts as taken only while the first segment
        // still exists.
        CLIENT_SEGMENT other;
        EXPECT_NE(other.create_sysv(key, SEGMENT_SIZE), "");  // a chosen key in use
        sysv.remove();
        EXPECT_EQ(attach_shmem(key, &addr), -144);
    }
    {
        CLIENT_SEGMENT mapped;
        std::string path = dir.file("quelk_mmap_file");
        ASSERT_EQ(mapped.create_mapped_file(path, SEGMENT_SIZE), "");
        EXPECT_EQ(mapped.key(), -1);
        void* addr = nullptr;
        // Maps the same file again through the runtime. The message put through this view is then
        // taken through the client's, which works only if both mappings share the file.
        ASSERT_EQ(map_shmem_file(path.c_str(), &addr), 0);
        ASSERT_TRUE(put_msg(&static_cast<CLIENT_SHM*>(addr)->graphics_out,
                            "<web_graphics_url>u</web_graphics_url>"));
        std::string text;
        ASSERT_TRUE(channel_take(mapped.channel(GRAPHICS_OUT), text));
        EXPECT_EQ(text, "<web_graphics_url>u</web_graphics_url>");
        // Only the second mapping is undone here; the client's own mapping and the file are left
        // to the destructor at the closing brace.
        munmap(addr, SEGMENT_SIZE);
    }
    // Going out of scope removed the file.
    EXPECT_EQ(access(dir.file("quelk_mmap_file").c_str(), F_OK), -1);
    // Creating a segment of 100 bytes succeeds, but the channels do not fit in it. channel() then
    // returns null instead of an address past the end, so callers have to check has_channels()
    // first.
    CLIENT_SEGMENT small;
    ASSERT_EQ(small.create_mapped_file(dir.file("quelk_mmap_file"), 100), "");
    EXPECT_FALSE(small.has_channels());
    EXPECT_EQ(small.channel(CONTROL_IN), nullptr);
}

TEST(Slot, PreparedFromTheJobDirectory) {
    TEMP_DIR dir;
    std::string job = dir.file("job"), slot = dir.file("slot");
    mkdir(job.c_str(), 0755);
    mkdir((job + "/extra").c_str(), 0755);
    write_text(job + "/vbox_job.xml", "<vbox_job/>\n");
    write_text(job + "/guest.sh", "#!/bin/sh\n");
    // A file written by a stream has no execute permission, so it is set here to see whether the
    // copy keeps the mode.
    chmod((job + "/guest.sh").c_str(), 0755);
    write_text(job + "/extra/data", "d\n");

    // The slot directory does not exist yet; prepare_slot has to create it. With both flags false
    // the slot gets real copies, subdirectories included.
    ASSERT_EQ(prepare_slot(job, slot, false, false), "");
    EXPECT_EQ(read_text(slot + "/vbox_job.xml"), "<vbox_job/>\n");
    EXPECT_EQ(read_text(slot + "/extra/data"), "d\n");
    struct stat st {};
    ASSERT_EQ(stat((slot + "/guest.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A reused slot keeps what the job changed; a fresh one starts over.
    write_text(slot + "/vbox_job.xml", "changed\n");
    write_text(slot + "/state", "s\n");
    ASSERT_EQ(prepare_slot(job, slot, false, false), "");
    EXPECT_EQ(read_text(slot + "/vbox_job.xml"), "changed\n");
    // With both flags true the slot is emptied and then filled with link files. The changed copy
    // has to be gone as well, or the link checks below would read "changed" instead of a link.
    ASSERT_EQ(prepare_slot(job, slot, true, true), "");
    EXPECT_EQ(access((slot + "/state").c_str(), F_OK), -1);

    // Soft-link files resolve, through the runtime, to the job's file.
    std::string physical;
    ASSERT_EQ(quelk_follow_link_s((slot + "/vbox_job.xml").c_str(), physical), 0);
    // The directory for temporary files may itself lie behind a symbolic link, so the expected
    // path is built from the resolved job directory and not from the name used above. realpath
    // needs a buffer of PATH_MAX bytes.
    char real_job[PATH_MAX];
    ASSERT_NE(realpath(job.c_str(), real_job), nullptr);
    EXPECT_EQ(physical, std::string(real_job) + "/vbox_job.xml");
    // The client's own reading of the link file has to agree with the runtime's.
    EXPECT_EQ(soft_link_target(read_text(slot + "/vbox_job.xml")), physical);

    // A job directory cannot serve as its own slot: a fresh start empties the slot and would take
    // the job's files with it.
    EXPECT_NE(prepare_slot(job, job, false, false), "");
    EXPECT_NE(prepare_slot(dir.file("missing"), slot, false, false), "");
}

TEST(Outcome, FilesAndExitStatuses) {
    struct CASE {
        std::string text;
        bool ok;
        int number;
        std::string message;
        bool notice;
    };
    // The first line is the number, the second the message, and the third makes it a notice only
    // if it holds that word; a blank third line does not. The final newline may be missing, and a
    // negative number is accepted.
    const std::vector<CASE> cases = {
        {"0\n", true, 0, "", false},
        {"3\nall done\nnotice\n", true, 3, "all done", true},
        {"3\nall done\n\n", true, 3, "all done", false},
        {"86400\nWaiting to acquire lock\n", true, 86400, "Waiting to acquire lock", false},
        {"-5", true, -5, "", false},
        {"abc\n", false, 0, "", false},
        {"", false, 0, "", false},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a failed parse has to set the number to 0 itself.
        int number = 99;
        std::string message;
        bool notice = false;
        EXPECT_EQ(parse_outcome_file(c.text, number, message, notice), c.ok) << c.text;
        EXPECT_EQ(number, c.number) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(notice, c.notice) << c.text;
    }

    TEMP_DIR dir;
    // These are raw wait statuses as waitpid returns them: an exit code sits in the second byte,
    // so exit 3 is 3 << 8 = 768, while a signal number stands in the low bits unshifted.
    const int exited_0 = 0, exited_3 = 3 << 8, killed = SIGKILL, crashed = 193 << 8;
    // The directory is still empty here. The steps below keep adding files to it, so their order
    // matters.
    EXPECT_EQ(read_outcome(dir.path, killed, false).kind, OUTCOME_KIND::no_outcome);
    EXPECT_EQ(outcome_exit_code(read_outcome(dir.path, crashed, false)), EXIT_NO_OUTCOME);
    // The last argument says that the time ran out. It takes precedence over the signal that ended
    // the process.
    EXPECT_EQ(outcome_exit_code(read_outcome(dir.path, killed, true)), EXIT_TIMEOUT);
    write_text(dir.file("quelk_temporary_exit"), "600\nlater\nnotice\n");
    JOB_OUTCOME temp = read_outcome(dir.path, exited_0, false);
    EXPECT_EQ(temp.kind, OUTCOME_KIND::temporary_exit);
    EXPECT_EQ(temp.delay, 600);
    EXPECT_TRUE(temp.notice);
    EXPECT_EQ(outcome_exit_code(temp), EXIT_TEMPORARY);
    // The temporary exit file from the previous step is still there. With both present, the finish
    // file decides.
    write_text(dir.file("quelk_finish_called"), "3\n");
    JOB_OUTCOME done = read_outcome(dir.path, exited_3, false);
    EXPECT_EQ(done.kind, OUTCOME_KIND::finished);
    EXPECT_EQ(done.finish_status, 3);
    EXPECT_EQ(outcome_exit_code(done), EXIT_FINISHED_ERROR);
    write_text(dir.file("quelk_finish_called"), "0\n");
    EXPECT_EQ(outcome_exit_code(read_outcome(dir.path, exited_0, false)), EXIT_FINISHED_OK);
    // An unreadable finish file: the exit status tells.
    write_text(dir.file("quelk_finish_called"), "garbage");
    // The temporary exit file is also still present, yet the status comes from the process: 3 << 8
    // gives 3.
    JOB_OUTCOME bad = read_outcome(dir.path, exited_3, false);
    EXPECT_TRUE(bad.finish_file_bad);
    EXPECT_EQ(bad.finish_status, 3);
}

TEST(EventLog, ValuesSurviveTheRoundTrip) {
    // Tabs and newlines would collide with the layout of the log, and the literal backslash
    // followed by n must not come back as a newline, so the backslash needs escaping too. The
    // value with a null byte gives its length, 3 + 1 + 4 = 8, because the constructor would
    // otherwise stop at the null. "a=b=c" shows that only the first equals sign separates name
    // from value.
    const std::vector<std::string> values = {"",
                                             "plain",
                                             "tab\there",
                                             "line\nbreak",
                                             "back\\slash",
                                             "\\n literally",
                                             std::string("nul\0byte", 8),
                                             "\x01\x1f\x7f",
                                             "caf\xc3\xa9",
                                             "a=b=c"};
    TEMP_DIR dir;
    {
        // The inner block destroys the log before the file is read back.
        EVENT_LOG log;
        ASSERT_EQ(log.open(dir.file("events"), 0), "");
        // The second field shows that no value, whatever it contains, spills into the field after
        // it.
        for (const auto& v : values) log.add("value", {{"v", v}, {"n", "1"}});
    }
    auto events = read_event_file(dir.file("events"));
    ASSERT_EQ(events.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(events[i].kind, "value");
        EXPECT_EQ(events[i].get("v"), values[i]) << i;
        EXPECT_EQ(events[i].get("n"), "1");
        // A raw tab would end the field and a raw line break would end the event, so neither may
        // remain after escaping.
        EXPECT_EQ(escape_event_value(values[i]).find_first_of("\t\n\r"), std::string::npos);
    }
    // A line is a time, a kind and name=value fields, separated by tabs. Refused are the empty
    // line, a time that is not a number, and a field without an equals sign.
    EVENT e;
    EXPECT_FALSE(parse_event_line("", e));
    EXPECT_FALSE(parse_event_line("x\tkind", e));
    EXPECT_FALSE(parse_event_line("1.0\tkind\tnoequals", e));
}

TEST(Progress, Texts) {
    // 3725 = 1 * 3600 + 2 * 60 + 5.
    EXPECT_EQ(format_duration(3725), "1:02:05");
    EXPECT_EQ(format_duration(-3), "0:00:00");
    // Every ordered comparison with NaN is false, so a test for "less than zero" alone would let
    // it through to the conversion.
    EXPECT_EQ(format_duration(NAN), "0:00:00");
    PROGRESS_STATE s;
    s.fraction = 0.5;
    s.elapsed = 75;
    s.cpu = 61;
    // Half of a width of 10 gives five marks. 75 seconds read as 0:01:15 and 61 as 0:01:01.
    EXPECT_EQ(progress_bar_text(s, 10), "[#####.....]  50.0%  elapsed 0:01:15  cpu 0:01:01");
    // Fractions outside 0 to 1 are clamped for display: 1.7 fills all four places and shows
    // 100.0%, and -1 further down shows 0.0%.
    s.fraction = 1.7;
    s.suspended = true;
    EXPECT_EQ(progress_bar_text(s, 4), "[####] 100.0%  elapsed 0:01:15  cpu 0:01:01  suspended");
    s.fraction = -1;
    s.suspended = false;
    s.network_suspended = true;
    EXPECT_EQ(progress_plain_text(s), "progress 0.0% elapsed 75.0 s cpu 61.0 s  network off");
}

TEST(Outcome, StatusesInPlainWords) {
    // VirtualBox's codes are 32-bit values with the top bit set, so as an int they are negative:
    // 0x80070057 is 2147942487, and minus 2^32 that is -2147024809. The text gives both forms
    // because logs use either. A number without an entry is printed alone.
    const std::vector<std::pair<int, std::string>> cases = {
        {-108, "-108 (ERR_FOPEN: fopen() failed)"},
        {-112, "-112 (ERR_XML_SYNTAX: unexpected XML tag or syntax)"},
        {-2147024809,
         "0x80070057 E_INVALIDARG / NS_ERROR_INVALID_ARG: a value VirtualBox refused "
         "(-2147024809)"},
        {static_cast<int>(0x80BB0007u),
         "0x80BB0007 VBOX_E_INVALID_OBJECT_STATE: the machine is locked by another session "
         "(-2135228409)"},
        {-141, "-141"},  // a gap in the table
        {0, "0"},
        {3, "3"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_with_meaning(status), text);
    // Only the existence of an explanation is required here, so its wording can change freely.
    for (int status : {193, 194, 197, 205}) EXPECT_FALSE(explain_status(status).empty()) << status;
}

// Excerpts of real runs' stderr.txt and the line that says why each failed.
TEST(Outcome, FirstErrorIsTheCause) {
    // An error line that does not end the run. It stands first in several cases below to show that
    // coming first is not enough to be chosen.
    const std::string refusal =
        "2027-01-02 08:02:09 (25435): ERROR: Refusing trickle trigger file '../t': a file in "
        "the shared directory must be a plain file name.";
    // The cause is at index 5, in the command's output, four lines after the report at index 1.
    // The report's -2135228412 and the 0x80bb0004 in the details are the same code in two
    // notations.
    const std::string missing_disk[] = {
        "2027-01-02 08:02:09 (25435): Adding virtual disk drive to VM. (vm_image.vdi)",
        "2027-01-02 08:02:14 (25435): Error in storage attach (fixed disk) for VM: -2135228412",
        "Command:",
        "VBoxManage -q storageattach \"quelk_09d4\" --storagectl \"Hard Disk Controller\" "
        "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"/s/vm_image.vdi\"",
        "Output:",
        "VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' "
        "(VERR_FILE_NOT_FOUND)",
        "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, "
        "interface IMedium, callee nsISupports",
        "VBoxManage: error: Context: \"OpenMedium(...)\" at line 2871 of file "
        "VBoxManageStorageController.cpp",
        "",
        "2027-01-02 08:02:14 (25435): Deregistering VM. (quelk_09d4, slot#0)"};
    const std::string no_memory[] = {
        "2027-01-02 08:02:26 (26019): Error in modifymem for VM: -2147024809",
        "Command:",
        "VBoxManage -q modifyvm \"quelk_e7ff\" --memory 0 ",
        "Output:",
        "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)",
        "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
        "MachineWrap, interface IMachine, callee nsISupports",
        "VBoxManage: error: Context: \"COMSETTER(MemorySize)(ValueUnion.u32)\" at line 1044 of "
        "file VBoxManageModifyVM.cpp"};
    struct CASE {
        std::vector<std::string> lines;
        std::string chosen;
    };
    // The choice goes by rank and then by position. The first error line from VirtualBox wins,
    // with our report of the failed command added in parentheses if there is one. Next comes a
    // fatal line of our own, then a refusal, and finally an empty string. The time and process
    // number at the start of our own lines are cut off.
    std::vector<CASE> cases = {
        {{refusal, missing_disk[0], missing_disk[1], missing_disk[2], missing_disk[3],
          missing_disk[4], missing_disk[5], missing_disk[6], missing_disk[7], missing_disk[8],
          missing_disk[9]},
         "VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' "
         "(VERR_FILE_NOT_FOUND) (Error in storage attach (fixed disk) for VM: -2135228412)"},
        {{no_memory[0], no_memory[1], no_memory[2], no_memory[3], no_memory[4], no_memory[5],
          no_memory[6]},
         "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB) (Error in "
         "modifymem for VM: -2147024809)"},
        // A fatal line of our own without command output.
        {{refusal,
          "2027-01-02 08:03:00 (7): ERROR: Vmtender lost communication with VirtualBox, "
          "rescheduling task for a later time."},
         "ERROR: Vmtender lost communication with VirtualBox, rescheduling task for a later "
         "time."},
        // Only a refusal: that is the one to show.
        {{"2027-01-02 08:02:09 (25435): Starting VM.", refusal},
         "ERROR: Refusing trickle trigger file '../t': a file in the shared directory must be a "
         "plain file name."},
        // VirtualBox's cause without our report of it, and nothing at all.
        {{no_memory[4], no_memory[5]}, no_memory[4]},
        {{"2027-01-02 08:02:09 (25435): Starting VM."}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_first_error(c.lines), c.chosen);
}

TEST(Outcome, TextsSayWhatHappened) {
    TEMP_DIR dir;
    // Reads the directory anew on each call, so every step below only changes files and asks
    // again. The optional function can set what no file records, such as a requested quit, between
    // reading and describing. With a default RUN_MARK the whole of stderr.txt counts.
    auto describe = [&](int wait_status, const std::function<void(JOB_OUTCOME&)>& session = {}) {
        JOB_OUTCOME o = read_outcome(dir.path, wait_status, false, RUN_MARK{});
        if (session) session(o);
        return describe_outcome(o);
    };
    auto has = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    // A guest that ended by itself with 3 and wrote no completion file.
    write_text(dir.file("quelk_finish_called"), "0\n");
    write_text(dir.file("stderr.txt"),
               "2026-01-01 10:00:00 (7): vmtender (7.5.26163): starting\n"
               "2026-01-01 10:00:09 (7): Virtual machine exited.\n");
    // The guest's own status, 3, appears only in this log while the finish file says 0, so the
    // description has to bring the two together.
    write_text(dir.file("VBox.log"), "00:00:05.000 Guest program exited with status 3\n");
    std::string text = describe(0);
    EXPECT_TRUE(has(text, "Job finished with status 0.")) << text;
    EXPECT_TRUE(has(text, "wrote no completion file")) << text;
    EXPECT_TRUE(has(text, "The guest program exited with status 3")) << text;
    EXPECT_FALSE(has(text, "First error")) << text;

    // A message without the notice flag: only vmtender's log has it.
    write_text(dir.file("stderr.txt"),
               "2026-01-01 10:00:09 (7): VM Completion File Detected.\n"
               "2026-01-01 10:00:09 (7): VM Completion Message: all 12 steps done.\n");
    EXPECT_TRUE(has(describe(0), "\nMessage (not a notice, from stderr.txt): all 12 steps done"))
        << describe(0);

    // With the completion file there is no note.
    write_text(dir.file("stderr.txt"), "2026-01-01 10:00:09 (7): VM Completion File Detected.\n");
    EXPECT_FALSE(has(describe(0), "no completion file"));

    // A start failure: the code by name and the first error line.
    write_text(dir.file("quelk_finish_called"), "-2147024809\n");
    write_text(dir.file("stderr.txt"),
               "2026-01-01 10:00:00 (7): Create VM. (quelk_x, slot#0)\n"
               "2026-01-01 10:00:01 (7): ERROR: VM failed to start\n"
               "2026-01-01 10:00:01 (7): ERROR: second\n");
    text = describe(0);
    EXPECT_TRUE(has(text, "E_INVALIDARG")) << text;
    EXPECT_TRUE(has(text, "First error in stderr.txt: ERROR: VM failed to start")) << text;
    // Only the first of the two error lines may be quoted.
    EXPECT_FALSE(has(text, "second")) << text;

    // A quit is said as a quit, not as a day's delay.
    unlink(dir.file("quelk_finish_called").c_str());
    write_text(dir.file("quelk_temporary_exit"), "86400\n");
    text = describe(0, [](JOB_OUTCOME& o) { o.quit_asked = true; });
    EXPECT_TRUE(has(text, "quit as asked")) << text;
    EXPECT_FALSE(has(text, "86400")) << text;
    // The same file without the quit flag: now the delay is what the user needs to see.
    EXPECT_TRUE(has(describe(0), "after 86400 s"));

    // 197 and a crash, without outcome files.
    unlink(dir.file("quelk_temporary_exit").c_str());
    // With both outcome files gone, the exit code inside the wait status is all there is to
    // describe.
    EXPECT_TRUE(has(describe(197 << 8), "job_duration"));
    EXPECT_TRUE(has(describe(193 << 8), "crashed"));
    // Only this run's part of stderr.txt counts.
    RUN_MARK mark = mark_run_start(dir.path);
    JOB_OUTCOME later = read_outcome(dir.path, 0, false, mark);
    EXPECT_EQ(later.first_error, "");
}

TEST(ClientOptions, LongOptionsTakeTheirValueAfterAnEqualsSign) {
    CLIENT_OPTIONS o;
    std::string error;
    // The "--slot=job's" after the separator has to reach the job unsplit and must not replace the
    // slot given before it.
    ASSERT_EQ(parse({"run", "j", "--slot=s/9", "--timeout=5", "--grace=2", "--at=3:quit", "--fresh",
                     "--", "--slot=job's"},
                    o, error),
              PARSE_RESULT::run)
        << error;
    EXPECT_EQ(o.slot_dir, "s/9");
    EXPECT_EQ(o.timeout, 5);
    EXPECT_EQ(o.grace, 2);
    EXPECT_EQ(o.schedule.size(), 1u);
    EXPECT_TRUE(o.fresh);
    EXPECT_EQ(o.app_args, std::vector<std::string>{"--slot=job's"});
    // A flag with a value and a value option without one are both refused, each with its own
    // message, and an unknown name is quoted without the part after the equals sign.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"run", "j", "--frobnicate=1"}, "unknown option '--frobnicate'"},
        {{"run", "j", "--ncpus"}, "option --ncpus needs a value"},
        {{"run", "j", "--fresh=1"}, "option --fresh takes no value"},
        {{"run", "j", "stray"}, "unexpected argument 'stray'"},
    };
    for (const auto& [args, text] : refused) {
        CLIENT_OPTIONS r;
        EXPECT_EQ(parse(args, r, error), PARSE_RESULT::error);
        EXPECT_EQ(error, text);
    }
}

namespace {

TEST(SlotRecord, RoundTripAndBadRecordsRefused) {
    SLOT_RECORD r;
    r.cwd = "/home/v/try";
    // The arguments include what JSON has to escape, a quote, a backslash and a newline, as well
    // as a space and a "--" that must stay plain list elements.
    r.args = {"job dir", "--slot", "s", "--result", "a\"b\\c\n", "--", "--trickle", "10"};
    r.slot_number = 3;
    r.have_fraction = true;
    r.fraction = 0.25;
    r.checkpoint_cpu = 12.5;
    r.checkpoint_at = 1700000000;
    SLOT_RECORD back;
    std::string error;
    ASSERT_TRUE(parse_slot_record(slot_record_json(r), back, error)) << error;
    EXPECT_EQ(back.args, r.args);
    EXPECT_EQ(back.cwd, r.cwd);
    EXPECT_EQ(back.slot_number, 3);
    EXPECT_TRUE(back.have_fraction);
    EXPECT_DOUBLE_EQ(back.checkpoint_cpu, 12.5);
    EXPECT_EQ(back.checkpoint_at, 1700000000);
    // A byte that is not UTF-8 still gives a record that reads back.
    r.args.push_back("bad\xff");
    EXPECT_TRUE(parse_slot_record(slot_record_json(r), back, error)) << error;
    // In order: no text, an unfinished object, a list instead of an object, another format number,
    // args that are not a list, args that are empty, and a member of the wrong type. An empty args
    // list is refused because a record without a command line could not be repeated.
    for (const char* bad :
         {"", "{", "[]", "{\"format\":2,\"cwd\":\"/\",\"args\":[\"j\"]}",
          "{\"format\":1,\"cwd\":\"/\",\"args\":\"j\"}", "{\"format\":1,\"cwd\":\"/\",\"args\":[]}",
          "{\"format\":1,\"cwd\":\"/\",\"args\":[\"j\"],\"runs\":\"x\"}"}) {
        // Cleared each time, so that a message from the previous record cannot pass for this
        // one's.
        error.clear();
        EXPECT_FALSE(parse_slot_record(bad, back, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace

namespace {

// A host to play: its /proc and /dev trees, and a VBoxManage script first on PATH.
struct FAKE_HOST {
    TEMP_DIR dir;
    DOCTOR_HOST host;
    // Initialised before the constructor body changes PATH, so the destructor can put it back. The
    // null check is needed because a std::string cannot be built from a null pointer.
    std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // Builds the trees before any observation is made. The environment belongs to the whole
    // process, so only one of these should be alive at a time; the test below gives each its own
    // block.
    explicit FAKE_HOST(const std::string& flags, const std::string& modules) {
        mkdir(dir.file("proc").c_str(), 0755);
        mkdir(dir.file("dev").c_str(), 0755);
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("state").c_str(), 0755);
        write_text(dir.file("proc/cpuinfo"),
                   "processor\t: 0\nflags\t\t: " + flags + "\n\nprocessor\t: 1\n");
        // Without modules the file is left out altogether, so the doctor also has to cope with its
        // absence.
        if (!modules.empty()) write_text(dir.file("proc/modules"), modules);
        host.proc = dir.file("proc");
        host.dev = dir.file("dev");
        // Only named, not created: the check of the slots has to work with a directory that does
        // not exist yet.
        host.slots = dir.file("slots");
        // The fake program's directory comes first so that it is found before an installed one.
        // The system directories stay because the script itself runs cat and mkdir.
        setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
        setenv("FAKE_VBOX_STATE", dir.file("state").c_str(), 1);
    }
    ~FAKE_HOST() { setenv("PATH", old_path.c_str(), 1); }
    // A character device where the driver's node would be.
    void driver_node() { ASSERT_EQ(symlink("/dev/null", dir.file("dev/vboxdrv").c_str()), 0); }
    // VirtualBox 7.1.6 whose machines start as `start` says: "driverless" or "nodriver".
    void vboxmanage(const std::string& start) {
        // The script appends every call to state/calls, which the tests read back. createvm stores
        // its fifth and third arguments joined as a path, and a driverless startvm writes
        // Logs/VBox.log below that path, where the fallback line can be found. With any other
        // start word, startvm prints the driver error and exits with 1. The word is pasted into
        // the script, so it has to be a single plain shell word.
        write_text(
            dir.file("bin/VBoxManage"),
            "#!/bin/sh\n"
            "s=\"$FAKE_VBOX_STATE\"\n"
            "echo \"$*\" >> \"$s/calls\"\n"
            "case \"$1\" in\n"
            "--version) echo 7.1.6r167084 ;;\n"
            "list) echo 'Processor supports HW virtualization: no' ;;\n"
            "createvm) echo \"$5/$3\" > \"$s/machine\" ;;\n"
            "startvm)\n"
            "  if [ " +
                start +
                " = driverless ]; then\n"
                "    m=$(cat \"$s/machine\"); mkdir -p \"$m/Logs\"\n"
                "    echo '00:00:00.1 HM: HMR3Init: Attempting fall back to NEM: Driverless mode'"
                " > \"$m/Logs/VBox.log\"\n"
                "  else\n"
                "    echo 'VBoxManage: error: VirtualBox kernel driver not Installed "
                "(VERR_VM_DRIVER_NOT_INSTALLED)'; exit 1\n"
                "  fi ;;\n"
                "esac\n");
        // A stream creates the file without execute permission, and without it the script could
        // not be run.
        chmod(dir.file("bin/VBoxManage").c_str(), 0755);
    }
    std::string calls() { return read_text(dir.file("state/calls")); }
};

// Flattens the checks into one string, so a single comparison covers names, order and verdicts.
// Each entry ends with a space, the last one too, which is why the expected strings do.
std::string verdicts(const std::vector<DOCTOR_CHECK>& checks) {
    std::string out;
    for (const auto& c : checks) out += c.name + "=" + verdict_word(c.verdict) + " ";
    return out;
}

TEST(Doctor, PlayedHostsAreJudgedByWhatTheyLack) {
    {
        // This machine: no driver, no VT-x, a VirtualBox that runs machines without them.
        FAKE_HOST h("fpu sse2 hypervisor", "");
        h.vboxmanage("driverless");
        HOST_OBSERVATIONS seen = observe_host(h.host);
        EXPECT_EQ(seen.probe, PROBE_RESULT::driverless);
        EXPECT_EQ(seen.vbox_hwvirt, 0);
        auto checks = judge_host(seen, true);
        // The missing driver is only a warning because the trial start worked without it; in the
        // next block the same lack is a failure because the start fails.
        EXPECT_EQ(verdicts(checks),
                  "vboxmanage=PASS version=PASS kind=PASS driver=WARN hwvirt=WARN "
                  "hypervisor=PASS slots=PASS ")
            << checks[3].reason;
        EXPECT_EQ(worst(checks), VERDICT::warn);
        // The trial machine is removed with its files.
        std::string calls = h.calls();
        EXPECT_NE(calls.find("startvm quelk_doctor_"), std::string::npos) << calls;
        EXPECT_NE(calls.find("--delete"), std::string::npos) << calls;
        // The stored path is the machine's folder inside its base folder. Cutting at the last
        // slash leaves the base folder and also drops the newline that echo added; that folder has
        // to be gone.
        std::string machine = read_text(h.dir.file("state/machine"));
        EXPECT_NE(access(machine.substr(0, machine.rfind('/')).c_str(), F_OK), 0) << machine;
    }
    {
        // The same VirtualBox built to need its driver cannot start anything here.
        FAKE_HOST h("fpu sse2", "snd 1 0 - Live 0x0\n");
        h.vboxmanage("nodriver");
        auto checks = judge_host(observe_host(h.host), true);
        EXPECT_EQ(verdicts(checks),
                  "vboxmanage=PASS version=PASS kind=PASS driver=FAIL hwvirt=FAIL "
                  "hypervisor=PASS slots=PASS ");
        // Index 3 is the driver check, as the order of names above shows.
        EXPECT_NE(checks[3].advice.find("vboxconfig"), std::string::npos);
        // --no-probe starts nothing and says it cannot tell.
        h.host.probe = false;
        // The first observation has already logged a startvm, so the search below begins where the
        // log ended before the second one.
        std::string before = h.calls();
        checks = judge_host(observe_host(h.host), true);
        EXPECT_EQ(checks[3].verdict, VERDICT::warn);
        EXPECT_EQ(h.calls().find("startvm", before.size()), std::string::npos);
    }
    {
        // VT-x, the driver loaded, and KVM holding VT-x beside it.
        FAKE_HOST h("fpu vmx sse2", "kvm_intel 1 0 - Live 0x0\nkvm 1 1 kvm_intel\nvboxdrv 1 0\n");
        h.vboxmanage("nodriver");
        h.driver_node();
        HOST_OBSERVATIONS seen = observe_host(h.host);
        // With the driver's node and module present no trial start is made. The script would have
        // refused one, so a trial would show up as a different result.
        EXPECT_EQ(seen.probe, PROBE_RESULT::not_run);
        auto checks = judge_host(seen, true);
        EXPECT_EQ(verdicts(checks),
                  "vboxmanage=PASS version=PASS kind=PASS driver=PASS hwvirt=WARN "
                  "hypervisor=WARN slots=PASS ");
        // Index 5 is the hypervisor check. The order of the modules in the advice matters: kvm is
        // in use by kvm_intel, so kvm_intel has to be unloaded first.
        EXPECT_NE(checks[5].advice.find("modprobe -r kvm_intel kvm"), std::string::npos);
    }
    {
        // No VBoxManage at all; the slots' directory cannot be written.
        FAKE_HOST h("fpu vmx", "");
        // No directory can be created in /proc, not even by root, so the result does not depend on
        // who runs the test.
        h.host.slots = "/proc/quelk-slots";
        auto checks = judge_host(observe_host(h.host), true);
        // Without VBoxManage the version and kind checks are left out entirely, so the later
        // checks have lower indexes here than in the blocks above.
        EXPECT_EQ(verdicts(checks),
                  "vboxmanage=FAIL driver=WARN hwvirt=PASS hypervisor=PASS "
                  "slots=FAIL ");
        EXPECT_EQ(worst(checks), VERDICT::fail);
    }
}

TEST(Doctor, VersionsAndSpace) {
    // judge_host works on the observations alone, so they can be filled in by hand and no played
    // host is needed.
    HOST_OBSERVATIONS s;
    s.vboxmanage = "/usr/bin/VBoxManage";
    s.answered = s.service_ok = true;
    s.slots_writable = true;
    s.slots_dir = "/slots";
    struct CASE {
        const char* version;
        double free_gib;
        const char* expected;
    } cases[] = {
        {"7.2.4r170995", 50, "version=PASS slots=PASS"},
        {"6.1.36r152435", 4, "version=PASS slots=WARN"},
        {"6.0.24r139119", 0.5, "version=WARN slots=FAIL"},
        {"7.3.0r1", 50, "version=WARN slots=PASS"},
        {"4.3.0r93012", 50, "version=FAIL slots=PASS"},
    };
    for (const auto& c : cases) {
        s.version = c.version;
        // From GiB to bytes; 0.5 becomes 536870912.
        s.slots_free_bytes = c.free_gib * 1024 * 1024 * 1024;
        // Collects just the two checks of interest, with a space between them but none at the end,
        // unlike verdicts() above.
        std::string got;
        for (const auto& check : judge_host(s, false))
            if (check.name == "version" || check.name == "slots")
                got += (got.empty() ? "" : " ") + check.name + "=" + verdict_word(check.verdict);
        EXPECT_EQ(got, c.expected) << c.version;
    }
    int major = 0, minor = 0, build = 0;
    EXPECT_TRUE(parse_vbox_version("7.1.6r167084", major, minor, build));
    // Folds the three numbers into one comparison: 7 * 10000 + 1 * 100 + 6 = 70106.
    EXPECT_EQ(major * 10000 + minor * 100 + build, 70106);
    // VBoxManage can print a warning where a version is expected; such a line must not be taken
    // for one.
    EXPECT_FALSE(parse_vbox_version("WARNING: The vboxdrv kernel module is not loaded.", major,
                                    minor, build));
}

}  // namespace
