// XML_READER: the tag scan, the typed readers and skip_element.
#include "xml/xml_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"
#include "support/text.h"
#include "support/timeutil.h"

namespace {

inline bool at_end(int c) { return c == -1 || c == 0; }

// Outcomes of scan_value beside the item kinds.
constexpr int VALUE_FAILED = -1;
constexpr int VALUE_EMPTY = -2;      // the end tag came at once
constexpr int VALUE_OTHER_TAG = -3;  // some other tag where the value belongs

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

}  // namespace

XML_READER::XML_READER(IO_SOURCE* s) : item_is_tag(false), source(s) { item[0] = 0; }

int XML_READER::next_tag(char* buf, int size, char* attrs, int attrs_size) {
    if (attrs && attrs_size > 0) attrs[0] = 0;
    if (!buf || size <= 0) return XML_ITEM_OVERFLOW;
    buf[0] = 0;
    for (;;) {
        int c;
        do {
            c = source->getc();
            if (at_end(c)) return XML_ITEM_EOF;
        } while (xml_is_space(c));
        if (c != '<') return scan_text(c, buf, size);
        int r = scan_markup(buf, size, attrs, attrs_size);
        if (r != XML_ITEM_COMMENT) return r;
        // Comments are invisible: scan the next item.
        buf[0] = 0;
        if (attrs && attrs_size > 0) attrs[0] = 0;
    }
}

// A run of text up to the next "<", which stays in the input.
int XML_READER::scan_text(int first, char* buf, int size) {
    if (size < 2) {
        buf[0] = 0;
        return XML_ITEM_OVERFLOW;
    }
    int n = 0;
    buf[n++] = static_cast<char>(first);
    for (;;) {
        int c = source->getc();
        if (at_end(c)) {
            buf[n] = 0;
            return XML_ITEM_EOF;
        }
        if (c == '<') {
            source->unget(c);
            break;
        }
        if (n >= size - 1) {
            buf[n] = 0;
            return XML_ITEM_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = 0;
    trim_spaces(buf);
    return XML_ITEM_TEXT;
}

// Everything after a "<": a tag, a comment or a CDATA section.
int XML_READER::scan_markup(char* buf, int size, char* attrs, int attrs_size) {
    int n = 0;
    int na = 0;
    const int attrs_cap = (attrs && attrs_size > 0) ? attrs_size - 1 : 0;
    bool in_attrs = false;
    auto finish = [&](int code) {
        buf[n] = 0;
        if (attrs && attrs_size > 0) attrs[na] = 0;
        return code;
    };
    for (;;) {
        int c = source->getc();
        if (at_end(c)) return finish(XML_ITEM_EOF);
        if (c == '>') {
            finish(XML_ITEM_TAG);
            trim_spaces(buf);
            return XML_ITEM_TAG;
        }
        bool to_item;
        if (xml_is_space(c)) {
            if (!in_attrs) {
                in_attrs = true;  // ends the name; dropped
                continue;
            }
            to_item = false;
        } else if (c == '/') {
            to_item = true;  // wherever it stands
        } else {
            to_item = !in_attrs;
        }
        if (!to_item) {
            if (na < attrs_cap) attrs[na++] = static_cast<char>(c);
            continue;
        }
        if (n >= size - 1) return finish(XML_ITEM_OVERFLOW);
        buf[n++] = static_cast<char>(c);
        if (n == 3 && memcmp(buf, "!--", 3) == 0) {
            int w0 = 0, w1 = 0, w2 = 0;
            for (;;) {
                int d = source->getc();
                if (at_end(d)) return finish(XML_ITEM_EOF);
                w0 = w1;
                w1 = w2;
                w2 = d;
                if (w0 == '-' && w1 == '-' && w2 == '>') return finish(XML_ITEM_COMMENT);
            }
        }
        if (n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            if (attrs && attrs_size > 0) attrs[na] = 0;
            return scan_cdata(buf, size);
        }
    }
}

// The raw text of a CDATA section, stored over its "![CDATA[" opener. A
// section too long for the buffer is still read to its end, so that the
// input stays in step, and is then reported as oversized.
int XML_READER::scan_cdata(char* buf, int size) {
    const int limit = size - 9 > 0 ? size - 9 : 0;
    int n = 0;
    bool overflow = false;
    int w0 = 0, w1 = 0, w2 = 0;
    for (;;) {
        int c = source->getc();
        if (at_end(c)) {
            buf[n] = 0;
            return XML_ITEM_EOF;
        }
        w0 = w1;
        w1 = w2;
        w2 = c;
        if (n < limit) {
            buf[n++] = static_cast<char>(c);
        } else {
            overflow = true;
        }
        if (w0 == ']' && w1 == ']' && w2 == '>') {
            if (overflow) {
                buf[n] = 0;
                return XML_ITEM_OVERFLOW;
            }
            buf[n - 3] = 0;
            trim_spaces(buf);
            return XML_ITEM_CDATA;
        }
    }
}

bool XML_READER::next_tag() { return next_tag(nullptr, 0); }

bool XML_READER::next_tag(char* attrs, int attrs_size) {
    int r = next_tag(item, sizeof item, attrs, attrs_size);
    if (r == XML_ITEM_EOF || r == XML_ITEM_OVERFLOW) return true;
    item_is_tag = (r == XML_ITEM_TAG);
    item[XML_ITEM_CUT] = 0;
    return false;
}

bool XML_READER::match(const char* name) const { return name && strcmp(item, name) == 0; }

bool XML_READER::expect_start(const char* name) {
    char buf[XML_LOCAL_BUF];
    int r = next_tag(buf, sizeof buf, nullptr, 0);
    if (r == XML_ITEM_EOF || r == XML_ITEM_OVERFLOW) return false;
    item_is_tag = (r == XML_ITEM_TAG);
    if (!item_is_tag) return false;
    if (strstr(buf, "?xml")) {
        r = next_tag(buf, sizeof buf, nullptr, 0);
        if (r == XML_ITEM_EOF || r == XML_ITEM_OVERFLOW) return false;
        item_is_tag = (r == XML_ITEM_TAG);
        if (!item_is_tag) return false;
    }
    return name && strcmp(buf, name) == 0;
}

bool XML_READER::is_self_closing(const char* name) const {
    size_t len = strlen(name);
    return strncmp(item, name, len) == 0 && item[len] == '/' && item[len + 1] == 0;
}

// Scans the item after name's start tag into buf: the value's kind
// (XML_ITEM_TEXT or XML_ITEM_CDATA), VALUE_EMPTY, VALUE_OTHER_TAG or
// VALUE_FAILED.
int XML_READER::scan_value(const char* name, char* buf, int size) {
    int r = next_tag(buf, size, nullptr, 0);
    if (r == XML_ITEM_EOF || r == XML_ITEM_OVERFLOW) return VALUE_FAILED;
    if (r == XML_ITEM_TAG) return is_end_tag_of(buf, name) ? VALUE_EMPTY : VALUE_OTHER_TAG;
    return r;
}

bool XML_READER::read_end_tag(const char* name) {
    char buf[XML_LOCAL_BUF];
    return next_tag(buf, sizeof buf, nullptr, 0) == XML_ITEM_TAG && is_end_tag_of(buf, name);
}

bool XML_READER::read_int(const char* name, int& v) {
    if (!match(name)) return false;
    char buf[XML_LOCAL_BUF];
    int r = scan_value(name, buf, sizeof buf);
    if (r == VALUE_EMPTY) {
        v = 0;
        return true;
    }
    if (r < 0) return false;
    errno = 0;
    char* end = nullptr;
    long n = strtol(buf, &end, 0);
    if (errno != 0 || *end != 0) return false;
    if (!read_end_tag(name)) return false;
    v = static_cast<int>(n);  // plain truncation, as stored files expect
    return true;
}

bool XML_READER::read_double(const char* name, double& v) {
    if (!match(name)) return false;
    char buf[XML_LOCAL_BUF];
    int r = scan_value(name, buf, sizeof buf);
    if (r == VALUE_EMPTY) {
        v = 0;
        return true;
    }
    if (r < 0) return false;
    errno = 0;
    char* end = nullptr;
    double x = strtod(buf, &end);
    if (errno != 0 || *end != 0) return false;
    if (!read_end_tag(name)) return false;
    v = x;
    return true;
}

bool XML_READER::read_bool(const char* name, bool& v) {
    if (!name) return false;
    if (is_self_closing(name)) {
        v = true;
        return true;
    }
    if (!match(name)) return false;
    char buf[XML_LOCAL_BUF];
    int r = scan_value(name, buf, sizeof buf);
    if (r < 0) return false;  // an empty element is no flag value either
    char* end = nullptr;
    long n = strtol(buf, &end, 0);
    if (*end != 0) return false;
    if (!read_end_tag(name)) return false;
    v = (n != 0);
    return true;
}

bool XML_READER::read_text(const char* name, char* dst, int dst_size) {
    if (!name || !dst || dst_size <= 0) return false;
    if (is_self_closing(name)) {
        dst[0] = 0;
        return true;
    }
    if (!match(name)) return false;
    // Scan into scratch space of dst's size, so that a malformed element
    // leaves dst as it was.
    char local[XML_ITEM_CAPACITY];
    std::unique_ptr<char[]> heap;
    char* buf = local;
    if (dst_size > static_cast<int>(sizeof local)) {
        heap.reset(new char[dst_size]);
        buf = heap.get();
    }
    int r = scan_value(name, buf, dst_size);
    if (r == VALUE_EMPTY) {
        dst[0] = 0;
        return true;
    }
    if (r < 0) return false;
    if (!read_end_tag(name)) return false;
    if (r != XML_ITEM_CDATA) unescape_xml(buf);
    memcpy(dst, buf, strlen(buf) + 1);
    return true;
}

bool XML_READER::read_string(const char* name, std::string& v) {
    if (!name) return false;
    if (is_self_closing(name)) {
        v.clear();
        return true;
    }
    if (!match(name)) return false;
    std::unique_ptr<char[]> buf(new char[XML_STRING_BUF]);
    int r = scan_value(name, buf.get(), XML_STRING_BUF);
    if (r == VALUE_EMPTY) {
        v.clear();
        return true;
    }
    if (r < 0) return false;
    if (!read_end_tag(name)) return false;
    if (r != XML_ITEM_CDATA) unescape_xml(buf.get());
    v = buf.get();
    return true;
}

void XML_READER::skip_element(const char* tag, bool verbose, const char* where) {
    if (!tag) return;
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_text(wall_time()), tag, where ? where : "");
    }
    if (strchr(tag, '/')) return;
    // Names of the elements still open, innermost last: the first
    // SKIP_NAMED_DEPTH of them; deeper ones are only counted, and any end tag
    // closes one of those. Kept on the heap rather than by recursion and
    // bounded, so no nesting exhausts the stack or grows memory.
    constexpr size_t SKIP_NAMED_DEPTH = 256;
    std::vector<std::string> open;
    size_t unnamed = 0;
    open.emplace_back(tag);
    char buf[XML_LOCAL_BUF];
    for (;;) {
        int c = source->getc();
        if (at_end(c)) return;
        if (c != '<') continue;
        int r = scan_markup(buf, sizeof buf, nullptr, 0);
        if (r == XML_ITEM_EOF) return;
        if (r != XML_ITEM_TAG) continue;  // comment, CDATA, or a tag too long
        bool end_tag = buf[0] == '/';
        if (unnamed > 0) {
            if (end_tag) {
                --unnamed;
            } else if (!strchr(buf, '/')) {
                ++unnamed;
            }
            continue;
        }
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
            if (open.empty()) return;
            continue;
        }
        if (strchr(buf, '/')) continue;  // other end tags and self-closing tags
        if (open.size() < SKIP_NAMED_DEPTH) {
            open.emplace_back(buf);
        } else {
            ++unnamed;
        }
    }
}

int parse_xml_file(const char* path, const std::function<int(XML_READER&)>& parse) {
    OWNED_FILE f(fopen_regular(path));
    if (!f) return ERR_FOPEN;
    IO_SOURCE src;
    src.set_file(f.get());
    XML_READER xp(&src);
    return parse(xp);
}
