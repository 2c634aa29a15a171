// PROXY_INFO: proxy settings passed in the init data.
#include "xml/proxy_info.h"

#include "support/errors.h"

// The port defaults of 80 are seen only in a record that has not been parsed, since parse replaces
// them with 0.
void PROXY_INFO::clear() {
    configured = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 80;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 80;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
}

int PROXY_INFO::parse(XML_READER& xp) {
    clear();
    // Overrides the 80 set by clear(), so a port that is missing or malformed in the input ends up
    // as 0.
    http_server_port = 0;
    socks_server_port = 0;
    while (!xp.next_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match("/proxy_info")) {
            // Decided by the server names alone, once the end tag is reached. The use_ flags have
            // no part in it, and truncated input leaves configured false even if a name was read.
            configured = http_server_name[0] != 0 || socks_server_name[0] != 0;
            return 0;
        }
        // Readers that return false leave their member unchanged; a tag none of them accepts is
        // passed over.
        if (xp.read_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.read_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.read_bool("use_http_auth", use_http_auth)) continue;
        if (xp.read_text("socks_server_name", socks_server_name, sizeof socks_server_name))
            continue;
        if (xp.read_int("socks_server_port", socks_server_port)) continue;
        if (xp.read_text("http_server_name", http_server_name, sizeof http_server_name)) continue;
        if (xp.read_int("http_server_port", http_server_port)) continue;
        if (xp.read_text("socks5_user_name", socks5_user_name, sizeof socks5_user_name)) continue;
        if (xp.read_text("socks5_user_passwd", socks5_user_passwd, sizeof socks5_user_passwd))
            continue;
        if (xp.read_text("http_user_name", http_user_name, sizeof http_user_name)) continue;
        if (xp.read_text("http_user_passwd", http_user_passwd, sizeof http_user_passwd)) continue;
        if (xp.read_text("no_proxy", no_proxy, sizeof no_proxy)) continue;
    }
    return ERR_XML_SYNTAX;
}
