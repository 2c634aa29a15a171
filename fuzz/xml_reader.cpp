// The tag scan, every typed reader, skip_element and the string helpers, over
// in-memory text and over a FILE.
#include "xml/xml_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/text.h"

namespace {

// The scan is bounded by size, so a missing terminator traps here and is not read past.
void check_terminated(const char* s, size_t size) {
    if (strnlen(s, size) >= size) __builtin_trap();
}

// Walks the document tag by tag and hands each tag to one of seven readers in rotation. The
// selector sets where the rotation starts, so the same document can meet different readers.
void drive(XML_READER& xp, unsigned selector) {
    xp.expect_start("root");
    char attrs[32];
    unsigned step = selector;
    // The cap ends the run even if next_tag were to go on reporting tags without reaching an end.
    for (int n = 0; n < 100000; ++n) {
        if (xp.next_tag(attrs, sizeof attrs)) break;
        check_terminated(xp.item, XML_ITEM_CUT + 1);
        check_terminated(attrs, sizeof attrs);
        if (!xp.item_is_tag) continue;
        // Offer the tag to a reader under its own name, so every reader runs
        // on every element; a self-closing tag is offered without its slash.
        char name[XML_ITEM_CAPACITY];
        // A copy is needed because the readers advance xp, which may overwrite xp.item while the
        // name is still in use.
        strlcpy(name, xp.item, sizeof name);
        size_t len = strlen(name);
        if (len && name[len - 1] == '/') name[len - 1] = 0;
        int i;
        double d;
        bool b;
        char small[8];
        char text[300];
        std::string s;
        // With selector 5 the first tag goes to read_string, the second to skip_element and the
        // third to read_int.
        switch (step++ % 7) {
            case 0:
                xp.read_int(name, i);
                break;
            case 1:
                xp.read_double(name, d);
                break;
            case 2:
                xp.read_bool(name, b);
                break;
            case 3:
                // Eight bytes force long element text to hit the size limit; the 300-byte case
                // below leaves room for ordinary text.
                if (xp.read_text(name, small, sizeof small)) check_terminated(small, sizeof small);
                break;
            case 4:
                if (xp.read_text(name, text, sizeof text)) check_terminated(text, sizeof text);
                break;
            case 5:
                xp.read_string(name, s);
                break;
            default:
                xp.skip_element(xp.item, false, "fuzz");
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string doc(reinterpret_cast<const char*>(data), size);
    unsigned selector = size ? data[0] : 0;

    {
        IO_SOURCE src;
        src.set_text(doc.c_str());
        XML_READER xp(&src);
        drive(xp, selector);
    }
    // An empty document is opened with length 1, which covers the string's own terminator, because
    // fmemopen may refuse a zero size.
    if (FILE* f = fmemopen(const_cast<char*>(doc.data()), doc.size() ? doc.size() : 1, "r")) {
        IO_SOURCE src;
        src.set_file(f);
        XML_READER xp(&src);
        // The shift by 3 gives the first tag another reader than in the text pass: a first byte of
        // 0 means read_int there and the small read_text here.
        drive(xp, selector + 3);
        fclose(f);
    }
    if (FILE* f = fmemopen(const_cast<char*>(doc.data()), doc.size() ? doc.size() : 1, "r")) {
        char* out = nullptr;
        if (collect_element(f, "project_preferences", &out) == 0) free(out);
        fclose(f);
    }

    const char* c = doc.c_str();
    char buf[16];
    if (find_tag_text(c, "<soft_link>", buf, sizeof buf)) check_terminated(buf, sizeof buf);
    std::string s;
    find_tag_string(c, "<a>", s);
    bool b;
    find_tag_bool(c, "flag", b);
    find_quoted_value(c, "name", buf, sizeof buf);
    // Checked without looking at the result, so buf must be terminated even when no value is
    // found.
    check_terminated(buf, sizeof buf);

    std::string copy = doc;
    // Unescaping works in place, so it gets a copy; doc must stay unchanged for the length
    // comparison and the line reads below.
    unescape_xml(copy.data());
    if (strlen(copy.c_str()) > strlen(doc.c_str())) __builtin_trap();

    IO_SOURCE line_src;
    line_src.set_text(c);
    char line[20];
    while (line_src.read_line(line, sizeof line)) check_terminated(line, sizeof line);
    return 0;
}
