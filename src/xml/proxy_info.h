// HTTP and SOCKS proxy settings from the "proxy_info" element of the init
// data. Passwords stay in memory only.
#pragma once

#include "xml/xml_reader.h"

struct PROXY_INFO {
    bool configured;
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];

    PROXY_INFO() { clear(); }
    void clear();
    // Reads the content up to "/proxy_info" (start tag already consumed);
    // 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp);
};
