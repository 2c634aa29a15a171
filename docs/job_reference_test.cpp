// The job-file reference, vmtender's reader and quelk-client's checker agree:
// every element the reader takes is named in docs/job-file.md and known to the
// checker, with the type the reader converts it by.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "job/vbox_job.h"
#include "job_check.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Element names the reader's source asks for: read_xxx("name", ...) and match("name").
std::set<std::string> names_in_reader() {
    std::string source = read_file(std::string(VMT_SOURCE_DIR) + "/src/job/vbox_job.cpp");
    std::set<std::string> names;
    std::regex call(
        R"re(\b(read_string|read_int|read_double|read_bool|read_text|match)\("([A-Za-z_0-9]+)")re");
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

// Names the reference lists as table rows: "| `name` |".
std::set<std::string> names_in_reference() {
    std::string doc = read_file(std::string(VMT_SOURCE_DIR) + "/docs/job-file.md");
    std::set<std::string> names;
    std::regex row(R"(\n\| `([A-Za-z_0-9]+)` \|)");
    for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The reader's verdict on one element: true when it took it.
bool reader_takes(const std::string& element) {
    int unexpected = 0;
    std::string xml = "<vbox_job>" + element + "</vbox_job>";
    auto c = quelk_client::check_job_text(xml);
    // The reader's own complaints; the others judge settings it took.
    for (const auto& f : c.findings)
        if (f.text.find("vmtender ignores it") != std::string::npos ||
            f.text.find("unknown element") != std::string::npos ||
            f.text.find("stray text") != std::string::npos)
            ++unexpected;
    return c.parse_result == 0 && unexpected == 0;
}

std::string sample(const quelk_client::JOB_ELEMENT& e, bool good) {
    std::string name = e.name;
    std::string type = e.type;
    std::string value = type == "text"      ? "x"
                        : type == "number"  ? (good ? "1.5" : "lots")
                        : type == "integer" ? (good ? "0x10" : "1.5")
                                            : (good ? "1" : "yes");
    std::string inner = "<" + name + ">" + value + "</" + name + ">";
    if (type == "element")
        inner =
            "<" + name + "><host_port>8080</host_port><guest_port>80</guest_port></" + name + ">";
    if (type == "flag" && good) inner = "<" + name + "/>";
    if (e.in_port_forward) {
        std::string others;
        if (name != "host_port") others += "<host_port>8080</host_port>";
        if (name != "guest_port") others += "<guest_port>80</guest_port>";
        inner = "<port_forward>" + others + inner + "</port_forward>";
    }
    return inner;
}

TEST(JobReference, NamesEveryElementTheReaderTakes) {
    std::set<std::string> reader = names_in_reader();
    // The scan must see the reader at all: a few names it certainly takes.
    for (const char* known : {"os_name", "memory_size_mb", "port_forward", "nports"})
        ASSERT_TRUE(reader.count(known)) << "the source scan missed " << known;
    std::set<std::string> reference = names_in_reference();
    std::set<std::string> checker;
    for (const auto& e : quelk_client::job_elements()) checker.insert(e.name);
    for (const auto& name : reader) {
        if (name == "vbox_job") continue;  // the root
        EXPECT_TRUE(reference.count(name)) << name << " is read but not in docs/job-file.md";
        EXPECT_TRUE(checker.count(name)) << name << " is read but unknown to quelk-client check";
    }
    for (const auto& name : checker) {
        EXPECT_TRUE(reader.count(name)) << name << " is known to the checker but not read";
        EXPECT_TRUE(reference.count(name)) << name << " is known to the checker but not in docs";
    }
}

TEST(JobReference, TypesAreThoseTheReaderConvertsBy) {
    for (const auto& e : quelk_client::job_elements()) {
        EXPECT_TRUE(reader_takes(sample(e, true))) << e.name << " " << sample(e, true);
        if (std::string(e.type) != "text" && std::string(e.type) != "element") {
            EXPECT_FALSE(reader_takes(sample(e, false))) << e.name << " " << sample(e, false);
        }
    }
    EXPECT_FALSE(reader_takes("<enable_shared_dir/>"));
}

}  // namespace
