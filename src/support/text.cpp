/*
 * Formats time stamps, trims whitespace and copies text within bounds. The buffer form of
 * trim_spaces shifts the text with move_text and then cuts its end, while the string form finds
 * both ends first and keeps the part between.
 */
#include "support/text.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>

const char* time_to_text(double t) {
    // Per thread: the runtime's timer thread stamps its messages too.
    thread_local char buf[100];
    if (t == 0) return "---";
    time_t secs = static_cast<time_t>(t);
    struct tm local;
    if (!is_finite_number(t) || localtime_r(&secs, &local) == nullptr ||
        strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &local) == 0) {
        // A failure gives empty text, not what an earlier call left in the buffer.
        buf[0] = '\0';
    }
    return buf;
}

namespace {

bool is_space_byte(char c) {
    // Where char is signed, bytes from 128 up would reach isspace as negative values, which it
    // does not accept.
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 127 && isspace(u);
}

}  // namespace

void trim_spaces(char* s) {
    if (s == nullptr) return;
    char* p = s;
    while (is_space_byte(*p)) ++p;
    if (p != s) move_text(s, p);
    size_t n = strlen(s);
    while (n > 0 && is_space_byte(s[n - 1])) s[--n] = '\0';
}

void trim_spaces(std::string& s) {
    size_t start = 0;
    while (start < s.size() && is_space_byte(s[start])) ++start;
    size_t end = s.size();
    while (end > start && is_space_byte(s[end - 1])) --end;
    s = s.substr(start, end - start);
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t have = strnlen(dst, size);
    size_t len = strlen(src);
    if (have + 1 >= size) return have + len;
    size_t room = size - 1 - have;
    size_t n = len < room ? len : room;
    memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return have + len;
}

void move_text(char* dst, const char* src) {
    // The ranges may overlap, which memcpy and strcpy do not allow.
    while ((*dst++ = *src++) != '\0') {
    }
}

bool is_finite_number(double x) { return std::isfinite(x); }
