// Text made safe to place in an XML document. Header only, so the stand-ins,
// which build without the product's libraries, write XML the same way.
#pragma once

#include <string>
#include <string_view>

// Which characters become references besides "&", "<" and ">", which always do.
// The default is all five entities; VirtualBox's settings writer uses the others.
struct XML_ESCAPES {
    bool quote = true;             // '"' as "&quot;"
    bool apostrophe = true;        // "'" as "&apos;"
    bool carriage_return = false;  // as "&#13;"
    bool newline_and_tab = false;  // as "&#10;" and "&#9;"
};

inline std::string xml_escape(std::string_view text, const XML_ESCAPES& escapes = {}) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += escapes.quote ? "&quot;" : "\"";
                break;
            case '\'':
                out += escapes.apostrophe ? "&apos;" : "'";
                break;
            case '\r':
                out += escapes.carriage_return ? "&#13;" : "\r";
                break;
            case '\n':
                out += escapes.newline_and_tab ? "&#10;" : "\n";
                break;
            case '\t':
                out += escapes.newline_and_tab ? "&#9;" : "\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}
