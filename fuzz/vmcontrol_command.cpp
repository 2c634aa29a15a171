// The command builder: values stay single arguments, the text is the
// concatenation of what was added.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vmcontrol/vbox_base.h"

// Input: pieces separated by 0x00; the first byte of each piece picks how it
// is added (literal words, Q(x), quoted end, plain value).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    VBOX_COMMAND c;
    std::string text;
    size_t values = 0;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        char kind = piece[0];
        piece.remove_prefix(1);
        size_t before = c.args().size();
        switch (kind % 4) {
            case 0:
                c.add(piece);
                text += piece;
                break;
            case 1:
                c.quoted(piece);
                text += "\"" + std::string(piece) + "\" ";
                break;
            case 2:
                c.quoted_end(piece);
                text += "\"" + std::string(piece) + "\"";
                break;
            default:
                c.value(piece);
                text += std::string(piece) + " ";
                break;
        }
        if (kind % 4 != 0) {
            ++values;
            if (c.args().size() != before + 1 || c.args().back() != piece) abort();
        } else {
            for (size_t i = before; i < c.args().size(); ++i) {
                if (c.args()[i].empty() || c.args()[i].find(' ') != std::string::npos) abort();
            }
        }
    }
    if (c.text() != text) abort();
    if (c.args().size() < values) abort();
    c.add_program_prefix();
    if (c.text() != "VBoxManage -q " + text) abort();
    if (c.args().size() < 2 || c.args()[0] != "VBoxManage" || c.args()[1] != "-q") abort();
    return 0;
}
