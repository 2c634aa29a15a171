/*
 * Checks the helpers that handle XML as plain text: decoding and writing entities, picking the
 * value of one element or attribute out of a string, and gathering an element's lines from a FILE.
 * Most tests walk a table or reuse one small buffer, so that cuts and leftovers from the call
 * before show up. The strings that collect_element() and append_text() hand back belong to the
 * caller, who frees them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "xml/xml_escape.h"
#include "xml/xml_reader.h"

namespace {

// Decoding happens in place and shortens the text, but buf keeps its old size. Building the result
// from c_str() drops what is left behind the new terminator.
std::string unescaped(const char* in) {
    std::string buf(in);
    unescape_xml(buf.data());
    return std::string(buf.c_str());  // up to the first NUL
}

// Decoded output is not scanned again, and entities that are unknown or unfinished stay as they
// are.
TEST(UnescapeXml, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},  // one level per pass
        {"&#65;&#66;c", "ABc"},
        {"&#65 abc; d", "A d"},  // resumes after the next semicolon
        {"x&#65", "xA"},         // no semicolon anywhere: after the digits
        {"a & b &unknown; &am", "a & b &unknown; &am"},
        {"&#x41;rest", ""},  // not decoded: a zero byte ends the text
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(unescaped(c.in), c.out) << c.in;
}

// The client's five entities, and VirtualBox's forms for element text and
// for attributes.
TEST(XmlEscape, EachFormEscapesItsOwnSet) {
    const std::string all = "a&b<c>d\"e'f\rg\nh\ti";
    // Members not named here keep their defaults: vbox_attribute says nothing about quotes and
    // still gets them escaped, while a default call leaves \r, \n and \t alone.
    const XML_ESCAPES vbox_text{.quote = false, .apostrophe = false, .carriage_return = true};
    const XML_ESCAPES vbox_attribute{
        .apostrophe = false, .carriage_return = true, .newline_and_tab = true};
    EXPECT_EQ(xml_escape(all), "a&amp;b&lt;c&gt;d&quot;e&apos;f\rg\nh\ti");
    EXPECT_EQ(xml_escape(all, vbox_text), "a&amp;b&lt;c&gt;d\"e'f&#13;g\nh\ti");
    EXPECT_EQ(xml_escape(all, vbox_attribute), "a&amp;b&lt;c&gt;d&quot;e'f&#13;g&#10;h&#9;i");
    EXPECT_EQ(xml_escape(""), "");
    // Read back by one unescaping pass.
    std::string round = xml_escape("x & 'y' <z>");
    unescape_xml(round.data());
    EXPECT_STREQ(round.c_str(), "x & 'y' <z>");
}

TEST(FindTagText, Cases) {
    char buf[16];
    // The value is trimmed at both ends and its entities are decoded, so "/p/x&amp;y" arrives as
    // "/p/x&y".
    EXPECT_TRUE(
        find_tag_text("<soft_link>  /p/x&amp;y  </soft_link>", "<soft_link>", buf, sizeof buf));
    EXPECT_STREQ(buf, "/p/x&y");
    EXPECT_FALSE(find_tag_text("<other>v</other>", "<soft_link>", buf, sizeof buf));
    EXPECT_FALSE(find_tag_text("<soft_link>no end", "<soft_link>", buf, sizeof buf));
    EXPECT_FALSE(find_tag_text("<soft_link", "<soft_link", buf, sizeof buf));

    char small[4];
    // A value that is too long is cut to 3 characters and still reported as found, unlike
    // read_text() of the reader, which refuses it.
    EXPECT_TRUE(find_tag_text("<a>abcdef</a>", "<a>", small, sizeof small));
    EXPECT_STREQ(small, "abc");

    std::string s = "keep";
    EXPECT_TRUE(find_tag_string("x <v> text </v>", "<v>", s));
    EXPECT_EQ(s, "text");
    s = "keep";
    EXPECT_FALSE(find_tag_string("x", "<v>", s));
    EXPECT_EQ(s, "keep");
}

// The name must match whole: "f" does not find "<ff>". A number too large for 64 bits is refused,
// and v stays false.
TEST(FindTagBool, Cases) {
    struct Case {
        const char* doc;
        bool result;
        bool value;
    } cases[] = {
        {"<r><f/></r>", true, true},
        {"<r><f /></r>", true, true},
        {"<r><f>0</f></r>", true, false},
        {"<r><f>2</f></r>", true, true},
        {"<r><f>0x1</f></r>", true, true},
        {"<r><g/></r>", false, false},
        {"<r><ff>1</ff></r>", false, false},  // the name occurs, but no element of it
        {"<r><f>99999999999999999999</f></r>", false, false},
    };
    for (const Case& c : cases) {
        bool v = false;
        EXPECT_EQ(find_tag_bool(c.doc, "f", v), c.result) << c.doc;
        EXPECT_EQ(v, c.value) << c.doc;
    }
}

TEST(FindQuotedValue, Cases) {
    // Seven characters and the terminator fit, which is where "a-long-venue" is cut to "a-long-".
    char buf[8];
    find_quoted_value("name=\"home\" x=\"y\"", "name", buf, sizeof buf);
    EXPECT_STREQ(buf, "home");
    find_quoted_value("x=\"y\" name=\"work\"", "name", buf, sizeof buf);
    EXPECT_STREQ(buf, "work");
    find_quoted_value("name=\"open", "name", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    // Old content makes the next check meaningful: a missing attribute must empty the buffer, not
    // leave it as it was.
    strcpy(buf, "old");
    find_quoted_value("x=\"y\"", "name", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    find_quoted_value("name=\"a-long-venue\"", "name", buf, sizeof buf);
    EXPECT_STREQ(buf, "a-long-");
}

// Gives null when no temporary file can be made, which the tests check before use. The rewind is
// needed between writing and reading; the caller closes the file.
FILE* file_with(const char* text) {
    FILE* f = tmpfile();
    if (f) {
        fputs(text, f);
        rewind(f);
    }
    return f;
}

TEST(CollectElement, CopiesLinesUpToTheEndTag) {
    FILE* f = file_with("  <a>x</a>\n<b/>\n  </project_preferences> dropped\nafter\n");
    ASSERT_NE(f, nullptr);
    char* out = nullptr;
    // The start tag is not in the file; it is added to the result. The end tag is written afresh
    // too, without its indent and without the text behind it.
    ASSERT_EQ(collect_element(f, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n  <a>x</a>\n<b/>\n</project_preferences>\n");
    free(out);
    // The rest of the end tag's line was consumed, so reading goes on at the following line.
    char rest[32];
    ASSERT_NE(fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "after\n");
    fclose(f);
}

TEST(CollectElement, LongLinesAreKeptWhole) {
    const std::string line(1000, 'z');
    FILE* f = file_with((line + "\n</p>\n").c_str());
    ASSERT_NE(f, nullptr);
    char* out = nullptr;
    ASSERT_EQ(collect_element(f, "p", &out), 0);
    EXPECT_EQ(std::string(out), "<p>\n" + line + "\n</p>\n");
    free(out);
    fclose(f);
}

TEST(CollectElement, EndOfFileFirstIsSyntaxError) {
    FILE* f = file_with("<a/>\n");
    ASSERT_NE(f, nullptr);
    // A marker address that is compared and never followed, to show that failure does not write to
    // out.
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(collect_element(f, "p", &out), ERR_XML_SYNTAX);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));  // untouched
    fclose(f);
}

TEST(AppendText, GrowsFromNothing) {
    // A null pointer counts as an empty string. Appending "" is a success and adds nothing.
    char* s = nullptr;
    ASSERT_EQ(append_text(&s, "ab"), 0);
    ASSERT_EQ(append_text(&s, ""), 0);
    ASSERT_EQ(append_text(&s, "cd"), 0);
    EXPECT_STREQ(s, "abcd");
    free(s);
}

}  // namespace
