// String-level XML helpers: unescaping, picking single values out of a
// document held in memory, and collecting an element as raw text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "support/text.h"
#include "xml/xml_reader.h"

// Works in one pass and does not look again at what it wrote, so &amp;lt; becomes &lt; and not a
// bracket. An ampersand that starts none of the known forms is copied as it is.
void unescape_xml(char* s) {
    if (!s) return;
    const char* in = s;
    char* out = s;
    // The output never runs ahead of the input: every reference is at least
    // as long as what it becomes.
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
        } else if (strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (strncmp(in, "&quot;", 6) == 0) {
            *out++ = '"';
            in += 6;
        } else if (strncmp(in, "&apos;", 6) == 0) {
            *out++ = '\'';
            in += 6;
        } else if (strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else if (strncmp(in, "&#", 2) == 0) {
            char* end = nullptr;
            // &#65; gives 65, with end at the semicolon. In &#x41; base 10 finds no digit, so n is
            // 0 and the zero byte written next ends the text for the caller.
            long n = strtol(in + 2, &end, 10);
            *out++ = static_cast<char>(n);
            // The search covers the whole rest of the text: in "&#65 abc; d" it drops abc as well.
            // Without a semicolon, reading goes on right after the digits.
            const char* semi = strchr(end, ';');
            in = semi ? semi + 1 : end;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

bool find_tag_text(const char* doc, const char* tag, char* dst, int dst_size) {
    if (!doc || !tag || !dst || dst_size <= 0) return false;
    const char* p = strstr(doc, tag);
    if (!p) return false;
    const char* gt = strchr(p, '>');
    if (!gt) return false;
    // The text ends at the next tag of any kind, not necessarily the matching end tag.
    const char* lt = strchr(gt + 1, '<');
    if (!lt) return false;
    size_t len = static_cast<size_t>(lt - (gt + 1));
    size_t room = static_cast<size_t>(dst_size - 1);
    if (len > room) len = room;
    memcpy(dst, gt + 1, len);
    dst[len] = 0;
    // Trimming before unescaping keeps a space that was written as a reference.
    trim_spaces(dst);
    unescape_xml(dst);
    return true;
}

bool find_tag_string(const char* doc, const char* tag, std::string& v) {
    char buf[1024];
    if (!find_tag_text(doc, tag, buf, sizeof buf)) return false;
    v = buf;
    return true;
}

bool find_tag_bool(const char* doc, const char* name, bool& v) {
    if (!doc || !name || !strstr(doc, name)) return false;
    std::string n(name);
    // The whole document is searched for these first, so a self-closing element wins even over a
    // numbered one that stands earlier.
    if (strstr(doc, ("<" + n + "/>").c_str()) || strstr(doc, ("<" + n + " />").c_str())) {
        v = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = strstr(doc, start.c_str());
    if (!p) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long x = strtol(p + start.size(), nullptr, 0);
    if (errno != 0) return false;
    v = (x != 0);
    return true;
}

void find_quoted_value(const char* text, const char* key, char* dst, int dst_size) {
    if (!dst || dst_size <= 0) return;
    dst[0] = 0;
    if (!text || !key) return;
    const char* p = strstr(text, key);
    if (!p) return;
    const char* q1 = strchr(p + strlen(key), '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    size_t len = static_cast<size_t>(q2 - q1 - 1);
    size_t room = static_cast<size_t>(dst_size - 1);
    if (len > room) len = room;
    memcpy(dst, q1 + 1, len);
    dst[len] = 0;
}

namespace {

// Appends to a malloc'ed string whose length the caller keeps.
int append_len(char** s, size_t& len, const char* more) {
    size_t add = strlen(more);
    // realloc of a null *s allocates afresh. The result goes into p first, because on failure the
    // old block is still owned through *s and must stay reachable.
    char* p = static_cast<char*>(realloc(*s, len + add + 1));
    if (!p) return ERR_MALLOC;
    memcpy(p + len, more, add + 1);
    *s = p;
    len += add;
    return 0;
}

}  // namespace

int append_text(char** s, const char* more) {
    if (!s || !more) return ERR_NULL;
    size_t len = *s ? strlen(*s) : 0;
    return append_len(s, len, more);
}

int collect_element(FILE* f, const char* tag, char** out) {
    if (!f || !tag || !out) return ERR_NULL;
    const std::string start = std::string("<") + tag + ">\n";
    const std::string end_tag = std::string("</") + tag + ">";
    char* s = nullptr;
    size_t len = 0;
    // Nothing to free here: a failed first append leaves s null.
    if (append_len(&s, len, start.c_str())) return ERR_MALLOC;
    char line[256];
    // A line over 255 characters arrives in pieces that are appended back to back. The unlocked
    // read requires that no other thread uses f meanwhile.
    while (fgets_unlocked(line, sizeof line, f)) {
        if (strstr(line, end_tag.c_str())) {
            // Only the end tag itself is stored; other text read with it is dropped.
            if (append_len(&s, len, (end_tag + "\n").c_str())) {
                free(s);
                return ERR_MALLOC;
            }
            *out = s;
            return 0;
        }
        if (append_len(&s, len, line)) {
            free(s);
            return ERR_MALLOC;
        }
    }
    free(s);
    return ERR_XML_SYNTAX;
}
