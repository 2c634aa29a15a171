// Throughput of the XML reader over an init-data-sized document, from memory
// and from a FILE: the bare item scan, and the record parsers driven the way
// the init data reader drives them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xml/global_prefs.h"
#include "xml/host_info.h"
#include "xml/proxy_info.h"
#include "xml/xml_reader.h"

namespace {

// About 20 KB: scalar fields, a project_preferences block, host_info with
// coprocessors, global_preferences with day windows and venues, proxy_info.
std::string make_document() {
    std::string d = "<?xml version=\"1.0\"?>\n<app_init_data>\n";
    const char* scalars[] = {
        "<major_version>7</major_version>",
        "<minor_version>24</minor_version>",
        "<release>1</release>",
        "<app_version>812</app_version>",
        "<app_name>vmtender_job</app_name>",
        "<userid>123456</userid>",
        "<teamid>42</teamid>",
        "<hostid>9876543</hostid>",
        "<user_name>J&amp;D Research</user_name>",
        "<team_name>Lab &lt;7&gt;</team_name>",
        "<project_dir>/var/lib/quelk/projects/proj.example.org</project_dir>",
        "<quelk_dir>/var/lib/quelk</quelk_dir>",
        "<wu_name>wu_1700000000_12345_0</wu_name>",
        "<result_name>wu_1700000000_12345_0_1</result_name>",
        "<slot>3</slot>",
        "<client_pid>4242</client_pid>",
        "<user_total_credit>123456.789</user_total_credit>",
        "<rsc_fpops_est>1e15</rsc_fpops_est>",
        "<rsc_memory_bound>2147483648</rsc_memory_bound>",
        "<checkpoint_period>600</checkpoint_period>",
        "<ncpus>2</ncpus>",
        "<using_sandbox/>",
    };
    for (const char* s : scalars) d += std::string(s) + "\n";
    // parse_records has no branch for this block, so its 120 options measure how fast a large
    // unknown element is skipped.
    d += "<project_preferences>\n";
    for (int i = 0; i < 120; ++i) {
        // Each option has its own name and text; option 3, for example, holds "value number 111".
        d += "    <app_option_" + std::to_string(i) + ">value number " + std::to_string(i * 37) +
             "</app_option_" + std::to_string(i) + ">\n";
    }
    d += "</project_preferences>\n<host_info>\n";
    const char* host[] = {
        "<timezone>3600</timezone>",
        "<domain_name>node17.lab.example</domain_name>",
        "<ip_addr>10.0.0.17</ip_addr>",
        "<host_cpid>0123456789abcdef0123456789abcdef</host_cpid>",
        "<p_ncpus>16</p_ncpus>",
        "<p_vendor>GenuineIntel</p_vendor>",
        "<p_model>Intel(R) Xeon(R) CPU E5-2690 v4 @ 2.60GHz [Family 6 Model 79 Stepping "
        "1]</p_model>",
        "<p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
        "clflush "
        "dts acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc vmx "
        "avx avx2</p_features>",
        "<p_fpops>4312345678.5</p_fpops>",
        "<p_iops>17223344556.0</p_iops>",
        "<p_membw>1000000000</p_membw>",
        "<p_calculated>1700000000</p_calculated>",
        "<m_nbytes>68719476736</m_nbytes>",
        "<m_cache>8388608</m_cache>",
        "<m_swap>2147483648</m_swap>",
        "<d_total>500000000000</d_total>",
        "<d_free>250000000000</d_free>",
        "<os_name>Linux Debian</os_name>",
        "<os_version>Debian GNU/Linux 12 [6.1.0-18-amd64]</os_version>",
        "<virtualbox_version>7.0.14</virtualbox_version>",
    };
    for (const char* s : host) d += std::string("    ") + s + "\n";
    d += "    <coprocs>\n";
    // Four GPU entries, each with an OpenCL record and a PCI record nested inside, so the host
    // parser has to go several levels deep. Only the bus id differs, running from 0 to 3.
    for (int i = 0; i < 4; ++i) {
        d += "        <coproc_cuda>\n            <count>2</count>\n            <name>GeForce GTX "
             "1080</name>\n"
             "            <peak_flops>8.8e12</peak_flops>\n            <coproc_opencl>\n"
             "                <name>GeForce GTX 1080</name>\n                <vendor>NVIDIA "
             "Corporation</vendor>\n"
             "                <global_mem_size>8589934592</global_mem_size>\n"
             "                <opencl_device_version>OpenCL 3.0 CUDA</opencl_device_version>\n"
             "            </coproc_opencl>\n            <pci_info><bus_id>" +
             std::to_string(i) +
             "</bus_id><device_id>0</device_id></pci_info>\n        </coproc_cuda>\n";
    }
    d += "    </coprocs>\n";
    for (int i = 0; i < 4; ++i) {
        d += "    <opencl_cpu_prop>\n        <platform_vendor>Portable Computing "
             "Language</platform_vendor>\n"
             "        <opencl_cpu_info>\n            <name>pthread-Intel Xeon</name>\n"
             "            <vendor>GenuineIntel</vendor>\n"
             "            <opencl_device_version>OpenCL 3.0 PoCL</opencl_device_version>\n"
             "        </opencl_cpu_info>\n    </opencl_cpu_prop>\n";
    }
    d += "</host_info>\n";
    // Builds one set of preferences: 18 scalar fields followed by seven day windows. The indent is
    // put before each line so that the same text can stand at top level or inside a venue.
    auto prefs_block = [](const std::string& indent) {
        std::string p;
        const char* v[] = {
            "<run_on_batteries>0</run_on_batteries>",
            "<run_if_user_active>1</run_if_user_active>",
            "<idle_time_to_run>3</idle_time_to_run>",
            "<suspend_cpu_usage>25</suspend_cpu_usage>",
            "<start_hour>0</start_hour>",
            "<end_hour>0</end_hour>",
            "<leave_apps_in_memory>0</leave_apps_in_memory>",
            "<work_buf_min_days>0.1</work_buf_min_days>",
            "<max_ncpus_pct>100</max_ncpus_pct>",
            "<cpu_scheduling_period_minutes>60</cpu_scheduling_period_minutes>",
            "<disk_max_used_gb>100</disk_max_used_gb>",
            "<disk_max_used_pct>90</disk_max_used_pct>",
            "<vm_max_used_pct>75</vm_max_used_pct>",
            "<ram_max_used_busy_pct>50</ram_max_used_busy_pct>",
            "<max_bytes_sec_up>125000</max_bytes_sec_up>",
            "<max_bytes_sec_down>250000</max_bytes_sec_down>",
            "<cpu_usage_limit>80</cpu_usage_limit>",
            "<daily_xfer_limit_mb>1000</daily_xfer_limit_mb>",
        };
        for (const char* s : v) p += indent + s + "\n";
        // Days run from 0 to 6, each with a 9 to 17 window that differs from the 0 to 0 hours
        // given above for the whole week.
        for (int day = 0; day < 7; ++day) {
            p += indent + "<day_prefs>\n" + indent + "    <day_of_week>" + std::to_string(day) +
                 "</day_of_week>\n" + indent + "    <start_hour>9</start_hour>\n" + indent +
                 "    <end_hour>17</end_hour>\n" + indent + "</day_prefs>\n";
        }
        return p;
    };
    d += "<global_preferences>\n<source_project>http://proj.example.org/</source_project>\n"
         "<mod_time>1700000000</mod_time>\n";
    d += prefs_block("");
    // With the top-level block this makes four copies of the preferences, the last three wrapped
    // in a named venue.
    for (const char* venue : {"home", "work", "school"}) {
        d += std::string("<venue name=\"") + venue + "\">\n" + prefs_block("    ") + "</venue>\n";
    }
    d += "</global_preferences>\n<proxy_info>\n    <use_http_proxy/>\n"
         "    <http_server_name>proxy.corp.example</http_server_name>\n"
         "    <http_server_port>3128</http_server_port>\n    <no_proxy>localhost</no_proxy>\n"
         "</proxy_info>\n</app_init_data>\n";
    return d;
}

// Built on the first call and kept for the life of the program, so the pointer from c_str() stays
// valid for each reader and later calls cost next to nothing. Being local to the function, it is
// also ready whenever document_file first needs it.
const std::string& document() {
    static const std::string doc = make_document();
    return doc;
}

// A FILE holding the document on disk, rewound for every pass.
FILE* document_file() {
    // The initializer runs once and aborts on a short write, so no figure can come from a
    // truncated document.
    static FILE* f = [] {
        FILE* t = tmpfile();
        if (!t || fwrite(document().data(), 1, document().size(), t) != document().size()) abort();
        fflush(t);
        return t;
    }();
    // Moves back to the start and clears the end-of-file mark left by the previous pass. The
    // handle is shared by all callers, so one pass must be finished before the next one asks for
    // it.
    rewind(f);
    return f;
}

// Counts tags and text items alike until next_tag returns nonzero, without looking at what they
// hold.
int count_items(XML_READER& xp) {
    int n = 0;
    while (!xp.next_tag()) ++n;
    return n;
}

// The shape of the init data reader: nested records through their parsers,
// scalars through typed readers, the rest skipped.
int parse_records(XML_READER& xp) {
    // Fresh records for each call, so their construction and destruction are part of the timed
    // work.
    HOST_INFO host;
    GLOBAL_PREFS prefs;
    PROXY_INFO proxy;
    GLOBAL_PREFS_GIVEN mask;
    bool found = false;
    int n = 0;
    char text[256];
    double d;
    int i;
    // The document is fixed, so a missing root means a broken bench or reader; aborting is better
    // than timing a parse that did nothing.
    if (!xp.expect_start("app_init_data")) abort();
    while (!xp.next_tag()) {
        // Text between elements is passed over and not counted.
        if (!xp.item_is_tag) continue;
        // The only normal way out. The closing root tag is tested before the count goes up, so it
        // is not included.
        if (xp.match("/app_init_data")) return n;
        // Counts the elements directly under the root, provided each branch below consumes its
        // element whole: 22 scalars, the project preferences, the host, the global preferences and
        // the proxy make 26.
        ++n;
        if (xp.match("host_info")) {
            if (host.parse(xp)) abort();
        } else if (xp.match("global_preferences")) {
            // The empty string is the venue argument, so none of the three venues in the document
            // is asked for by name.
            if (prefs.parse(xp, "", found, mask)) abort();
        } else if (xp.match("proxy_info")) {
            if (proxy.parse(xp)) abort();
        } else if (xp.read_int("slot", i) || xp.read_int("userid", i) ||
                   xp.read_double("ncpus", d) || xp.read_text("user_name", text, sizeof text) ||
                   xp.read_text("wu_name", text, sizeof text)) {
        } else {
            // Reached by the scalars not named above and by the project preferences block. The
            // typed readers are tried first, and the chain stops at the first one that takes the
            // tag.
            xp.skip_element(xp.item, false, "bench");
        }
    }
    // Input that ends before the closing root tag counts as a failure too, not as a short result.
    abort();
}

// The lower bound for the record parsers: the same text and reader, but no values converted or
// stored.
void BM_ScanMemory(benchmark::State& state) {
    int items = 0;
    for (auto _ : state) {
        // Source and reader are made anew in each iteration, since a scan leaves them at the end
        // of the text.
        IO_SOURCE src;
        src.set_text(document().c_str());
        XML_READER xp(&src);
        items = count_items(xp);
        benchmark::DoNotOptimize(items);
    }
    // Bytes over all iterations, which the library turns into bytes per second; 1000 passes over
    // 20,000 bytes count as 20,000,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
    // Plain counters, shown as they are: items is the count from the last pass, not a sum over the
    // iterations.
    state.counters["items"] = items;
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_ScanMemory);

void BM_ScanFile(benchmark::State& state) {
    for (auto _ : state) {
        IO_SOURCE src;
        // The rewind inside document_file falls in the timed part, but it happens once per pass,
        // against thousands of bytes read.
        src.set_file(document_file());
        XML_READER xp(&src);
        benchmark::DoNotOptimize(count_items(xp));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ScanFile);

// Set against BM_ScanMemory, the extra time is the cost of matching names, converting values and
// filling the records.
void BM_RecordsMemory(benchmark::State& state) {
    for (auto _ : state) {
        IO_SOURCE src;
        src.set_text(document().c_str());
        XML_READER xp(&src);
        // Passing on the element count keeps the compiler from dropping the parse as unused.
        benchmark::DoNotOptimize(parse_records(xp));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_RecordsMemory);

// Same parse as BM_RecordsMemory, so the gap between the two is what reading through stdio costs.
void BM_RecordsFile(benchmark::State& state) {
    for (auto _ : state) {
        IO_SOURCE src;
        src.set_file(document_file());
        XML_READER xp(&src);
        benchmark::DoNotOptimize(parse_records(xp));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_RecordsFile);

// Context for the FILE figures: reading the same bytes with the locking and
// the unlocked stdio call, and nothing else.
void BM_BytesLockedGetc(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = document_file();
        long sum = 0;
        // An int, not a char, so that EOF stays distinct from a byte of value 255.
        int c;
        while ((c = fgetc(f)) != EOF) sum += c;
        // The sum exists only to give the loop a result that has to be computed.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_BytesLockedGetc);

// The unlocked call is allowed here because a single thread uses the stream. The difference from
// BM_BytesLockedGetc is the price of taking the stream lock once per byte.
void BM_BytesUnlockedGetc(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = document_file();
        long sum = 0;
        int c;
        while ((c = getc_unlocked(f)) != EOF) sum += c;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_BytesUnlockedGetc);

}  // namespace

// Supplies main, which runs the registered cases in one process, so they share the one document
// and the one temporary file.
BENCHMARK_MAIN();
