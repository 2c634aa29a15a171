/*
 * Reads XML text into a tree of XmlNode values and writes such a tree back with two-space
 * indentation. xml_parse skips what precedes the root, then Parser descends recursively, sharing
 * one cursor, and a structural error anywhere makes the whole parse return no value. Entities
 * become characters in decode on the way in, and encode escapes them again on the way out.
 * Attributes and children keep the order in which they were read or added.
 */
#include "xmlnode.h"

#include "util.h"
#include "xml/xml_escape.h"

namespace vbsi {

// The first match wins. The pointer refers into attrs, so it must not be kept across changes to
// the attributes.
const std::string* XmlNode::find_attr(const std::string& key) const {
    for (const auto& a : attrs)
        if (a.first == key) return &a.second;
    return nullptr;
}

std::string XmlNode::attr(const std::string& key, const std::string& def) const {
    const std::string* v = find_attr(key);
    return v ? *v : def;
}

long long XmlNode::attr_int(const std::string& key, long long def) const {
    long long v = 0;
    const std::string* s = find_attr(key);
    // A value that does not parse as an integer gives def, just like a missing one.
    return (s && parse_int(*s, v)) ? v : def;
}

bool XmlNode::attr_bool(const std::string& key, bool def) const {
    const std::string* s = find_attr(key);
    if (!s) return def;
    // def stands in for a missing attribute only; other text, such as yes or TRUE, reads as false.
    return *s == "true" || *s == "1";
}

XmlNode& XmlNode::set(const std::string& key, const std::string& value) {
    for (auto& a : attrs)
        if (a.first == key) {
            // Replacing in place keeps the attribute's position, and so its place in the written
            // output.
            a.second = value;
            return *this;
        }
    attrs.emplace_back(key, value);
    return *this;
}

XmlNode& XmlNode::set(const std::string& key, long long value) {
    return set(key, std::to_string(value));
}

XmlNode& XmlNode::set_bool(const std::string& key, bool value) {
    return set(key, std::string(value ? "true" : "false"));
}

const XmlNode* XmlNode::child(const std::string& n) const {
    for (const auto& c : children)
        if (c.name == n) return &c;
    return nullptr;
}

std::vector<const XmlNode*> XmlNode::all(const std::string& n) const {
    std::vector<const XmlNode*> out;
    for (const auto& c : children)
        if (c.name == n) out.push_back(&c);
    return out;
}

// Appends even when a child of that name exists, and returns the new child rather than this node,
// so chained set calls act on the child.
XmlNode& XmlNode::add(const std::string& n) {
    children.emplace_back();
    children.back().name = n;
    return children.back();
}

namespace {

// Works in a single pass, so decoded text is not decoded again: &amp;lt; becomes &lt; and stays
// that way.
std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (!ent.empty() && ent[0] == '#') {
            // Both forms of character reference are taken: #x41 and #65 each give 65, the letter
            // A.
            long v = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                         ? strtol(ent.c_str() + 2, nullptr, 16)
                         : strtol(ent.c_str() + 1, nullptr, 10);
            if (v > 0 && v < 256) out += static_cast<char>(v);
        } else {
            // An unknown entity is kept as written, with its ampersand and semicolon.
            out += s.substr(i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

// VirtualBox's writer: quotes stay in element text, no apostrophe is
// escaped, and an attribute keeps its line ends and tabs as references.
std::string encode(const std::string& s, bool attribute) {
    // An XML reader turns literal line ends and tabs in an attribute into spaces, and a literal
    // carriage return into a newline, so these must be written as references to survive.
    return xml_escape(s, {.quote = attribute,
                          .apostrophe = false,
                          .carriage_return = true,
                          .newline_and_tab = attribute});
}

// Holds a reference to the text, which must outlive the parser. The cursor i must not pass
// s.size(), because s.compare throws beyond that point.
struct Parser {
    const std::string& s;
    size_t i = 0;

    void skip_ws() {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    // Fails only on an unterminated comment or processing instruction. A DOCTYPE is not skipped,
    // so element then rejects it for want of a name.
    bool skip_misc() {
        for (;;) {
            skip_ws();
            if (s.compare(i, 4, "<!--") == 0) {
                size_t e = s.find("-->", i + 4);
                if (e == std::string::npos) return false;
                i = e + 3;
            } else if (s.compare(i, 2, "<?") == 0) {
                size_t e = s.find("?>", i + 2);
                if (e == std::string::npos) return false;
                i = e + 2;
            } else {
                return true;
            }
        }
    }
    std::string name() {
        size_t b = i;
        while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' ||
                                s[i] == '-' || s[i] == ':' || s[i] == '.'))
            ++i;
        return s.substr(b, i - b);
    }
    bool element(XmlNode& node, int depth) {
        // The depth limit bounds the recursion, so deeply nested input fails instead of exhausting
        // the stack. The root has depth 0.
        if (depth > 200 || i >= s.size() || s[i] != '<') return false;
        ++i;
        node.name = name();
        if (node.name.empty()) return false;
        for (;;) {
            skip_ws();
            if (i >= s.size()) return false;
            if (s.compare(i, 2, "/>") == 0) {
                i += 2;
                return true;
            }
            if (s[i] == '>') {
                ++i;
                break;
            }
            std::string key = name();
            if (key.empty()) return false;
            skip_ws();
            if (i >= s.size() || s[i] != '=') return false;
            ++i;
            skip_ws();
            if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
            // The value runs to the next quote of the same kind, so it may contain the other kind.
            char q = s[i++];
            size_t e = s.find(q, i);
            if (e == std::string::npos) return false;
            node.attrs.emplace_back(key, decode(s.substr(i, e - i)));
            i = e + 1;
        }
        for (;;) {
            size_t lt = s.find('<', i);
            if (lt == std::string::npos) return false;
            // Text gathers across comments and children: a<!-- x -->b gives ab.
            node.text += decode(s.substr(i, lt - i));
            i = lt;
            if (s.compare(i, 4, "<!--") == 0) {
                size_t e = s.find("-->", i + 4);
                if (e == std::string::npos) return false;
                i = e + 3;
                continue;
            }
            if (s.compare(i, 2, "</") == 0) {
                i += 2;
                if (name() != node.name) return false;
                skip_ws();
                if (i >= s.size() || s[i] != '>') return false;
                ++i;
                // Beside children, surrounding whitespace is mostly indentation and is trimmed. A
                // leaf keeps its spaces, since they may be part of the value.
                if (!node.children.empty()) node.text = trim(node.text);
                return true;
            }
            // The child is stored first and filled in place. After a failure it stays half-built,
            // but xml_parse then discards the whole tree.
            node.children.emplace_back();
            if (!element(node.children.back(), depth + 1)) return false;
        }
    }
};

void write_node(const XmlNode& n, int indent, std::string& out) {
    std::string pad(static_cast<size_t>(indent) * 2, ' ');
    out += pad + "<" + n.name;
    for (const auto& a : n.attrs) out += " " + a.first + "=\"" + encode(a.second, true) + "\"";
    if (n.children.empty() && n.text.empty()) {
        out += "/>\n";
        return;
    }
    out += ">";
    if (n.children.empty()) {
        // Leaf text shares the line with its tags, because the parser would read added indentation
        // as part of the value.
        out += encode(n.text, false) + "</" + n.name + ">\n";
        return;
    }
    out += "\n";
    for (const auto& c : n.children) write_node(c, indent + 1, out);
    out += pad + "</" + n.name + ">\n";
}

}  // namespace

std::optional<XmlNode> xml_parse(const std::string& text) {
    Parser p{text};
    if (!p.skip_misc()) return std::nullopt;
    XmlNode root;
    // Parsing stops at the end of the root element; what follows it is not examined.
    if (!p.element(root, 0)) return std::nullopt;
    return root;
}

std::string xml_write(const XmlNode& root) {
    std::string out = "<?xml version=\"1.0\"?>\n";
    write_node(root, 0, out);
    return out;
}

}  // namespace vbsi
