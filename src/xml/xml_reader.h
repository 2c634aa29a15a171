// Tag-level XML reading: an input/output wrapper and a reader that hands out
// one item (a tag or a run of text) at a time, plus string-level helpers.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Input from a FILE or from NUL-terminated text in memory; output to a FILE
// or appended to a caller-owned buffer. Owns nothing.
struct IO_SOURCE {
    char* out_buf;
    int out_buf_size;
    const char* in_cursor;
    FILE* stream;

    IO_SOURCE();
    ~IO_SOURCE() {}

    void set_file(FILE* f);
    // Reading from in-memory text (convenience for in_cursor = text).
    void set_text(const char* text);
    // Writing into buf (appending to the text it already holds).
    void set_buffer(char* buf, int size);

    // Next byte (0-255); -1 at the end. Callers treat -1 and 0 as the end.
    // Inline: it runs once per character of every document.
    int getc() {
        if (stream) {
            // The reader is the stream's only user while it runs, so the
            // stdio lock per character buys nothing.
            return getc_unlocked(stream);
        }
        if (!in_cursor || *in_cursor == 0) return -1;
        return static_cast<unsigned char>(*in_cursor++);
    }
    void unget(int c);
    // One line including its '\n'; null at the end (in memory: a last line
    // without '\n' is never returned).
    char* read_line(char* line, int size);

    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Kinds of item produced by one tag scan. XML_ITEM_EOF and XML_ITEM_OVERFLOW
// are failures.
enum XML_ITEM_KIND {
    XML_ITEM_COMMENT = 1,
    XML_ITEM_EOF = 2,
    XML_ITEM_CDATA = 3,
    XML_ITEM_TAG = 4,
    XML_ITEM_TEXT = 5,
    XML_ITEM_OVERFLOW = 6,
};

constexpr int XML_ITEM_CAPACITY = 4096;  // size of XML_READER::item
constexpr int XML_ITEM_CUT = 246;        // item is cut to this many characters
constexpr int XML_LOCAL_BUF = 256;       // local scans of the typed readers
constexpr int XML_STRING_BUF = 262144;   // read_string's scan buffer

// True for bytes 1-127 that isspace() accepts (space, \t \n \v \f \r);
// bytes >= 128 never count.
inline bool xml_is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class XML_READER {
  public:
    char item[XML_ITEM_CAPACITY];
    bool item_is_tag;
    IO_SOURCE* source;

    explicit XML_READER(IO_SOURCE* s);

    // Reads the next item into `item`. True means end of input or failure.
    bool next_tag();
    bool next_tag(char* attrs, int attrs_size);
    // The scan itself into a caller buffer; returns an XML_ITEM_KIND
    // (never XML_ITEM_COMMENT: comments are passed over).
    int next_tag(char* buf, int size, char* attrs, int attrs_size);

    bool match(const char* name) const;
    // The first tag (after an optional "?xml" declaration) equals name.
    bool expect_start(const char* name);

    // Typed readers: true when the current item was name's element and its
    // value was read; false (value unchanged) otherwise.
    bool read_int(const char* name, int& v);
    bool read_double(const char* name, double& v);
    bool read_bool(const char* name, bool& v);
    bool read_text(const char* name, char* dst, int dst_size);
    bool read_string(const char* name, std::string& v);

    // Skips the rest of an element that nobody recognised.
    void skip_element(const char* tag, bool verbose, const char* where);

  private:
    int scan_markup(char* buf, int size, char* attrs, int attrs_size);
    int scan_text(int first, char* buf, int size);
    int scan_cdata(char* buf, int size);
    int scan_value(const char* name, char* buf, int size);
    bool read_end_tag(const char* name);
    bool is_self_closing(const char* name) const;
};

// Reads the file at path with parse, when it is a regular file (opened
// without blocking: a fifo or device there must not hang or be touched).
// ERR_FOPEN when it cannot be opened so, else what parse returns.
int parse_xml_file(const char* path, const std::function<int(XML_READER&)>& parse);

// Replaces entity and decimal character references in place.
void unescape_xml(char* s);

// Text of the first occurrence of tag (given with brackets, e.g. "<name>").
bool find_tag_text(const char* doc, const char* tag, char* dst, int dst_size);
bool find_tag_string(const char* doc, const char* tag, std::string& v);
// A flag element named name (bare): self-closing means true, else its number.
bool find_tag_bool(const char* doc, const char* name, bool& v);
// The first double-quoted value after key; dst is emptied first.
void find_quoted_value(const char* text, const char* key, char* dst, int dst_size);

// Copies one element line by line from f into a newly allocated string
// (caller frees with free()). 0, ERR_MALLOC or ERR_XML_SYNTAX.
int collect_element(FILE* f, const char* tag, char** out);
// Grows the malloc'ed string *s (null counts as empty) and appends more.
// 0 or ERR_MALLOC (then *s is unchanged).
int append_text(char** s, const char* more);
