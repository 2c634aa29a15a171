// PROXY_INFO::parse.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/proxy_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    IO_SOURCE src;
    src.set_text(doc.c_str());
    XML_READER xp(&src);
    PROXY_INFO p;
    int r = p.parse(xp);
    // Both text checks run whatever r is; a failed parse must leave terminated arrays too.
    if (strnlen(p.http_user_passwd, sizeof p.http_user_passwd) >= sizeof p.http_user_passwd)
        __builtin_trap();
    if (strnlen(p.no_proxy, sizeof p.no_proxy) >= sizeof p.no_proxy) __builtin_trap();
    // After a successful parse, configured has to be true exactly when at least one of the two
    // server names is non-empty.
    if (r == 0 && p.configured != (p.http_server_name[0] || p.socks_server_name[0]))
        __builtin_trap();
    return 0;
}
