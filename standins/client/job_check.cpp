/*
 * Checks a job directory before it is run and reports each problem with a line of vbox_job.xml
 * where one applies. check_command gathers the host facts and calls check_job_dir, which reads the
 * XML and hands it to check_job_text. That runs the job's own parser, collects what the parser
 * passed over, and turns it into findings. Only when the parse succeeded are the files in the
 * directory and the host looked at. Findings are gathered in one shared list, and the order of the
 * steps matters, since a later step may replace an earlier finding.
 */
#include "job_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk_kind.h"
#include "doctor.h"
#include "host_detect.h"
#include "json_text.h"
#include "machines.h"
#include "similar.h"
#include "slot.h"
#include "support/errors.h"

namespace quelk_client {

namespace {

// Where the reader stands after an item: the line of the item's end.
int line_at(const std::string& text, const char* cursor) {
    // The cursor must point into the buffer of this same text, since the offset is plain pointer
    // subtraction. A null cursor means the end of the text, and one beyond the end is pulled back
    // to it. With "a\nb" and a cursor at b, one line feed comes before it and the result is 2.
    std::size_t end =
        cursor == nullptr ? text.size() : std::min<std::size_t>(cursor - text.c_str(), text.size());
    return 1 +
           static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(end), '\n'));
}

std::string suggestion(const std::string& name) {
    std::string best;
    // Starting at 3 lets through names at most two edits away. On a tie the earlier entry of
    // job_elements() wins, because the comparison below is strict.
    std::size_t best_distance = 3;
    for (const auto& e : job_elements()) {
        std::string known = e.name;
        std::size_t d = edit_distance(name, known);
        // A name cut short or run on counts as one edit, however much is missing: "memory_size"
        // lacks three characters of "memory_size_mb" and would fail on distance alone. Below six
        // characters too many names would fit by chance.
        if (name.size() >= 6 && (known.rfind(name, 0) == 0 || name.rfind(known, 0) == 0)) d = 1;
        if (d < best_distance) {
            best_distance = d;
            best = known;
        }
    }
    return best.empty() ? "" : " (did you mean <" + best + ">?)";
}

std::string shown(std::string text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.erase(0, 1);
    // Keeps a finding on one readable line: a text of 200 characters shows its first 60 and three
    // dots.
    if (text.size() > 60) text = text.substr(0, 60) + "...";
    return "'" + text + "'";
}

// One thing the parser did not use, in the order it met them. For a tag, text is what stood
// between the brackets, so an end tag begins with '/'.
struct ITEM {
    std::string text;
    bool is_tag;
    int line;
    std::size_t end;  // offset just after the item (and a value its converter took)
};

// The text a converter took and refused: between the start tag and where the reader stands.
std::string refused_value(const std::string& xml, const std::string& name, std::size_t end) {
    // Searching backwards from end finds the nearest start tag, which matters when the element
    // occurs more than once. The end tag is not hit, since a '/' follows its '<'.
    auto open = xml.rfind("<" + name, end);
    if (open == std::string::npos) return {};
    auto gt = xml.find('>', open);
    if (gt == std::string::npos || gt >= end) return {};
    std::string value = xml.substr(gt + 1, end - gt - 1);
    // The stretch may include the end tag, so it is cut at the first '<': "abc</memory_size_mb>"
    // gives "abc".
    return value.substr(0, value.find('<'));
}

// The <port_forward> element that ends before `end`, read as the job parser reads it
// (its log is quiet while the checker runs).
VBOX_PORT_FORWARD rule_before(const std::string& xml, std::size_t end) {
    // A rule that is not found or not readable comes back in its cleared state, so callers test
    // the ports before they rely on it.
    VBOX_PORT_FORWARD rule;
    rule.clear();
    auto at = xml.rfind("<port_forward", end);
    if (at == std::string::npos) return rule;
    // Only this one element is handed to a fresh reader, so the main parse and its cursor are not
    // disturbed.
    std::string text = xml.substr(at, end - at);
    IO_SOURCE source;
    source.set_text(text.c_str());
    XML_READER reader(&source);
    if (!reader.next_tag() && reader.match("port_forward")) rule.parse(reader);
    return rule;
}

bool is_port(int value) { return value >= 1 && value <= 65535; }

// Why the parser left a rule out.
std::string refused_rule(const std::string& xml, std::size_t end) {
    VBOX_PORT_FORWARD rule = rule_before(xml, end);
    // Zero is how a port that was not given looks after clear(), so a port written as 0 gets this
    // message too.
    if (!rule.host_port || !rule.guest_port) return "without <host_port> or <guest_port>";
    // The host port is judged first, and the guest port is named only when the host port is good:
    // 8080 with 70000 gives "with <guest_port> 70000". When both are bad, the host port alone is
    // named.
    const char* tag = is_port(rule.host_port) ? "guest_port" : "host_port";
    int value = is_port(rule.host_port) ? rule.guest_port : rule.host_port;
    return std::string("with <") + tag + "> " + std::to_string(value) +
           ", which is not a port (1 to 65535),";
}

// What the parser passed over, in plain words.
void explain_items(const std::string& xml, const std::vector<ITEM>& items,
                   std::vector<FINDING>& findings) {
    // Walks the items in the parser's order, because an element's text, when it was passed over as
    // well, is the item right after its tag.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ITEM& it = items[i];
        if (!it.is_tag) {
            findings.push_back({it.line, false, "stray text " + shown(it.text) + " is ignored"});
            continue;
        }
        std::string name = it.text.substr(0, it.text.find_first_of(" \t\r\n"));
        // The parser reports a refused rule at its end tag. This has to come before the test for
        // '/' below, which would drop it without a word.
        if (name == "/port_forward") {
            findings.push_back(
                {it.line, true, "a <port_forward> " + refused_rule(xml, it.end) + " is left out"});
            continue;
        }
        if (name.empty() || name[0] == '/') continue;  // the end of an element already reported
        bool self_closing = name.back() == '/';
        // The reader leaves the slash of "<name/>" on the name, and the table lookup needs it
        // gone.
        if (self_closing) name.pop_back();
        std::string value = self_closing ? "" : refused_value(xml, name, it.end);
        // Text right after the tag is this element's value. Stepping i past it keeps it from being
        // reported a second time as stray text.
        if (!self_closing && i + 1 < items.size() && !items[i + 1].is_tag) value = items[++i].text;
        // The name is known, so the parser passed the element over because of its value or its
        // place. Otherwise the name itself is the problem.
        if (const JOB_ELEMENT* e = find_job_element(name)) {
            std::string where = e->in_port_forward ? " (inside <port_forward> only)" : "";
            findings.push_back({it.line, true,
                                "<" + name + ">" + where + ": value " + shown(value) + " is not " +
                                    (std::strcmp(e->type, "integer") == 0 ? "an " : "a ") +
                                    e->type + "; vmtender ignores it and keeps the default"});
        } else {
            findings.push_back(
                {it.line, true, "unknown element <" + name + ">, ignored" + suggestion(name)});
        }
    }
}

// The line of an element's first start tag (0 when it is not there).
int element_line(const std::string& xml, const std::string& name) {
    // The character after the name must end it, or a search for "vbox_job" would stop at a longer
    // name such as "vbox_job_x".
    for (auto at = xml.find("<" + name); at != std::string::npos;
         at = xml.find("<" + name, at + 1)) {
        char next = at + name.size() + 1 < xml.size() ? xml[at + name.size() + 1] : '>';
        if (next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next)))
            return line_at(xml, xml.c_str() + at);
    }
    return 0;
}

// Values the reader takes but VirtualBox or vmtender cannot use.
void check_ranges(const std::string& xml, const VBOX_JOB& job, std::vector<FINDING>& findings) {
    // Zero passes, because check_settings takes 0 in these fields as not set.
    auto port = [&](const char* tag, int value) {
        if (value < 0 || value > 65535)
            findings.push_back({element_line(xml, tag), true,
                                std::string("<") + tag + "> " + std::to_string(value) +
                                    " is not a port (1 to 65535)"});
    };
    port("pf_guest_port", job.pf_guest_port);
    port("pf_host_port", job.pf_host_port);
    // The parser keeps a rule's range only up to the last port.
    for (auto at = xml.find("</port_forward>"); at != std::string::npos;
         at = xml.find("</port_forward>", at + 1)) {
        // The added 15 is the length of "</port_forward>", so the slice handed over ends just
        // after the rule. The rules are read again from the text because the parsed job holds
        // ranges that are already shortened.
        VBOX_PORT_FORWARD f = rule_before(xml, at + 15);
        if (!is_port(f.host_port) || !is_port(f.guest_port)) continue;  // left out, said above
        // The higher of the two ports decides how far the range can go. Host port 65530 with guest
        // port 80 leaves 65535 - 65530 + 1 = 6 ports, so an <nports> of 10 is reported as stopping
        // after 6.
        int room = 65535 - std::max(f.host_port, f.guest_port) + 1;
        if (f.nports < 0 || f.nports > room)
            findings.push_back(
                {line_at(xml, xml.c_str() + xml.rfind("<port_forward", at)), true,
                 "<nports> " + std::to_string(f.nports) + " does not fit: " +
                     (f.nports < 0 ? std::string("no rule is made")
                                   : "the range stops after " + std::to_string(room) +
                                         " ports, at the last port")});
    }
    auto not_negative = [&](const char* tag, double value) {
        if (value < 0)
            findings.push_back(
                {element_line(xml, tag), true,
                 std::string("<") + tag + "> " + shown(std::to_string(value)) + " is negative"});
    };
    not_negative("minimum_checkpoint_interval", job.minimum_checkpoint_interval);
    not_negative("job_duration", job.job_duration);
    if (job.memory_size_mb < 0)
        findings.push_back({element_line(xml, "memory_size_mb"), true,
                            "<memory_size_mb> " +
                                std::to_string(static_cast<long long>(job.memory_size_mb)) +
                                " is negative"});
}

// An end tag without its ">" ("</memory_size_mb" then a line feed): the reader takes the
// rest as the value, so say what is really wrong.
void check_end_tags(const std::string& xml, std::vector<FINDING>& findings, bool cut) {
    // Works on the raw text rather than on parsed items, because the reader has already swallowed
    // such a tag as part of a value. It must run after explain_items, whose finding it may
    // replace.
    for (auto at = xml.find("</"); at != std::string::npos; at = xml.find("</", at + 2)) {
        std::size_t name_end = at + 2;
        while (name_end < xml.size() &&
               (std::isalnum(static_cast<unsigned char>(xml[name_end])) || xml[name_end] == '_'))
            ++name_end;
        std::size_t after = name_end;
        while (after < xml.size() && (xml[after] == ' ' || xml[after] == '\t')) ++after;
        // Only spaces and tabs are skipped before the '>', so a name followed by a line feed
        // counts as not closed.
        if (after < xml.size() && xml[after] == '>') continue;
        if (cut && after >= xml.size()) continue;  // the end tag the cut took
        int line = line_at(xml, xml.c_str() + at);
        std::string name = xml.substr(at + 2, name_end - at - 2);
        FINDING finding{
            line, true,
            "end tag " + shown(xml.substr(at, name_end - at)) + " is not closed with '>'"};
        // The value complaint for that element came from the same fault: this one replaces it.
        auto same = std::find_if(findings.begin(), findings.end(), [&](const FINDING& f) {
            // This matches the opening words that explain_items gives a refused value. Change that
            // wording and the match is lost, and one mistake is then reported twice.
            return f.text.rfind("<" + name + ">: value ", 0) == 0;
        });
        if (same != findings.end())
            *same = finding;
        else
            findings.push_back(finding);
    }
}

// Accepts names that stay directly inside one directory: "out.txt" passes, while "a/b", ".." and
// an empty name do not.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The line of the element <tag> whose text is `value` (else of its first one).
int value_line(const std::string& xml, const std::string& tag, const std::string& value) {
    // Tells repeated elements apart by their text: with "a.txt" and "b.txt" in two
    // <copy_to_shared> elements, asking for "b.txt" gives the second one's line. A value spelled
    // differently in the XML, for instance with an entity, falls back to the first element.
    for (auto at = xml.find("<" + tag + ">"); at != std::string::npos;
         at = xml.find("<" + tag + ">", at + 1)) {
        std::size_t text = at + tag.size() + 2;
        std::size_t first = xml.find_first_not_of(" \t\r\n", text);
        if (first != std::string::npos && xml.compare(first, value.size(), value) == 0)
            return line_at(xml, xml.c_str() + at);
    }
    return element_line(xml, tag);
}

// Findings about a whole element carry its line; one that is missing, the root's.
void check_settings(const std::string& xml, const VBOX_JOB& job, std::vector<FINDING>& findings) {
    auto error = [&](int line, const std::string& text) { findings.push_back({line, true, text}); };
    auto warning = [&](int line, const std::string& text) {
        findings.push_back({line, false, text});
    };
    // The default and a negative number both land here. When the element is missing, the finding
    // points at the root element so that it still has a line.
    if (job.memory_size_mb <= 0) {
        int line = element_line(xml, "memory_size_mb");
        error(line != 0 ? line : element_line(xml, "vbox_job"),
              "<memory_size_mb> is not set: a machine with 0 MB is refused when it is made");
    }
    // All names that refer to files in "shared" go into one list with their tags, so the same two
    // tests below cover them and the message can name the right element.
    std::vector<std::pair<std::string, std::string>> shared_names;
    for (const auto& n : job.copy_to_shared) shared_names.emplace_back("copy_to_shared", n);
    for (const auto& n : job.trickle_trigger_files)
        shared_names.emplace_back("trickle_trigger_file", n);
    for (const auto& u : job.intermediate_upload_files)
        shared_names.emplace_back("intermediate_upload_file", u.file_name);
    for (const auto& [tag, n] : {std::pair<std::string, std::string>{"completion_trigger_file",
                                                                     job.completion_trigger_file},
                                 {"temporary_exit_trigger_file", job.temporary_exit_trigger_file},
                                 {"fraction_done_filename", job.fraction_done_filename}})
        if (!n.empty()) shared_names.emplace_back(tag, n);
    // A bad name is an error and hides the warning about the shared directory, so each name gives
    // one finding at most.
    for (const auto& [tag, n] : shared_names) {
        int line = value_line(xml, tag, n);
        if (!is_plain_name(n))
            error(line, "<" + tag + "> " + shown(n) + " is not a plain file name in \"shared\"");
        else if (!job.enable_shared_directory)
            warning(line, "<" + tag +
                              "> needs <enable_shared_directory/>: without it there is no "
                              "\"shared\" for the guest to write into");
    }
    // Either form of forwarding counts, the single pair of ports or the list of rules. It is a
    // warning because the job still runs, just without the ports.
    if ((job.pf_guest_port != 0 || !job.port_forwards.empty()) && !job.enable_network) {
        int line = element_line(xml, "pf_guest_port");
        warning(line != 0 ? line : element_line(xml, "port_forward"),
                "port forwarding needs <enable_network/>; without it no port is forwarded");
    }
    if (job.enable_cache_disk && !job.enable_isocontextualization)
        warning(element_line(xml, "enable_cache_disk"),
                "<enable_cache_disk/> takes effect only with <enable_isocontextualization/>");
}

bool qemu_on_path() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The last entry has no colon after it, so its end is set to the length, and at then moves one
    // past that and stops the loop. Empty entries are skipped rather than taken as the current
    // directory.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && access((dir + "/qemu-system-x86_64").c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The image must be something the stand-in runs: a guest program ("#!" and an
// interpreter it can exec), or a guest bundle or disk image that it boots under QEMU.
std::string standin_guest_problem(const std::string& path) {
    std::string head;
    // An empty result means nothing to report. A file that cannot be read gives none here, as a
    // missing or irregular one was already reported by check_files.
    if (!read_regular_file(path, head, 4096)) return {};
    switch (vbsi::disk_kind(path)) {
        case vbsi::DiskKind::bundle:
        case vbsi::DiskKind::image:
            if (qemu_on_path()) return {};
            return "boots under QEMU with the VirtualBox stand-in, and qemu-system-x86_64 is not "
                   "installed here (Debian package qemu-system-x86)";
        case vbsi::DiskKind::program:
            break;
        default:
            return "is neither a guest program (no \"#!\" line) nor a guest bundle or disk image "
                   "that QEMU boots: the VirtualBox stand-in refuses it at power-up; run it with a "
                   "real VirtualBox";
    }
    // Skips the "#!", which disk_kind has established for a program. Without a line feed the count
    // becomes huge and substr takes all that is left.
    std::string line = head.substr(2, head.find('\n') - 2);
    line.erase(0, line.find_first_not_of(" \t"));
    // Arguments are cut off: "#!/bin/sh -e" leaves "/bin/sh". A first line with nothing but blanks
    // leaves an empty name, which the next test refuses.
    std::string interpreter = line.substr(0, line.find_first_of(" \t\r"));
    // The path must be absolute because the kernel does not search PATH for a "#!" interpreter.
    if (interpreter.empty() || interpreter[0] != '/' || access(interpreter.c_str(), X_OK) != 0)
        return "names the interpreter " + shown(interpreter) + ", which cannot be run here";
    return {};
}

void check_files(const std::string& dir, const VBOX_JOB& job, const HOST_FACTS& host,
                 int vmimage_index, std::vector<FINDING>& findings) {
    // Reports the problem itself and returns whether a regular file is there, so callers look
    // further only at files that exist. stat follows symbolic links, so a link to a regular file
    // is accepted.
    auto need = [&](const std::string& name, const std::string& why) {
        struct stat st {};
        if (stat((dir + "/" + name).c_str(), &st) != 0) {
            findings.push_back({0, true, "missing " + name + " (" + why + ")"});
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            findings.push_back({0, true,
                                name + " (" + why + ") is " +
                                    (S_ISDIR(st.st_mode) ? "a directory" : "not a plain file") +
                                    ", not a file"});
            return false;
        }
        return true;
    };
    // Index 0 means the plain name, and 2 gives "vm_image_2.vdi".
    std::string disk =
        vmimage_index != 0 ? "vm_image_" + std::to_string(vmimage_index) + ".vdi" : "vm_image.vdi";
    std::vector<std::string> images;
    // With isocontextualization the machine boots from the ISO, so the job's own disk image is not
    // asked for. The cache disk only has to exist; it is not added to images and its content is
    // not examined.
    if (job.enable_isocontextualization) {
        if (need("vm_isocontext.iso", "<enable_isocontextualization/>"))
            images.push_back("vm_isocontext.iso");
        if (job.enable_cache_disk) need("vm_cache.vdi", "<enable_cache_disk/>");
    } else if (need(disk, "the job's disk image")) {
        images.push_back(disk);
    }
    // Names that are not plain are passed over because check_settings has reported them, and
    // without a shared directory nothing is copied.
    if (job.enable_shared_directory)
        for (const auto& n : job.copy_to_shared)
            if (is_plain_name(n)) need(n, "<copy_to_shared>");
    for (const auto& image : images) {
        struct stat st {};
        if (stat((dir + "/" + image).c_str(), &st) == 0 && st.st_size == 0) {
            // Stops here for this image, since a look at its content would only add a second
            // finding for the same empty file.
            findings.push_back({0, true, image + " is empty: no machine can boot from it"});
            continue;
        }
        std::string problem = standin_guest_problem(dir + "/" + image);
        if (!problem.empty()) findings.push_back({0, host.standin, image + " " + problem});
        // A real VirtualBox takes it for a disk it cannot read, and the job ends at attach.
        else if (!host.standin && host.vboxmanage &&
                 vbsi::disk_kind(dir + "/" + image) == vbsi::DiskKind::program)
            findings.push_back({0, false,
                                image + " is a guest program (\"#!\"), which only the "
                                        "VirtualBox stand-in runs: this VirtualBox cannot "
                                        "attach it as a disk"});
    }
    // The job is checked; the host only as far as the run needs it: `doctor` judges the host.
    if (!host.vboxmanage)
        findings.push_back(
            {0, host.for_run,
             host.for_run ? "VBoxManage cannot be run (is it on PATH?): vmtender cannot make the "
                            "machine and the job would only be put off"
                          : "VBoxManage cannot be run here (is it on PATH?): the job cannot run on "
                            "this host; quelk-client doctor says what the host lacks"});
    // The flag list may have been cut to fit, but detect_host_info keeps these two, so their
    // absence means the host does not show them.
    bool vtx = host.cpu_features.find("vmx") != std::string::npos ||
               host.cpu_features.find("svm") != std::string::npos;
    // Only a warning: a VirtualBox that runs without the kernel driver starts it all the same.
    if (job.os_name.find("_64") != std::string::npos && !vtx)
        findings.push_back({0, false,
                            "<os_name> " + job.os_name +
                                " is a 64-bit guest, and this host has no VT-x or AMD-V "
                                "(no vmx or svm flag): " +
                                (host.standin ? std::string("the stand-in runs it all the same")
                                              : "VirtualBox starts it only if it runs without "
                                                "them (slowly, on its recompiler); quelk-client "
                                                "doctor tells")});
}

// Silences the reader's log lines while the checker runs it.
class QUIET_STDERR {
  public:
    // Works on descriptor 2 itself, so everything the process writes to stderr is dropped while
    // this object lives, from other threads as well. The flush first sends text already waiting to
    // the real stderr.
    QUIET_STDERR() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            // Descriptor 2 now refers to /dev/null by itself, so the extra one can go.
            close(null_fd);
        }
    }
    ~QUIET_STDERR() {
        // Flushing before the switch back sends buffered log lines to /dev/null; afterwards they
        // would show up on the restored stderr.
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    QUIET_STDERR(const QUIET_STDERR&) = delete;
    QUIET_STDERR& operator=(const QUIET_STDERR&) = delete;

  private:
    int saved_ = -1;
};

}  // namespace

// The table of known elements behind find_job_element and the spelling suggestions. The type is a
// word printed in findings, and the last value marks elements that belong inside <port_forward>.
// An element the parser learns must be added here too, or a bad value in it is reported as an
// unknown element.
const std::vector<JOB_ELEMENT>& job_elements() {
    static const std::vector<JOB_ELEMENT> elements = {
        {"os_name", "text", false},
        {"vm_disk_controller_type", "text", false},
        {"vm_disk_controller_model", "text", false},
        {"memory_size_mb", "number", false},
        {"enable_kelb_dataformat", "flag", false},
        {"enable_isocontextualization", "flag", false},
        {"enable_cache_disk", "flag", false},
        {"enable_network", "flag", false},
        {"network_bridged_mode", "flag", false},
        {"enable_shared_directory", "flag", false},
        {"enable_floppyio", "flag", false},
        {"enable_remotedesktop", "flag", false},
        {"enable_gbac", "flag", false},
        {"enable_graphics_support", "flag", false},
        {"enable_vm_savestate_usage", "flag", false},
        {"disable_automatic_checkpoints", "flag", false},
        {"job_duration", "number", false},
        {"fraction_done_filename", "text", false},
        {"pf_guest_port", "integer", false},
        {"pf_host_port", "integer", false},
        {"port_forward", "element", false},
        {"minimum_checkpoint_interval", "number", false},
        {"copy_to_shared", "text", false},
        {"trickle_trigger_file", "text", false},
        {"intermediate_upload_file", "text", false},
        {"completion_trigger_file", "text", false},
        {"temporary_exit_trigger_file", "text", false},
        {"host_port", "integer", true},
        {"guest_port", "integer", true},
        {"is_remote", "flag", true},
        {"nports", "integer", true},
    };
    return elements;
}

// The pointer goes into the static table, which is not changed after it is built, so callers may
// keep it.
const JOB_ELEMENT* find_job_element(const std::string& name) {
    for (const auto& e : job_elements())
        if (name == e.name) return &e;
    return nullptr;
}

JOB_FILE_CHECK check_job_text(const std::string& xml) {
    JOB_FILE_CHECK result;
    std::vector<ITEM> items;
    IO_SOURCE source;
    // The reader has to walk this very buffer, because the callback below turns its cursor into an
    // offset by subtracting xml.c_str().
    source.set_text(xml.c_str());
    XML_READER reader(&source);
    result.job.on_unexpected = [&](const XML_READER& r) {
        std::size_t end = r.source->in_cursor == nullptr
                              ? xml.size()
                              : static_cast<std::size_t>(r.source->in_cursor - xml.c_str());
        int line = line_at(xml, r.source->in_cursor);
        // A run of text is read up to the next tag: its line is where it starts.
        if (auto at = xml.rfind(r.item, end); !r.item_is_tag && at != std::string::npos)
            line = line_at(xml, xml.c_str() + at);
        items.push_back({r.item, r.item_is_tag, line, end});
    };
    // The parser's log, and its re-reads of single rules below, stay quiet.
    QUIET_STDERR quiet;
    result.parse_result = result.job.parse(reader);
    // The callback holds references to locals of this function, and result.job outlives them, so
    // it must be cleared before the return.
    result.job.on_unexpected = nullptr;
    // A file cut short: what the reader took up to the end is the cut, not a fault of its own.
    bool cut = result.parse_result != 0 && xml.find("<vbox_job") != std::string::npos;
    // Items that reach the end of the text are products of the cut. Dropping them leaves one
    // finding about the file ending early instead of several about its last element.
    if (cut)
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const ITEM& it) { return it.end >= xml.size(); }),
                    items.end());
    explain_items(xml, items, result.findings);
    if (xml.find('\0') != std::string::npos)
        result.findings.push_back({line_at(xml, xml.c_str() + xml.find('\0')), true,
                                   "a NUL byte: the reader stops there"});
    // Comes after explain_items, because it looks for that function's findings to replace.
    check_end_tags(xml, result.findings, cut);
    if (result.parse_result != 0) {
        bool rooted = xml.find("<vbox_job") != std::string::npos;
        // A wrong root is where the first element starts; a file cut short, at its end.
        std::size_t first_tag = xml.find_first_of('<');
        // Passes over "<?xml ...?>" and "<!-- ... -->" so that the finding lands on the first real
        // element.
        while (first_tag != std::string::npos && first_tag + 1 < xml.size() &&
               (xml[first_tag + 1] == '?' || xml[first_tag + 1] == '!'))
            first_tag = xml.find('<', first_tag + 1);
        // A null pointer makes line_at count to the end of the text, which is where a file cut
        // short went wrong.
        const char* where =
            rooted || first_tag == std::string::npos ? nullptr : xml.c_str() + first_tag;
        result.findings.push_back(
            {line_at(xml, where), true,
             std::string(rooted ? "the file ends before </vbox_job> or is not well formed"
                                : "the root element is not <vbox_job>") +
                 ": vmtender ends the job at once with " + std::to_string(result.parse_result) +
                 " (" + error_text(result.parse_result) + ")"});
        // The job is only partly filled here, and checking it would blame settings that were
        // simply not reached, such as the memory size.
        return result;
    }
    check_settings(xml, result.job, result.findings);
    check_ranges(xml, result.job, result.findings);
    return result;
}

HOST_FACTS detect_host_facts() {
    HOST_FACTS facts;
    // The directory matters only for the disk figures, which are not used here. If the feature
    // list is missing, cpu_features stays empty and the host counts as having no VT-x or AMD-V.
    XML_FIELDS host = detect_host_info(".");
    if (const XML_FIELD* f = find_field(host, "p_features")) facts.cpu_features = f->value;
    detect_vboxmanage(facts.vboxmanage, facts.standin);
    return facts;
}

std::vector<FINDING> check_job_dir(const std::string& job_dir, const HOST_FACTS& host,
                                   int vmimage_index) {
    std::string text;
    struct stat st {};
    if (stat(job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {{0, true, "no job directory " + job_dir}};
    // The read is limited to 1 << 20 bytes, which is 1048576.
    if (!read_regular_file(job_dir + "/vbox_job.xml", text, 1 << 20))
        return {{0, true, "no readable vbox_job.xml (vmtender ends the job with -108)"}};
    JOB_FILE_CHECK c = check_job_text(text);
    // After a failed parse the job does not say reliably which files it needs, so only the
    // findings about the text are returned.
    if (c.parse_result == 0) check_files(job_dir, c.job, host, vmimage_index, c.findings);
    return c.findings;
}

int print_findings(const std::string& dir, const std::vector<FINDING>& findings, FILE* out,
                   int& warnings) {
    int errors = 0;
    warnings = 0;
    for (const auto& f : findings) {
        std::string where = dir + "/vbox_job.xml";
        if (f.line > 0) where += ":" + std::to_string(f.line);
        std::fprintf(out, "%s: %s: %s\n", where.c_str(), f.error ? "error" : "warning",
                     f.text.c_str());
        (f.error ? errors : warnings)++;
    }
    return errors;
}

// Returns 64 for bad usage, 1 when there is at least one error and 0 otherwise, so warnings alone
// do not fail the command.
int check_command(const std::vector<std::string>& args) {
    std::string dir;
    int vmimage = 0;
    bool json = false;
    const char* usage = "quelk-client: usage: quelk-client check JOB_DIR [--vmimage N] [--json]\n";
    for (std::size_t i = 0; i < args.size(); ++i) {
        // When --vmimage is the last argument it has no number, fails this test and ends in the
        // usage message below. atoi turns a word that is no number into 0, which selects the plain
        // disk name.
        if (args[i] == "--vmimage" && i + 1 < args.size()) {
            vmimage = std::atoi(args[++i].c_str());
        } else if (args[i].rfind("--vmimage=", 0) == 0) {
            // The 10 is the length of "--vmimage=".
            vmimage = std::atoi(args[i].c_str() + 10);
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i].rfind("-", 0) == 0 || !dir.empty()) {
            std::fputs(usage, stderr);
            return 64;
        } else {
            dir = args[i];
        }
    }
    // Catches a missing directory as well as one given as an empty string.
    if (dir.empty()) {
        std::fputs(usage, stderr);
        return 64;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::vector<FINDING> findings = check_job_dir(dir, detect_host_facts(), vmimage);
    int warnings = 0;
    int errors = 0;
    if (json) {
        // The JSON form does its own counting because print_findings, which counts for the text
        // form, is not called here. A finding without a line gets null, so a reader need not know
        // that 0 means none.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : findings) {
            list.push_back({{"file", dir + "/vbox_job.xml"},
                            {"line", f.line > 0 ? nlohmann::json(f.line) : nlohmann::json(nullptr)},
                            {"severity", f.error ? "error" : "warning"},
                            {"text", f.text}});
            (f.error ? errors : warnings)++;
        }
        std::puts(
            json_text(
                {{"dir", dir}, {"errors", errors}, {"warnings", warnings}, {"findings", list}})
                .c_str());
        return errors == 0 ? 0 : 1;
    }
    errors = print_findings(dir, findings, stdout, warnings);
    if (errors == 0 && warnings == 0)
        std::printf("%s: no problems found\n", dir.c_str());
    else
        std::printf("%s: %d error(s), %d warning(s)\n", dir.c_str(), errors, warnings);
    // The same rule as for the JSON form, so scripts can switch between the two without changing
    // how they read the exit code.
    return errors == 0 ? 0 : 1;
}

}  // namespace quelk_client
