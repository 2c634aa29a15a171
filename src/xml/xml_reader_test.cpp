/*
 * Feeds short documents to a pull scanner and checks the items it yields, the typed values read
 * from them, how elements are skipped and how the byte source below it behaves. Most tests build a
 * Doc and call next_tag(), where false means an item was read and true means the input ended or
 * failed. The typed readers and skip_element() work from a start tag that was already scanned, so
 * an opening next_tag() comes before them. The IoSource tests at the end drive the source directly
 * over memory, files and a fixed buffer.
 */
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support/stderr_capture_test_util.h"

namespace {

// A reader over in-memory text that the fixture keeps alive.
struct Doc {
    // Members are built in this order: xp takes the address of src, and src is handed a pointer
    // into text. A Doc therefore stays where it was made; a copy would hold a reader built on the
    // other object's src.
    std::string text;
    IO_SOURCE src;
    XML_READER xp{&src};
    explicit Doc(std::string t) : text(std::move(t)) { src.set_text(text.c_str()); }
};

// Every item of a document as "T:tag" or "X:text", then "END" when the
// reader reports end of input or failure.
std::vector<std::string> items_of(const std::string& text) {
    Doc d(text);
    std::vector<std::string> out;
    // The end of input and a failure both come back as true, so "END" stands for either and a row
    // cannot tell them apart.
    while (!d.xp.next_tag())
        out.push_back((d.xp.item_is_tag ? "T:" : "X:") + std::string(d.xp.item));
    out.push_back("END");
    return out;
}

using Items = std::vector<std::string>;

// Attributes, comments and outer whitespace leave no trace in the items, while the slash of a
// self-closing tag stays at the end of its name: "<a/><a />" gives "T:a/" twice. In the row that
// opens with "<  a", the space straight after '<' ends the name at once, so the tag comes out
// empty and "a" is taken for an attribute. CDATA is trimmed like text, but its entities stay as
// written.
TEST(XmlReaderScan, ItemSequences) {
    struct Case {
        const char* doc;
        Items expect;
    } cases[] = {
        {"<a>1</a>", {"T:a", "X:1", "T:/a", "END"}},
        {"<a/><a />", {"T:a/", "T:a/", "END"}},
        {"<?xml version=\"1.0\"?>\n<r>", {"T:?xml", "T:r", "END"}},
        {"<!-- note --><a>", {"T:a", "END"}},
        {"<!-- a > b -- c ->--><a>", {"T:a", "END"}},
        {"<a><!--x--><!--y-->t</a>", {"T:a", "X:t", "T:/a", "END"}},
        {"<a><![CDATA[ x &amp; <y> ]]></a>", {"T:a", "X:x &amp; <y>", "T:/a", "END"}},
        {"<a><![CDATA[]]></a>", {"T:a", "X:", "T:/a", "END"}},
        {"  two  words \n<a>", {"X:two  words", "T:a", "END"}},
        {"<  a  b=\"c\"  >", {"T:", "END"}},
        // A slash always goes to the name, even inside an attribute value.
        {"<a href=\"x/y\">", {"T:a/", "END"}},
        {"\t<a\tb='1'\t>", {"T:a", "END"}},
        // Bytes above 127 are never whitespace.
        {"<a>\xa0x\xa0</a>", {"T:a", "X:\xa0x\xa0", "T:/a", "END"}},
        // Text that runs into the end of input is a failure, as is an open tag.
        {"<a>tail", {"T:a", "END"}},
        {"<a", {"END"}},
        {"<!-- never closed", {"END"}},
        {"<a><![CDATA[open", {"T:a", "END"}},
        {"", {"END"}},
    };
    // EXPECT keeps going after a mismatch, so one run reports every bad row, each with its
    // document.
    for (const Case& c : cases) EXPECT_EQ(items_of(c.doc), c.expect) << c.doc;
}

TEST(XmlReaderScan, WhitespaceIsAsciiIsspaceOnly) {
    for (int c = 0; c < 256; ++c) {
        // The upper bound keeps the expectation independent of the locale, as isspace() may accept
        // bytes such as 0xa0 in some of them. In the C locale this leaves 9 to 13 and 32.
        bool expect = c >= 1 && c <= 127 && isspace(c);
        EXPECT_EQ(xml_is_space(c), expect) << c;
    }
}

TEST(XmlReaderScan, NulByteInFileEndsInput) {
    static const char data[] = "<a>\0<b>";
    // The array has 8 bytes: "<a>", the zero byte, "<b>" and the literal's own terminator. Passing
    // 7 drops just that last one, so the zero at offset 3 is real file content.
    FILE* f = fmemopen(const_cast<char*>(data), sizeof data - 1, "r");
    ASSERT_NE(f, nullptr);
    IO_SOURCE src;
    src.set_file(f);
    XML_READER xp(&src);
    ASSERT_FALSE(xp.next_tag());
    EXPECT_STREQ(xp.item, "a");
    // "<b>" still follows in the file, yet the zero byte counts as the end.
    EXPECT_TRUE(xp.next_tag());
    fclose(f);
}

TEST(XmlReaderScan, AttributesAreCollectedWhenAsked) {
    Doc d("<venue name=\"home\">");
    char attrs[256];
    ASSERT_FALSE(d.xp.next_tag(attrs, sizeof attrs));
    EXPECT_STREQ(d.xp.item, "venue");
    EXPECT_STREQ(attrs, "name=\"home\"");
    char name[64];
    // The collected attributes keep their quotes, which is the form find_quoted_value() searches.
    find_quoted_value(attrs, "name", name, sizeof name);
    EXPECT_STREQ(name, "home");

    // A short attribute buffer cuts silently; the tag itself is unaffected.
    Doc e("<venue name=\"home\"><x>");
    // Five characters and the terminator fit, so name="home" is cut to name= with no sign of it in
    // the return value.
    char small[6];
    ASSERT_FALSE(e.xp.next_tag(small, sizeof small));
    EXPECT_STREQ(e.xp.item, "venue");
    EXPECT_STREQ(small, "name=");
    // "<x>" has no attributes, so the buffer has to be emptied; otherwise the "name=" of the
    // previous tag would pass for an attribute of this one.
    ASSERT_FALSE(e.xp.next_tag(small, sizeof small));
    EXPECT_STREQ(e.xp.item, "x");
    EXPECT_STREQ(small, "");
}

// Two limits are at work. An item longer than XML_ITEM_CUT but below XML_ITEM_CAPACITY is read
// whole and handed out shortened; one of XML_ITEM_CAPACITY characters or more fails the read.
TEST(XmlReaderScan, CapacityAndCut) {
    const std::string long_name(300, 'n');
    Doc tag("<" + long_name + ">");
    ASSERT_FALSE(tag.xp.next_tag());
    EXPECT_EQ(std::string(tag.xp.item), std::string(XML_ITEM_CUT, 'n'));

    // The longest text that is still accepted, one character below the capacity.
    Doc fits(std::string(XML_ITEM_CAPACITY - 1, 't') + "<a>");
    ASSERT_FALSE(fits.xp.next_tag());
    EXPECT_EQ(strlen(fits.xp.item), static_cast<size_t>(XML_ITEM_CUT));
    // The cut concerns the stored item alone: the input has moved to the end of the text, so the
    // next tag is found intact.
    ASSERT_FALSE(fits.xp.next_tag());
    EXPECT_STREQ(fits.xp.item, "a");

    EXPECT_EQ(items_of(std::string(XML_ITEM_CAPACITY, 't') + "<a>"), Items{"END"});
    EXPECT_EQ(items_of(std::string(5000, 't') + "<a>"), Items{"END"});
    EXPECT_EQ(items_of("<" + std::string(XML_ITEM_CAPACITY, 'n') + ">"), Items{"END"});

    // After a failure the item is still a terminated string.
    Doc over(std::string(5000, 'u'));
    EXPECT_TRUE(over.xp.next_tag());
    // A length below the array size shows that the terminator lies inside the array.
    EXPECT_LT(strlen(over.xp.item), sizeof over.xp.item);
}

TEST(XmlReaderScan, FreshReaderHasEmptyItem) {
    IO_SOURCE src;
    XML_READER xp(&src);
    // The item can be read before the first scan: it is an empty string and not a tag.
    EXPECT_STREQ(xp.item, "");
    EXPECT_FALSE(xp.item_is_tag);
    EXPECT_TRUE(xp.next_tag());  // no input at all reads as its end
}

TEST(XmlReaderScan, CallerBufferScanReportsKinds) {
    Doc d("<!--c--><a x='1'>text<![CDATA[raw]]>");
    char buf[16], attrs[16];
    // This overload fills the caller's buffer and returns the kind of item, where the others
    // return false for success. The leading comment is passed over without a result of its own.
    EXPECT_EQ(d.xp.next_tag(buf, sizeof buf, attrs, sizeof attrs), XML_ITEM_TAG);
    EXPECT_STREQ(buf, "a");
    EXPECT_STREQ(attrs, "x='1'");
    // A null attribute buffer of size 0 means that attributes are not wanted.
    EXPECT_EQ(d.xp.next_tag(buf, sizeof buf, nullptr, 0), XML_ITEM_TEXT);
    EXPECT_STREQ(buf, "text");
    // Plain text and CDATA are told apart here, which item_is_tag cannot do; a caller needs that
    // to know whether entities are still to be decoded.
    EXPECT_EQ(d.xp.next_tag(buf, sizeof buf, nullptr, 0), XML_ITEM_CDATA);
    EXPECT_STREQ(buf, "raw");
    EXPECT_EQ(d.xp.next_tag(buf, sizeof buf, nullptr, 0), XML_ITEM_EOF);

    Doc small("<abcdef>");
    char four[4];
    // Three characters and the terminator fit in four bytes. The name is reported as oversized,
    // but its beginning is still left in the buffer as a proper string.
    EXPECT_EQ(small.xp.next_tag(four, sizeof four, nullptr, 0), XML_ITEM_OVERFLOW);
    EXPECT_STREQ(four, "abc");
    // A CDATA section too long for the buffer is read to its end and then
    // reported as oversized, so the input stays in step.
    Doc cdata("<![CDATA[" + std::string(100, 'c') + "]]><next>");
    EXPECT_EQ(cdata.xp.next_tag(buf, sizeof buf, nullptr, 0), XML_ITEM_OVERFLOW);
    EXPECT_EQ(cdata.xp.next_tag(buf, sizeof buf, nullptr, 0), XML_ITEM_TAG);
    EXPECT_STREQ(buf, "next");
}

// An XML declaration and comments may come before the start tag, but text may not, even after a
// declaration. "<root/>" is refused because its item is "root/", which is not equal to "root".
TEST(XmlReaderExpectStart, Cases) {
    struct Case {
        const char* doc;
        bool expect;
    } cases[] = {
        {"<root>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>", true},
        {"<!-- c -->\n<root>", true},
        {"<other>", false},
        {"text<root>", false},
        {"", false},
        {"<?xml version=\"1.0\"?>text<root>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<root/>", false},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.xp.expect_start("root"), c.expect) << c.doc;
    }
}

// Result and value of one typed read of element "a" at the start of doc.
struct Read {
    // After a failed read, value shows what the caller's variable still holds, so one comparison
    // covers both the result and the rule that failure leaves the variable alone.
    bool ok;
    std::string value;
    bool operator==(const Read& o) const { return ok == o.ok && value == o.value; }
};
// Lets a failed comparison print both sides in readable form.
std::ostream& operator<<(std::ostream& os, const Read& r) {
    return os << (r.ok ? "true" : "false") << " '" << r.value << "'";
}

// Each case presets its variable with a marker (-7, false or "keep") that comes back unchanged
// when the reader refuses the element. The bool marker prints as "0", so there only ok separates a
// refusal from a real false.
Read typed_read(char kind, const std::string& doc) {
    Doc d(doc);
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_FALSE(d.xp.next_tag()) << doc;
    switch (kind) {
        case 'i': {
            int v = -7;
            bool ok = d.xp.read_int("a", v);
            return {ok, std::to_string(v)};
        }
        case 'd': {
            double v = -7;
            bool ok = d.xp.read_double("a", v);
            char buf[64];
            // %g gives the short forms the table uses, such as 1.5 and -2000.
            snprintf(buf, sizeof buf, "%g", v);
            return {ok, buf};
        }
        case 'b': {
            bool v = false;
            bool ok = d.xp.read_bool("a", v);
            return {ok, v ? "1" : "0"};
        }
        case 't': {
            // Room for 31 characters and the terminator: the row with 31 digits is accepted and
            // the one with 32 is refused.
            char v[32] = "keep";
            bool ok = d.xp.read_text("a", v, sizeof v);
            // The conversion to std::string stops at the first zero byte, so the hex reference row
            // compares as empty although a "z" follows it.
            return {ok, v};
        }
        default: {
            std::string v = "keep";
            bool ok = d.xp.read_string("a", v);
            return {ok, v};
        }
    }
}

// The kinds treat missing content differently. "<a></a>" is 0 for int and double, a failure for
// bool and empty for text; "<a/>" fails for int, is true for bool and empty for text. Integers
// take a base prefix, so 010 is 8. 4294967298 is 2 to the power 32 plus 2 and is stored as 2,
// while twenty nines exceed 64 bits and are refused. Seven "&amp;" decode to 7 characters but fill
// 35 raw ones, too many for the 32-byte buffer.
TEST(XmlTypedReaders, FailureRules) {
    struct Case {
        char kind;  // i int, d double, b bool, t text (32 bytes), s string
        const char* doc;
        Read expect;
    } cases[] = {
        {'i', "<a>12</a>", {true, "12"}},
        {'i', "<a>  12  </a>", {true, "12"}},
        {'i', "<a>0x10</a>", {true, "16"}},
        {'i', "<a>010</a>", {true, "8"}},
        {'i', "<a>-3</a>", {true, "-3"}},
        {'i', "<a>4294967298</a>", {true, "2"}},  // stored by truncation
        {'i', "<a>12abc</a>", {false, "-7"}},
        {'i', "<a>99999999999999999999</a>", {false, "-7"}},
        {'i', "<a></a>", {true, "0"}},
        {'i', "<a/>", {false, "-7"}},
        {'i', "<a>12</b>", {false, "-7"}},
        {'i', "<a>12<b>", {false, "-7"}},
        {'i', "<a><b>1</b></a>", {false, "-7"}},
        {'i', "<a>12", {false, "-7"}},
        {'i', "<b>12</b>", {false, "-7"}},
        {'i', "<a><![CDATA[5]]></a>", {true, "5"}},
        {'d', "<a>1.5</a>", {true, "1.5"}},
        {'d', "<a> -2e3 </a>", {true, "-2000"}},
        {'d', "<a>1e999</a>", {false, "-7"}},
        {'d', "<a>abc</a>", {false, "-7"}},
        {'d', "<a>1.5x</a>", {false, "-7"}},
        {'d', "<a></a>", {true, "0"}},
        {'b', "<a/>", {true, "1"}},
        {'b', "<a />", {true, "1"}},
        {'b', "<a>0</a>", {true, "0"}},
        {'b', "<a>2</a>", {true, "1"}},
        {'b', "<a>0x0</a>", {true, "0"}},
        {'b', "<a></a>", {false, "0"}},
        {'b', "<a>yes</a>", {false, "0"}},
        {'b', "<a>1</b>", {false, "0"}},
        {'t', "<a>abc</a>", {true, "abc"}},
        {'t', "<a>&lt;b&gt; &amp; &#65;</a>", {true, "<b> & A"}},
        {'t', "<a><![CDATA[x&amp;]]></a>", {true, "x&amp;"}},
        {'t', "<a>&#x41;z</a>", {true, ""}},  // a hex reference becomes a zero byte
        {'t', "<a/>", {true, ""}},
        {'t', "<a></a>", {true, ""}},
        {'t', "<a>1234567890123456789012345678901</a>", {true, "1234567890123456789012345678901"}},
        {'t', "<a>12345678901234567890123456789012</a>", {false, "keep"}},  // too long: no cut
        {'t',
         "<a>&amp;&amp;&amp;&amp;&amp;&amp;&amp;</a>",
         {false, "keep"}},  // the raw text must fit
        {'t', "<a>ab</b>", {false, "keep"}},
        {'t', "<a>ab", {false, "keep"}},
        {'s', "<a>x &amp; y</a>", {true, "x & y"}},
        {'s', "<a/>", {true, ""}},
        {'s', "<a></a>", {true, ""}},
        {'s', "<a><![CDATA[<raw/>]]></a>", {true, "<raw/>"}},
        {'s', "<a>v</c>", {false, "keep"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(typed_read(c.kind, c.doc), c.expect) << c.kind << " " << c.doc;
}

TEST(XmlTypedReaders, StringMayExceedItemCapacity) {
    // The reader's own item fails at 5000 characters already, so read_string() must gather this
    // text without that limit.
    const std::string big(10000, 'q');
    Doc d("<a>" + big + "</a><b>");
    ASSERT_FALSE(d.xp.next_tag());
    std::string v;
    ASSERT_TRUE(d.xp.read_string("a", v));
    EXPECT_EQ(v, big);
    // The next item is "b", not "/a": a successful read takes the end tag with it.
    ASSERT_FALSE(d.xp.next_tag());
    EXPECT_STREQ(d.xp.item, "b");
}

TEST(XmlTypedReaders, NoMatchConsumesNothingAndMalformedValueLeavesRestForCaller) {
    Doc d("<a>abc</a><b>1</b>");
    ASSERT_FALSE(d.xp.next_tag());
    int v = 5;
    // The item still holds "a" after this refusal, which is what lets the next call match.
    EXPECT_FALSE(d.xp.read_int("b", v));  // not its tag: nothing read
    EXPECT_FALSE(d.xp.read_int("a", v));  // malformed: the text is consumed
    EXPECT_EQ(v, 5);
    EXPECT_STREQ(d.xp.item, "a");
    // The malformed read stopped ahead of the end tag, so the caller meets "/a" and can carry on
    // from there.
    ASSERT_FALSE(d.xp.next_tag());
    EXPECT_STREQ(d.xp.item, "/a");
    ASSERT_FALSE(d.xp.next_tag());
    EXPECT_TRUE(d.xp.read_int("b", v));
    EXPECT_EQ(v, 1);
}

// Skipping starts after a start tag and ends with its own end tag. The rows cover an inner element
// of the same name, end tags that are only comment or CDATA content, and a stray "</z>". In "<q
// a='/'>" the attribute's slash goes to the name, so q looks self-closing and its "</q>" closes
// nothing.
TEST(XmlSkipElement, SkipsNestedContentWhole) {
    struct Case {
        const char* doc;
    } cases[] = {
        {"<x><y>1</y><x>2</x><z/><w>t</w></x><after/>"},
        {"<x><!-- </x> --><![CDATA[</x>]]></x><after/>"},
        {"<x>text <q a='/'>v</q> more</x><after/>"},
        {"<x><y/><y/></z></x><after/>"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        ASSERT_FALSE(d.xp.next_tag());
        d.xp.skip_element(d.xp.item, false, "test");
        ASSERT_FALSE(d.xp.next_tag()) << c.doc;
        EXPECT_STREQ(d.xp.item, "after/") << c.doc;
    }
}

TEST(XmlSkipElement, LongTagsAndLongCdataInsideAreAbandonedNotFatal) {
    const std::string name(300, 'n');
    // The "</x>" inside the CDATA section comes after 1000 other characters and must still count
    // as content, not as the end of x.
    Doc d("<x><" + name + ">v</" + name + "><![CDATA[" + std::string(1000, 'c') +
          "</x>]]>\n</x><after/>");
    ASSERT_FALSE(d.xp.next_tag());
    d.xp.skip_element(d.xp.item, false, "test");
    ASSERT_FALSE(d.xp.next_tag());
    EXPECT_STREQ(d.xp.item, "after/");
}

TEST(XmlSkipElement, EndAndSelfClosingTagsSkipNothing) {
    Doc d("<a/><next>");
    ASSERT_FALSE(d.xp.next_tag());
    // The item is "a/", an element with nothing inside, so a skip that read on would swallow
    // "<next>".
    d.xp.skip_element(d.xp.item, false, "test");
    ASSERT_FALSE(d.xp.next_tag());
    EXPECT_STREQ(d.xp.item, "next");
}

TEST(XmlSkipElement, DeepNestingDoesNotExhaustTheStack) {
    std::string doc;
    // None of these is closed. A skip that called itself for each level would need 200000 stack
    // frames; here it has to run to the end of input and return.
    for (int i = 0; i < 200000; ++i) doc += "<n>";
    Doc d("<x>" + doc);
    ASSERT_FALSE(d.xp.next_tag());
    d.xp.skip_element(d.xp.item, false, "test");
    EXPECT_TRUE(d.xp.next_tag());
}

// Past the depth whose names are kept, levels are counted: a deep element
// that closes properly is still skipped whole, whatever its inner names.
TEST(XmlSkipElement, DeepNestingIsSkippedWholeBeyondTheNamedDepth) {
    // Three of the depths sit directly around 256, and the last one is far beyond it.
    for (int depth : {10, 255, 256, 257, 300000}) {
        SCOPED_TRACE(depth);
        std::string open, close;
        // Even levels open m followed by an empty e, odd levels open n. The "<e/>" must not count
        // as a level. Depth 3 opens m, n, m.
        for (int i = 0; i < depth; ++i) open += i % 2 ? "<n>" : "<m a='1'><e/>";
        // Runs from the deepest level outwards, so each end tag meets the start tag it belongs to.
        for (int i = depth - 1; i >= 0; --i) close += i % 2 ? "</n>" : "</m>";
        Doc d("<x>" + open + close + "</x><after/>");
        ASSERT_FALSE(d.xp.next_tag());
        d.xp.skip_element(d.xp.item, false, "test");
        ASSERT_FALSE(d.xp.next_tag());
        EXPECT_STREQ(d.xp.item, "after/");
    }
}

TEST(XmlSkipElement, VerboseNamesTagAndPlace) {
    Doc d("<odd>1</odd>");
    ASSERT_FALSE(d.xp.next_tag());
    capture_stderr();
    d.xp.skip_element(d.xp.item, true, "GLOBAL_PREFS::parse_day");
    std::string err = captured_stderr();
    // Searching for the tail leaves open what the message prints before the colon.
    EXPECT_NE(err.find(": Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n"),
              std::string::npos)
        << err;
    capture_stderr();
    // With verbose false the skip prints nothing at all.
    d.xp.skip_element("quiet", false, "x");
    EXPECT_EQ(captured_stderr(), "");
}

TEST(IoSource, MemoryInput) {
    IO_SOURCE s;
    s.set_text("ab");
    EXPECT_EQ(s.getc(), 'a');
    // The byte given back is the next one read.
    s.unget('a');
    EXPECT_EQ(s.getc(), 'a');
    EXPECT_EQ(s.getc(), 'b');
    EXPECT_EQ(s.getc(), -1);
    EXPECT_EQ(s.getc(), -1);  // stays at the end

    IO_SOURCE hi;
    hi.set_text("\xff");
    EXPECT_EQ(hi.getc(), 0xff);  // bytes are unsigned, never mistaken for the end
}

TEST(IoSource, ReadLineFromMemoryAndFile) {
    const char* text = "ab\nlonger line\nlast";
    IO_SOURCE m;
    m.set_text(text);
    // Five characters and the terminator fit, so "ab\n" comes back whole and "longer line\n" is
    // cut to "longe".
    char line[6];
    ASSERT_NE(m.read_line(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "ab\n");
    ASSERT_NE(m.read_line(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "longe");                         // cut, but the cursor moves past the line
    EXPECT_EQ(m.read_line(line, sizeof line), nullptr);  // no '\n': never returned
    // The refused last line was not consumed; its bytes can still be read one at a time.
    EXPECT_EQ(m.getc(), 'l');

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    // A stream that was written must be repositioned before it is read.
    rewind(f);
    IO_SOURCE fs;
    fs.set_file(f);
    char big[64];
    ASSERT_NE(fs.read_line(big, sizeof big), nullptr);
    EXPECT_STREQ(big, "ab\n");
    ASSERT_NE(fs.read_line(big, sizeof big), nullptr);
    EXPECT_STREQ(big, "longer line\n");
    fclose(f);
}

TEST(IoSource, PrintfAppendsToBufferWithinItsSize) {
    char buf[8] = "abc";
    IO_SOURCE out;
    out.set_buffer(buf, sizeof buf);
    // Output starts at the terminator already in the buffer, so "12" lands after "abc".
    EXPECT_EQ(out.printf("%d", 12), 2);
    EXPECT_STREQ(buf, "abc12");
    // Of the 8 bytes, 5 hold text and 1 is kept for the terminator, so "xy" is all that fits. The
    // result is the full length of 4, and a caller can see the cut only by comparing.
    EXPECT_EQ(out.printf("%s", "xyzw"), 4);  // returns what vsnprintf returns
    EXPECT_STREQ(buf, "abc12xy");
    EXPECT_EQ(out.printf("%s", "more"), 4);
    EXPECT_STREQ(buf, "abc12xy");

    // A buffer without a terminator is never read or written past its end.
    char raw[4] = {'w', 'x', 'y', 'z'};
    IO_SOURCE r;
    r.set_buffer(raw, sizeof raw);
    // No terminator is found in the four bytes, so there is no room to append; the last byte is
    // set to zero instead.
    r.printf("q");
    EXPECT_EQ(raw[3], 0);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    IO_SOURCE fo;
    fo.set_file(f);
    EXPECT_EQ(fo.printf("<n>%d</n>\n", 7), 9);
    rewind(f);
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "<n>7</n>\n");
    fclose(f);
}

}  // namespace
