#include "job/vbox_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "job/slot_dir_test_util.h"
#include "runtime/quelk_api.h"
#include "support/errors.h"
#include "support/filled_fifo_test_util.h"
#include "support/stderr_capture_test_util.h"

namespace {

class JobFile : public SLOT_DIR_TEST {
  protected:
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name) << text;
    }
    // The job file as the driver names it: vbox_job.xml, or where its soft-link
    // file points.
    static std::string job_file() {
        char path[JOB_FILE_PATH_SIZE];
        quelk_follow_link(JOB_FILE_NAME, path, sizeof path);
        return path;
    }
    // Parses text as vbox_job.xml; the log lines land in log.
    int parse(const std::string& text, VBOX_JOB& job, std::string* log = nullptr) {
        write("vbox_job.xml", text);
        capture_stderr();
        int r = job.parse(job_file());
        std::string err = captured_stderr();
        if (log) *log = err;
        return r;
    }
};

// Lines of the log, each without its time and pid prefix.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The first "): " is the end of the prefix. The message has another in "VBOX_JOB::parse():
        // ", so searching from the end would cut off the method name that the tests compare.
        size_t sep = line.find("): ");
        out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
        // Without this break a last line lacking its newline would make pos npos + 1, which wraps
        // to 0, and the loop would start over. A log that ends in a newline leaves pos at its
        // size, so no empty message is added.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// A root without children is a valid job: the result is 0, nothing is logged, and the fields hold
// values that aren't all zero, such as 600 for the checkpoint interval.
TEST_F(JobFile, EmptyRootKeepsDefaults) {
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n", job, &log), 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(job.os_name, "");
    EXPECT_EQ(job.vm_disk_controller_type, "ide");
    EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(job.memory_size_mb, 0);
    EXPECT_EQ(job.minimum_checkpoint_interval, 600);
    EXPECT_EQ(job.job_duration, 0);
    EXPECT_FALSE(job.enable_network);
    EXPECT_TRUE(job.port_forwards.empty());
    EXPECT_TRUE(job.copy_to_shared.empty());
}

// Uses each spelling the parser must take: empty elements as true flags, decimal and hex numbers,
// an escaped character, and repeated elements that build lists. The empty log shows that no tag
// was unknown.
TEST_F(JobFile, FullJobDescription) {
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse(R"(<vbox_job>
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <memory_size_mb>2048.5</memory_size_mb>
  <enable_kelb_dataformat/>
  <enable_isocontextualization>1</enable_isocontextualization>
  <enable_cache_disk>0x1</enable_cache_disk>
  <enable_network/>
  <network_bridged_mode>0</network_bridged_mode>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_remotedesktop/>
  <enable_gbac/>
  <enable_graphics_support/>
  <enable_vm_savestate_usage/>
  <disable_automatic_checkpoints/>
  <job_duration>86400</job_duration>
  <fraction_done_filename>progress&amp;.txt</fraction_done_filename>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>0x1f90</pf_host_port>
  <minimum_checkpoint_interval>1800</minimum_checkpoint_interval>
  <copy_to_shared>input.dat</copy_to_shared>
  <copy_to_shared>params.txt</copy_to_shared>
  <trickle_trigger_file>trickle_a</trickle_trigger_file>
  <trickle_trigger_file>trickle_b</trickle_trigger_file>
  <intermediate_upload_file>part1.out</intermediate_upload_file>
  <intermediate_upload_file>part2.out</intermediate_upload_file>
  <completion_trigger_file>done</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
  <port_forward><host_port>2222</host_port><guest_port>22</guest_port><is_remote/></port_forward>
</vbox_job>
)",
                    job, &log),
              0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(job.os_name, "Linux26_64");
    EXPECT_EQ(job.vm_disk_controller_type, "sata");
    EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
    // Exact comparison works here because 2048.5 has an exact binary representation.
    EXPECT_EQ(job.memory_size_mb, 2048.5);
    EXPECT_TRUE(job.enable_kelb_dataformat);
    EXPECT_TRUE(job.enable_isocontextualization);
    EXPECT_TRUE(job.enable_cache_disk);
    EXPECT_TRUE(job.enable_network);
    EXPECT_FALSE(job.network_bridged_mode);
    EXPECT_TRUE(job.enable_shared_directory);
    EXPECT_TRUE(job.enable_floppyio);
    EXPECT_TRUE(job.enable_remotedesktop);
    EXPECT_TRUE(job.enable_gbac);
    EXPECT_TRUE(job.enable_graphics_support);
    EXPECT_TRUE(job.enable_vm_savestate_usage);
    EXPECT_TRUE(job.disable_automatic_checkpoints);
    EXPECT_EQ(job.job_duration, 86400);
    EXPECT_EQ(job.fraction_done_filename, "progress&.txt");
    EXPECT_EQ(job.pf_guest_port, 80);
    // Written as 0x1f90 in the file: 4096 + 15 * 256 + 9 * 16 = 8080.
    EXPECT_EQ(job.pf_host_port, 8080);
    EXPECT_EQ(job.minimum_checkpoint_interval, 1800);
    EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"input.dat", "params.txt"}));
    EXPECT_EQ(job.trickle_trigger_files, (std::vector<std::string>{"trickle_a", "trickle_b"}));
    // Must be an assertion that stops the test, since the next lines index into the vector.
    ASSERT_EQ(job.intermediate_upload_files.size(), 2u);
    EXPECT_EQ(job.intermediate_upload_files[1].file_name, "part2.out");
    EXPECT_FALSE(job.intermediate_upload_files[1].upload_requested);
    EXPECT_FALSE(job.intermediate_upload_files[1].done);
    EXPECT_EQ(job.completion_trigger_file, "done");
    EXPECT_EQ(job.temporary_exit_trigger_file, "later");
    ASSERT_EQ(job.port_forwards.size(), 1u);
    EXPECT_EQ(job.port_forwards[0].host_port, 2222);
    EXPECT_EQ(job.port_forwards[0].guest_port, 22);
    EXPECT_TRUE(job.port_forwards[0].is_remote);
    // The rule gave no nports, and it still yields exactly one entry.
    EXPECT_EQ(job.port_forwards[0].nports, 0);
}

// A flag's text is taken as a number, and anything but zero is true, so 2 switches the network on.
// A repeated scalar keeps its last value, 1024 here, unlike the list elements, which add up.
TEST_F(JobFile, BooleanTextsAndLaterElementsReplaceEarlier) {
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(
        parse(
            "<vbox_job><enable_network>2</enable_network><enable_floppyio>0</enable_floppyio>"
            "<memory_size_mb>512</memory_size_mb><memory_size_mb>1024</memory_size_mb></vbox_job>",
            job, &log),
        0);
    EXPECT_TRUE(job.enable_network);
    EXPECT_FALSE(job.enable_floppyio);
    EXPECT_EQ(job.memory_size_mb, 1024);
}

// Bad content must not stop the parse: the fields concerned keep their defaults, and os_name,
// which comes last, is still read.
TEST_F(JobFile, UnexpectedTextAndMalformedValuesAreLogged) {
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(
        parse("<vbox_job>stray<enable_network></enable_network><memory_size_mb>abc</memory_size_mb>"
              "<colour>red</colour><os_name>Linux</os_name></vbox_job>",
              job, &log),
        0);
    EXPECT_FALSE(job.enable_network);
    EXPECT_EQ(job.memory_size_mb, 0);
    EXPECT_EQ(job.os_name, "Linux");
    // What is logged depends on how much a failed read had consumed. For memory_size_mb the text
    // abc is gone, so only its two tags show up. The unknown colour element isn't skipped as a
    // whole, so its start tag, text and end tag give one line each.
    EXPECT_EQ(messages(log), (std::vector<std::string>{
                                 "VBOX_JOB::parse(): unexpected text stray",
                                 // The empty flag's end tag went with its failed read.
                                 "VBOX_JOB::parse(): unexpected text enable_network",
                                 "VBOX_JOB::parse(): unexpected text memory_size_mb",
                                 "VBOX_JOB::parse(): unexpected text /memory_size_mb",
                                 "VBOX_JOB::parse(): unexpected text colour",
                                 "VBOX_JOB::parse(): unexpected text red",
                                 "VBOX_JOB::parse(): unexpected text /colour",
                             }));
}

// A rule with nports stands for a run of consecutive ports and is stored as that many single
// rules, so users of the list needn't know about ranges.
TEST_F(JobFile, PortRangesExpand) {
    VBOX_JOB job;
    ASSERT_EQ(
        parse(
            "<vbox_job>"
            "<port_forward><host_port>8000</host_port><guest_port>80</guest_port><nports>3</nports>"
            "<is_remote>1</is_remote></port_forward>"
            "<port_forward><host_port>9000</host_port><guest_port>90</guest_port><nports>1</"
            "nports></port_forward>"
            "<port_forward><host_port>7000</host_port><guest_port>70</guest_port><nports>-2</"
            "nports></port_forward>"
            "<port_forward><host_port>65534</host_port><guest_port>1</"
            "guest_port><nports>2147483647</nports></port_forward>"
            "</vbox_job>",
            job),
        0);
    // 3 from the first rule, 1 from the second, none from the negative count, and 2 from the last,
    // which is cut off at the end of the port range.
    ASSERT_EQ(job.port_forwards.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(job.port_forwards[i].host_port, 8000 + i);
        EXPECT_EQ(job.port_forwards[i].guest_port, 80 + i);
        EXPECT_TRUE(job.port_forwards[i].is_remote);
        // The expanded entries carry no count of their own, so they can't be taken for ranges
        // again.
        EXPECT_EQ(job.port_forwards[i].nports, 0);
    }
    EXPECT_EQ(job.port_forwards[3].host_port, 9000);
    EXPECT_EQ(job.port_forwards[3].guest_port, 90);
    EXPECT_FALSE(job.port_forwards[3].is_remote);
    EXPECT_EQ(job.port_forwards[3].nports, 0);
    // A huge range stops at the last TCP port.
    EXPECT_EQ(job.port_forwards[4].host_port, 65534);
    // 65534 and 65535 are the only ports left for a count of 2147483647, so neither the list nor
    // the port number runs away.
    EXPECT_EQ(job.port_forwards[5].host_port, 65535);
}

// A rule needs both ports. One without is dropped with a log line, while the job itself still
// parses with 0 and later rules are kept.
TEST_F(JobFile, RuleWithoutPortIsLoggedAndLeftOut) {
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(
        parse("<vbox_job>"
              "<port_forward><guest_port>22</guest_port></port_forward>"
              "<port_forward><host_port>2222</host_port>x</port_forward>"
              "<port_forward><host_port>80</host_port><guest_port>8080</guest_port></port_forward>"
              "</vbox_job>",
              job, &log),
        0);
    ASSERT_EQ(job.port_forwards.size(), 1u);
    EXPECT_EQ(job.port_forwards[0].host_port, 80);
    // Stray text is logged when it is met, the missing port only once the rule has ended, hence x
    // before the guest port line.
    EXPECT_EQ(messages(log), (std::vector<std::string>{
                                 "VBOX_PORT_FORWARD::parse(): unspecified host port",
                                 "VBOX_PORT_FORWARD::parse(): unexpected text x",
                                 "VBOX_PORT_FORWARD::parse(): unspecified guest port",
                             }));
}

// Every rule handed on names two real ports: one VirtualBox would refuse, or
// fill with a port of its own choice, is logged and left out, and a range
// stops at the last port.
TEST_F(JobFile, PortForwardRulesNameRealPorts) {
    struct CASE {
        const char* name;
        const char* rules;
        std::vector<std::pair<int, int>> kept;  // host -> guest
        std::vector<std::string> log;
    };
    const CASE cases[] = {
        {"range from a negative guest port",
         "<port_forward><host_port>8000</host_port><guest_port>-2</guest_port><nports>4</nports>"
         "</port_forward>",
         {},
         {"VBOX_PORT_FORWARD::parse(): guest port -2 is not a port (1 to 65535)"}},
        {"lone negative host port",
         "<port_forward><host_port>-5</host_port><guest_port>22</guest_port></port_forward>",
         {},
         {"VBOX_PORT_FORWARD::parse(): host port -5 is not a port (1 to 65535)"}},
        {"host port above the last",
         "<port_forward><host_port>70000</host_port><guest_port>22</guest_port></port_forward>"
         "<port_forward><host_port>2222</host_port><guest_port>22</guest_port></port_forward>",
         {{2222, 22}},
         {"VBOX_PORT_FORWARD::parse(): host port 70000 is not a port (1 to 65535)"}},
        {"guest range runs past the last port",
         "<port_forward><host_port>8000</host_port><guest_port>65534</guest_port><nports>4</"
         "nports></port_forward>",
         {{8000, 65534}, {8001, 65535}},
         {"VBOX_PORT_FORWARD::parse(): port range from host port 8000 stops after 2 ports"}},
        {"both ends the last port",
         "<port_forward><host_port>65535</host_port><guest_port>65535</guest_port></port_forward>",
         {{65535, 65535}},
         {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_JOB job;
        std::string log;
        ASSERT_EQ(parse(std::string("<vbox_job>") + c.rules + "</vbox_job>", job, &log), 0);
        std::vector<std::pair<int, int>> kept;
        for (const auto& pf : job.port_forwards) kept.emplace_back(pf.host_port, pf.guest_port);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(log.empty() ? std::vector<std::string>{} : messages(log), c.log) << log;
    }
}

// Covers a wrong root, an empty file and documents that break off. Fields read before the break
// keep their values, so a caller must go by the return code and not by the fields.
TEST_F(JobFile, ErrorsOfTheFileAsAWhole) {
    VBOX_JOB job;
    EXPECT_EQ(parse("<job></job>", job), ERR_XML_SYNTAX);
    EXPECT_EQ(parse("", job), ERR_XML_SYNTAX);
    VBOX_JOB cut;
    EXPECT_EQ(parse("<vbox_job><os_name>Linux</os_name><job_duration>10</job_duration>", cut),
              ERR_XML_SYNTAX);
    EXPECT_EQ(cut.os_name, "Linux");  // what was read stays
    EXPECT_EQ(cut.job_duration, 10);
    // Here the text ends inside a rule. That has to fail the whole job rather than count as one
    // more incomplete rule to be dropped.
    EXPECT_EQ(parse("<vbox_job><port_forward><host_port>1</host_port>", cut), ERR_XML_SYNTAX);
}

TEST_F(JobFile, MissingFileIsFopenError) {
    VBOX_JOB job;
    capture_stderr();
    EXPECT_EQ(job.parse(job_file()), ERR_FOPEN);
    std::string log = captured_stderr();
    EXPECT_EQ(messages(log),
              std::vector<std::string>{"VBOX_JOB::parse(): can't open job file vbox_job.xml"});
}

TEST_F(JobFile, SoftLinkFileIsFollowed) {
    // Needed first, since opening a file for writing doesn't create its directory.
    ASSERT_EQ(system("mkdir project"), 0);
    write("project/job_v2.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
    VBOX_JOB job;
    ASSERT_EQ(parse("<soft_link>project/job_v2.xml</soft_link>\n", job), 0);
    EXPECT_EQ(job.os_name, "Linked");
}

}  // namespace

namespace {

TEST_F(JobFile, FifoAsJobFileIsNotRead) {
    // Twice: a reader of the soft-link line must not use up the copy that
    // the parse would then read.
    const std::string job = "<vbox_job><os_name>FromFifo</os_name></vbox_job>\n";
    FILLED_FIFO fifo("vbox_job.xml", job + job);
    ASSERT_TRUE(fifo.ok());
    VBOX_JOB parsed;
    capture_stderr();
    EXPECT_EQ(parsed.parse(job_file()), ERR_FOPEN);
    std::string log = captured_stderr();
    EXPECT_EQ(parsed.os_name, "");
    EXPECT_NE(log.find("can't open job file vbox_job.xml"), std::string::npos) << log;
}

// A file can hold any number of faults, so the log has to stay short while the parse still reads
// to the end. The input would otherwise give 5000 * 3 = 15000 job lines and 500 rule lines.
TEST_F(JobFile, EndlessUnknownTagsAreLoggedWithinABound) {
    std::string text = "<vbox_job>";
    for (int i = 0; i < 5000; ++i) text += "<colour>red</colour>";
    for (int i = 0; i < 500; ++i)
        text += "<port_forward><guest_port>80</guest_port></port_forward>";
    text += "<os_name>Linux</os_name></vbox_job>";
    VBOX_JOB job;
    std::string log;
    ASSERT_EQ(parse(text, job, &log), 0);
    EXPECT_EQ(job.os_name, "Linux");  // read on after the unlogged ones
    EXPECT_TRUE(job.port_forwards.empty());
    std::vector<std::string> lines = messages(log);
    int job_lines = 0, rule_lines = 0;
    for (const std::string& l : lines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        job_lines += l.rfind("VBOX_JOB::parse(): ", 0) == 0 ? 1 : 0;
        rule_lines += l.rfind("VBOX_PORT_FORWARD::parse(): ", 0) == 0 ? 1 : 0;
    }
    // The notice checked below starts with the same prefix and is therefore one of the 21. The
    // rule lines have a limit of their own: they come after the job's lines have run out and are
    // logged all the same.
    EXPECT_EQ(job_lines, 21) << log.substr(0, 2000);
    EXPECT_EQ(rule_lines, 21) << log.substr(0, 2000);
    EXPECT_NE(log.find("VBOX_JOB::parse(): more lines about this file follow; they are not logged"),
              std::string::npos);
}

}  // namespace
