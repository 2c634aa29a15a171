/*
 * Checks the defaults of PROXY_INFO and what parse makes of complete, sparse, repeated and
 * truncated input. Each parse reads from a Doc holding the content after the "proxy_info" start
 * tag. The cases also pin down the two port defaults, 80 after clear() and 0 after parse, and the
 * rule that a server name makes the record configured.
 */
#include "xml/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.h"

namespace {

// The source points into text and the reader at src, so a Doc has to stay in place while it is
// parsed.
struct Doc {
    std::string text;
    IO_SOURCE src;
    XML_READER xp{&src};
    explicit Doc(std::string t) : text(std::move(t)) { src.set_text(text.c_str()); }
};

TEST(ProxyInfo, ClearGivesPort80) {
    PROXY_INFO p;
    EXPECT_FALSE(p.configured);
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_STREQ(p.no_proxy, "");
}

// Covers both flag forms, self-closing and with a value, an escaped ampersand in a password, and
// an unknown last element that must not disturb the rest.
TEST(ProxyInfo, ParsesFullElement) {
    Doc d(R"(
        <use_http_proxy/>
        <use_http_auth>1</use_http_auth>
        <http_server_name>proxy.corp.example</http_server_name>
        <http_server_port>3128</http_server_port>
        <http_user_name>alice</http_user_name>
        <http_user_passwd>p&amp;ss w0rd</http_user_passwd>
        <use_socks_proxy>0</use_socks_proxy>
        <socks_server_name>socks.corp.example</socks_server_name>
        <socks_server_port>1080</socks_server_port>
        <socks5_user_name>bob</socks5_user_name>
        <socks5_user_passwd>secret</socks5_user_passwd>
        <no_proxy>localhost,.corp.example</no_proxy>
        <autodetect_protocol>1</autodetect_protocol>
    </proxy_info>)");
    PROXY_INFO p;
    ASSERT_EQ(p.parse(d.xp), 0);
    EXPECT_TRUE(p.configured);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ(p.http_server_name, "proxy.corp.example");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.http_user_name, "alice");
    EXPECT_STREQ(p.http_user_passwd, "p&ss w0rd");
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ(p.socks_server_name, "socks.corp.example");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.socks5_user_name, "bob");
    EXPECT_STREQ(p.socks5_user_passwd, "secret");
    EXPECT_STREQ(p.no_proxy, "localhost,.corp.example");
}

TEST(ProxyInfo, EdgeCases) {
    Doc only_flag("<use_http_proxy/></proxy_info>");
    PROXY_INFO a;
    ASSERT_EQ(a.parse(only_flag.xp), 0);
    EXPECT_TRUE(a.use_http_proxy);
    EXPECT_FALSE(a.configured);
    EXPECT_EQ(a.http_server_port, 0);  // parse zeroes the ports
    EXPECT_EQ(a.socks_server_port, 0);

    // A SOCKS name alone is enough for configured. The port "eighty" is not a number, so it keeps
    // the 0 set at the start of parse.
    Doc name_only(
        "<socks_server_name>s</socks_server_name><http_server_port>eighty</http_server_port></"
        "proxy_info>");
    PROXY_INFO b;
    ASSERT_EQ(b.parse(name_only.xp), 0);
    EXPECT_TRUE(b.configured);
    EXPECT_EQ(b.http_server_port, 0);

    // A second parse starts from zero, not from the previous values.
    Doc again("</proxy_info>");
    ASSERT_EQ(b.parse(again.xp), 0);
    EXPECT_FALSE(b.configured);
    EXPECT_STREQ(b.socks_server_name, "");

    // No end tag, so parse reports an error although the name itself was readable.
    Doc open("<http_server_name>h</http_server_name>");
    PROXY_INFO c;
    EXPECT_EQ(c.parse(open.xp), ERR_XML_SYNTAX);
}

}  // namespace
