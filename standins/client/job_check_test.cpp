// quelk-client check: what vmtender's reader would pass over, by line, and the
// files and host a job needs.
#include "job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "slot.h"
#include "support/temp_dir_test_util.h"

using namespace quelk_client;

namespace {

// A row for both tables below: the first test puts xml between a fixed head and an end tag, the
// second passes it as the whole file. The first compares line with the first finding, the second
// with the last.
struct CASE {
    const char* xml;
    int line;  // of the first finding; 0: none expected
    const char* says;
};

// Joins the findings into one text, a line each, such as "3 error: TEXT". An empty result
// therefore means no findings at all, which the directory test below relies on when it compares
// with "".
std::string all(const std::vector<FINDING>& findings) {
    std::string text;
    for (const auto& f : findings)
        text += std::to_string(f.line) + (f.error ? " error: " : " warning: ") + f.text + "\n";
    return text;
}

TEST(JobCheck, ReportsWhatTheReaderPassesOverByLine) {
    const std::string head = "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n";
    const std::vector<CASE> cases = {
        {"", 0, ""},
        {"<memory_size_mb>lots</memory_size_mb>\n", 3, "value 'lots' is not a number"},
        {"<pf_guest_port>80.5</pf_guest_port>\n", 3, "value '80.5' is not an integer"},
        {"<enable_network>yes</enable_network>\n", 3, "value 'yes' is not a flag"},
        {"<enable_network></enable_network>\n", 3, "value '' is not a flag"},
        {"<enable_shared_dir/>\n", 3,
         "unknown element <enable_shared_dir>, ignored (did you mean "
         "<enable_shared_directory>?)"},
        {"\n\n<os_nmae>Linux26</os_nmae>\n", 5, "did you mean <os_name>?"},
        {"<port_forward>\n<host_port>8080</host_port>\n</port_forward>\n", 5,
         "without <host_port> or <guest_port> is left out"},
        {"<port_forward><host_port>1</host_port><guest_port>2</guest_port><remote/></"
         "port_forward>\n",
         3, "unknown element <remote>"},
        {"<host_port>8080</host_port>\n", 3, "inside <port_forward> only"},
        {"<port_forward><host_port>8000</host_port><guest_port>-2</guest_port><nports>4</"
         "nports></port_forward>\n",
         3, "a <port_forward> with <guest_port> -2, which is not a port (1 to 65535), is left out"},
        {"\n<port_forward>\n<host_port>-5</host_port><guest_port>22</guest_port>\n</"
         "port_forward>\n",
         6, "with <host_port> -5, which is not a port"},
        {"<enable_network/>\n<port_forward>\n<host_port>8000</host_port>\n<guest_port>65534</"
         "guest_port><nports>4</nports></port_forward>\n",
         4, "<nports> 4 does not fit: the range stops after 2 ports, at the last port"},
        {"garbage\n", 3, "stray text 'garbage'"},
        // Values the reader takes but that cannot work.
        {"<enable_network/>\n<pf_guest_port>99999</pf_guest_port>\n", 4,
         "<pf_guest_port> 99999 is not a port"},
        {"<enable_network/>\n<pf_guest_port>80</pf_guest_port><pf_host_port>-2</pf_host_port>\n", 4,
         "<pf_host_port> -2 is not a port"},
        {"<minimum_checkpoint_interval>-5</minimum_checkpoint_interval>\n", 3,
         "<minimum_checkpoint_interval> '-5.000000' is negative"},
        {"<job_duration>-1</job_duration>\n", 3, "<job_duration> '-1.000000' is negative"},
        // The value was never the fault: its end tag is.
        {"<os_name>Linux26</os_name\n<enable_network/>\n", 3,
         "end tag '</os_name' is not closed with '>'"},
    };
    for (const auto& c : cases) {
        JOB_FILE_CHECK r = check_job_text(head + c.xml + "</vbox_job>\n");
        // A value the reader passes over does not make the parse fail: the result stays 0 and the
        // fault shows up in the findings alone.
        EXPECT_EQ(r.parse_result, 0) << c.xml;
        if (c.line == 0) {
            EXPECT_TRUE(r.findings.empty()) << all(r.findings);
            continue;
        }
        // An assertion rather than an expectation, because findings[0] below must not be read from
        // an empty vector. A failure here ends the test and skips the remaining rows.
        ASSERT_FALSE(r.findings.empty()) << c.xml;
        EXPECT_EQ(r.findings[0].line, c.line) << all(r.findings);
        // The expected words are searched for inside the message, so a row may quote just the part
        // that matters to it.
        EXPECT_NE(r.findings[0].text.find(c.says), std::string::npos) << all(r.findings);
        // The reader's own result: the bad value left the default in place.
        EXPECT_EQ(r.job.memory_size_mb, 512) << c.xml;
    }
}

TEST(JobCheck, SettingsThatCannotWork) {
    const std::vector<CASE> cases = {
        {"<vbox_job/>", 1, "the file ends before"},  // the reader wants an end tag
        {"<job>\n</job>\n", 1, "the root element is not <vbox_job>"},
        {"<?xml version=\"1.0\"?>\n\n<vboxjob>\n</vboxjob>\n", 3,
         "the root element is not <vbox_job>"},
        {"<vbox_job>\n<os_name>x</os_name>\n", 3, "ends the job at once with -112"},
        // An error about a whole element names its line; a missing one, the root's.
        {"\n<vbox_job></vbox_job>", 2, "<memory_size_mb> is not set"},
        {"<vbox_job>\n<memory_size_mb>0</memory_size_mb>\n</vbox_job>", 2,
         "<memory_size_mb> is not set"},
        {"<vbox_job><memory_size_mb>9</memory_size_mb><enable_shared_directory/>\n"
         "<trickle_trigger_file>ok</trickle_trigger_file>\n"
         "<trickle_trigger_file>a/b</trickle_trigger_file></vbox_job>",
         3, "'a/b' is not a plain file name"},
        {"<vbox_job><memory_size_mb>9</memory_size_mb>\n\n"
         "<completion_trigger_file>done</completion_trigger_file></vbox_job>",
         3, "needs <enable_shared_directory/>"},
        // A file cut short says so, and nothing about the value the cut left.
        {"<vbox_job>\n<os_name>x</os_name>\n<memory_size_mb>256", 3, "ends the job at once"},
        {"<vbox_job>\n<memory_size_mb>256</memory", 2, "ends the job at once"},
    };
    for (const auto& c : cases) {
        JOB_FILE_CHECK r = check_job_text(c.xml);
        ASSERT_FALSE(r.findings.empty()) << c.xml;
        EXPECT_EQ(r.findings.back().line, c.line) << all(r.findings);
        // The words may stand in any of the findings, while the line above is checked against the
        // last one.
        EXPECT_NE(all(r.findings).find(c.says), std::string::npos) << all(r.findings);
        // When the reader gives up, its failure must be the sole finding. The row holding just
        // <os_name> has no memory size either, yet that must not be reported as well.
        if (r.parse_result != 0) {
            EXPECT_EQ(r.findings.size(), 1u) << all(r.findings);
        }
    }
}

// Gives each test an empty job directory of its own and removes it afterwards. Tests build up a
// job with write() and read the outcome for a given host through check().
class JobDirCheck : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        std::string name = test_temp_dir() + "/quelk_job_check.XXXXXX";
        // mkdtemp replaces the X's inside name's own buffer and returns a pointer to it, so name
        // has to be a writable string, and dir takes a copy before name goes away.
        dir = mkdtemp(name.data());
    }
    void TearDown() override {
        // rmdir removes empty directories only, so the contents have to go first.
        empty_directory(dir);
        rmdir(dir.c_str());
    }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a check reads it. Writing a name again replaces the earlier contents.
        std::ofstream(dir + "/" + name) << text;
    }
    std::string check(const HOST_FACTS& host) { return all(check_job_dir(dir, host)); }
};

TEST_F(JobDirCheck, ImagesAndHost) {
    const HOST_FACTS no_vtx{"fpu sse2", false}, vtx{"fpu vmx sse2", false}, standin{"fpu", true},
        standin_vtx{"fpu vmx sse2", true};
    EXPECT_NE(all(check_job_dir(dir + "/nothing", vtx)).find("no job directory"),
              std::string::npos);
    EXPECT_NE(check(vtx).find("no readable vbox_job.xml"), std::string::npos);
    write("vbox_job.xml",
          "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
          "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared></vbox_job>");
    // The job file is now readable but nothing it needs exists. Both missing files must be named
    // in one pass, so the check may not stop at the first.
    std::string text = check(vtx);
    EXPECT_NE(text.find("missing vm_image.vdi"), std::string::npos) << text;
    EXPECT_NE(text.find("missing input.dat"), std::string::npos) << text;
    // Something with the right name exists but is no file. It is removed again below so that
    // write() can create the image under that name.
    mkdir((dir + "/vm_image.vdi").c_str(), 0755);
    text = check(vtx);
    EXPECT_NE(text.find("vm_image.vdi (the job's disk image) is a directory"), std::string::npos)
        << text;
    rmdir((dir + "/vm_image.vdi").c_str());
    write("vm_image.vdi", "");
    EXPECT_NE(check(vtx).find("0 error: vm_image.vdi is empty"), std::string::npos);
    write("vm_image.vdi", "#!/bin/sh\nexit 0\n");
    write("input.dat", "1\n");
    EXPECT_EQ(check(standin_vtx), "");
    // A real VirtualBox cannot attach a guest program as a disk.
    EXPECT_EQ(check(vtx),
              "0 warning: vm_image.vdi is a guest program (\"#!\"), which only the VirtualBox "
              "stand-in runs: this VirtualBox cannot attach it as a disk\n");
    // What the check concludes about the host is a warning, never an error: a VirtualBox
    // without its kernel driver runs a 64-bit guest on its recompiler.
    text = check(no_vtx);
    EXPECT_NE(text.find("0 warning: <os_name> Linux26_64 is a 64-bit guest, and this host has no "
                        "VT-x or AMD-V (no vmx or svm flag): VirtualBox starts it only if it runs "
                        "without them (slowly, on its recompiler); quelk-client doctor tells\n"),
              std::string::npos)
        << text;
    // This looks for the bare word anywhere in the text, so the warnings themselves must not
    // contain "error" either.
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
    EXPECT_EQ(check(standin),
              "0 warning: <os_name> Linux26_64 is a 64-bit guest, and this host has no VT-x or "
              "AMD-V (no vmx or svm flag): the stand-in runs it all the same\n");
    // An author may check a job where there is no VirtualBox; a run needs it.
    HOST_FACTS no_vboxmanage = vtx;
    no_vboxmanage.vboxmanage = false;
    EXPECT_NE(check(no_vboxmanage).find("0 warning: VBoxManage cannot be run here"),
              std::string::npos);
    // The host is unchanged and only for_run differs, yet the same fact turns from a warning into
    // an error.
    no_vboxmanage.for_run = true;
    EXPECT_NE(check(no_vboxmanage).find("0 error: VBoxManage cannot be run (is it on PATH?)"),
              std::string::npos);
    // The same job with a 32-bit guest type: the warning about missing VT-x or AMD-V must
    // disappear on the host without those flags.
    write("vbox_job.xml",
          "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
          "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared></vbox_job>");
    EXPECT_EQ(check(standin), "");
    // Starting with "#!" is not enough: the interpreter named after it must exist on this host.
    write("vm_image.vdi", "#!/no/such/shell\n");
    EXPECT_NE(check(standin).find("cannot be run here"), std::string::npos);
    write("vm_image.vdi", "<<< Oracle VM VirtualBox Disk Image >>>\n");
    text = check(standin);
    EXPECT_NE(text.find("0 error: vm_image.vdi is neither a guest program"), std::string::npos)
        << text;
    // For a real VirtualBox that is only worth a word.
    EXPECT_NE(check(vtx).find("0 warning: vm_image.vdi is neither a guest program"),
              std::string::npos);

    // A guest bundle (a tar archive) boots under QEMU: fine where QEMU is found on PATH.
    std::string bundle(1024, '\0');
    // A tar header carries its magic "ustar" at offset 257. Five bytes replace five, so the text
    // stays 1024 bytes long, and write() puts out the null bytes too because it streams a
    // std::string.
    bundle.replace(257, 5, "ustar");
    write("vm_image.vdi", bundle);
    // The environment belongs to the whole test process, so the old value is copied before setenv
    // replaces it. An unset PATH is kept as an empty text.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    mkdir((dir + "/bin").c_str(), 0755);
    // PATH now holds just the new, empty directory, so a QEMU installed on the test host cannot be
    // found and change the result.
    setenv("PATH", (dir + "/bin").c_str(), 1);
    text = check(standin);
    EXPECT_NE(text.find("qemu-system-x86_64 is not installed"), std::string::npos) << text;
    write("bin/qemu-system-x86_64", "#!/bin/sh\n");
    // A file made by the stream has no execute permission, and a PATH search looks for an
    // executable one.
    chmod((dir + "/bin/qemu-system-x86_64").c_str(), 0755);
    EXPECT_EQ(check(standin), "");
    // Puts PATH back for later tests. The checks since the change are expectations, not
    // assertions, so a failed one still reaches this line.
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
