#include "xml/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.h"
#include "support/stderr_capture_test_util.h"

namespace {

// Puts a string behind an XML_READER. The source keeps a bare pointer into text, and the reader a
// pointer to src, so a Doc must outlive the parse and must not be copied or moved. Member order
// matters too: text and src have to exist before xp and the constructor body use them.
struct Doc {
    std::string text;
    IO_SOURCE src;
    XML_READER xp{&src};
    explicit Doc(std::string t) : text(std::move(t)) { src.set_text(text.c_str()); }
};

// The content of a host_info element after its start tag, as a client
// writes it, with an unknown element and the nested device descriptions.
const char* const kHost = R"(
    <timezone>3600</timezone>
    <domain_name>node17.lab</domain_name>
    <ip_addr>10.0.0.17</ip_addr>
    <host_cpid>0123456789abcdef0123456789abcdef</host_cpid>
    <p_ncpus>8</p_ncpus>
    <p_vendor>GenuineIntel</p_vendor>
    <p_model>Intel(R) Core(TM) i7 CPU &amp; more [Family 6 Model 158]</p_model>
    <p_features>FPU VME SSE2 VMX AVX2 caf&#233;</p_features>
    <p_fpops>-4312345678.5</p_fpops>
    <p_iops>17223344556.0</p_iops>
    <p_membw>1000000000</p_membw>
    <p_calculated>1700000000.25</p_calculated>
    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>
    <product_name>Workstation <b>X</b></product_name>
    <m_nbytes>16777216000.0</m_nbytes>
    <m_cache>8388608</m_cache>
    <m_swap>2147483648</m_swap>
    <d_total>500000000000</d_total>
    <d_free>250000000000</d_free>
    <os_name>Linux Debian</os_name>
    <os_version>Debian GNU/Linux 12 [6.1.0-18-amd64|libc 2.36]</os_version>
    <virtualbox_version>7.0.14</virtualbox_version>
    <coprocs>
        <coproc_cuda>
            <count>2</count>
            <name>GeForce GTX 1080</name>
            <peak_flops>8.8e12</peak_flops>
            <coproc_opencl>
                <name>GeForce GTX 1080</name>
                <p_ncpus>99</p_ncpus>
            </coproc_opencl>
            <pci_info><bus_id>1</bus_id></pci_info>
        </coproc_cuda>
        <coproc>
            <type>miner_asic</type>
            <count>1</count>
        </coproc>
    </coprocs>
    <opencl_cpu_prop>
        <platform_vendor>Portable Computing Language</platform_vendor>
        <opencl_cpu_info>
            <name>pthread-Intel Core i7</name>
            <vendor>GenuineIntel</vendor>
            <opencl_device_version>OpenCL 3.0 PoCL</opencl_device_version>
        </opencl_cpu_info>
    </opencl_cpu_prop>
</host_info>
<after/>
)";

// The constructor alone supplies the CPU entry, so a record that was never parsed already has one
// coprocessor.
TEST(HostInfo, FreshRecordHasOnlyTheCpu) {
    HOST_INFO h;
    ASSERT_EQ(h.coprocs.n_rsc, 1);
    EXPECT_STREQ(h.coprocs.coprocs[0].type, "CPU");
    EXPECT_EQ(h.num_opencl_cpu_platforms, 0);
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.os_name, "");
}

TEST(HostInfo, ParsesRealisticDocument) {
    Doc d(kHost);
    HOST_INFO h;
    ASSERT_EQ(h.parse(d.xp), 0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "node17.lab");
    EXPECT_STREQ(h.ip_addr, "10.0.0.17");
    EXPECT_STREQ(h.host_cpid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(h.p_ncpus, 8);  // the device's own p_ncpus did not leak out
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model, "Intel(R) Core(TM) i7 CPU & more [Family 6 Model 158]");
    EXPECT_STREQ(h.p_features, "fpu vme sse2 vmx avx2 caf\xe9");  // high bytes unchanged
    // The sample gives this value with a minus sign; parse keeps the magnitude.
    EXPECT_DOUBLE_EQ(h.p_fpops, 4312345678.5);
    EXPECT_DOUBLE_EQ(h.p_iops, 17223344556.0);
    EXPECT_DOUBLE_EQ(h.p_membw, 1e9);
    EXPECT_DOUBLE_EQ(h.p_calculated, 1700000000.25);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(h.m_nbytes, 16777216000.0);
    EXPECT_DOUBLE_EQ(h.m_cache, 8388608);
    EXPECT_DOUBLE_EQ(h.m_swap, 2147483648.0);
    EXPECT_DOUBLE_EQ(h.d_total, 5e11);
    EXPECT_DOUBLE_EQ(h.d_free, 2.5e11);
    EXPECT_STREQ(h.os_name, "Linux Debian");
    EXPECT_STREQ(h.os_version, "Debian GNU/Linux 12 [6.1.0-18-amd64|libc 2.36]");
    EXPECT_STREQ(h.virtualbox_version, "7.0.14");

    // The CPU entry from the constructor plus the two records in the sample. It is an ASSERT
    // because the lines below index up to 2.
    ASSERT_EQ(h.coprocs.n_rsc, 3);
    EXPECT_STREQ(h.coprocs.coprocs[1].type, "NVIDIA");
    EXPECT_EQ(h.coprocs.coprocs[1].count, 2);
    EXPECT_STREQ(h.coprocs.coprocs[1].name, "GeForce GTX 1080");
    EXPECT_STREQ(h.coprocs.coprocs[2].type, "miner_asic");
    ASSERT_EQ(h.num_opencl_cpu_platforms, 1);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "Portable Computing Language");
    EXPECT_STREQ(h.opencl_cpu_prop[0].name, "pthread-Intel Core i7");
    EXPECT_STREQ(h.opencl_cpu_prop[0].opencl_device_version, "OpenCL 3.0 PoCL");

    // The parse stopped at its own end tag.
    ASSERT_FALSE(d.xp.next_tag());
    // The scanner keeps the slash of a self-closing tag in the item, hence "after/".
    EXPECT_STREQ(d.xp.item, "after/");
}

// Six platforms are offered, two more than fit. The "p_ncpus" behind them is read correctly only
// if the fifth and sixth were consumed up to their end tags.
TEST(HostInfo, FifthCpuOpenclPlatformIsConsumedAndDropped) {
    std::string doc;
    for (int i = 1; i <= 6; ++i) {
        doc += "<opencl_cpu_prop><platform_vendor>P" + std::to_string(i) +
               "</platform_vendor><opencl_cpu_info><name>d</name></opencl_cpu_info></"
               "opencl_cpu_prop>\n";
    }
    doc += "<p_ncpus>4</p_ncpus></host_info>";
    Doc d(doc);
    HOST_INFO h;
    ASSERT_EQ(h.parse(d.xp), 0);
    ASSERT_EQ(h.num_opencl_cpu_platforms, MAX_OPENCL_CPU_PLATFORMS);
    // The last slot holds the fourth platform, so the surplus ones did not overwrite it.
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "P4");
    EXPECT_EQ(h.p_ncpus, 4);
}

TEST(HostInfo, FailedCoprocessorsAreDroppedOrReported) {
    Doc d(
        "<coprocs><coproc><count>1</count></coproc>"
        "<coproc_ati><count>1</count></coproc_ati></coprocs>"
        "</host_info>");
    HOST_INFO h;
    capture_stderr();
    ASSERT_EQ(h.parse(d.xp), 0);
    std::string err = captured_stderr();
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");  // a generic one needs a type
    ASSERT_EQ(h.coprocs.n_rsc, 2);
    EXPECT_STREQ(h.coprocs.coprocs[1].type, "ATI");
}

TEST(HostInfo, MalformedValuesLeaveMembersAndTruncationIsSyntaxError) {
    // The second "p_ncpus" is no number, so the 4 from the first stays. The model has 300
    // characters for a field of 256, and the missing "/host_info" makes the whole parse fail at
    // the end of the input.
    Doc d("<p_ncpus>4</p_ncpus><p_ncpus>many</p_ncpus><p_model>" + std::string(300, 'm') +
          "</p_model><os_name>Linux</os_name>");
    HOST_INFO h;
    // A preset value tells an untouched field apart from one that was emptied.
    strcpy(h.p_model, "before");
    EXPECT_EQ(h.parse(d.xp), ERR_XML_SYNTAX);
    EXPECT_EQ(h.p_ncpus, 4);
    EXPECT_STREQ(h.p_model, "before");  // longer than the field: not cut, not stored
    EXPECT_STREQ(h.os_name, "Linux");   // read before the input ended

    // Here the input ends two levels down, inside a vendor record, and the error still comes out
    // of the outermost parse.
    Doc in_coprocs("<coprocs><coproc_cuda><count>1</count>");
    HOST_INFO g;
    EXPECT_EQ(g.parse(in_coprocs.xp), ERR_XML_SYNTAX);
}

TEST(HostInfo, ClearKeepsCoprocessors) {
    Doc d(kHost);
    HOST_INFO h;
    ASSERT_EQ(h.parse(d.xp), 0);
    h.clear();
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.p_features, "");
    EXPECT_EQ(h.num_opencl_cpu_platforms, 0);
    // The CPU, NVIDIA and "miner_asic" entries all outlive clear().
    EXPECT_EQ(h.coprocs.n_rsc, 3);
}

}  // namespace
