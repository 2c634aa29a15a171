// IO_SOURCE: byte input from a FILE or from text in memory, formatted output
// to a FILE or into a caller's buffer.
#include <cstdarg>
#include <cstring>

#include "xml/xml_reader.h"

IO_SOURCE::IO_SOURCE() : out_buf(nullptr), out_buf_size(0), in_cursor(nullptr), stream(nullptr) {}

void IO_SOURCE::set_file(FILE* f) { stream = f; }

void IO_SOURCE::set_text(const char* text) { in_cursor = text; }

void IO_SOURCE::set_buffer(char* buf, int size) {
    out_buf = buf;
    out_buf_size = size;
}

void IO_SOURCE::unget(int c) {
    if (c == EOF) return;
    if (stream) {
        ungetc(c, stream);
    } else if (in_cursor) {
        --in_cursor;
    }
}

char* IO_SOURCE::read_line(char* line, int size) {
    if (!line || size <= 0) return nullptr;
    if (stream) return fgets_unlocked(line, size, stream);
    if (!in_cursor) return nullptr;
    const char* nl = strchr(in_cursor, '\n');
    if (!nl) return nullptr;
    size_t len = static_cast<size_t>(nl - in_cursor) + 1;
    size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
    memcpy(line, in_cursor, n);
    line[n] = 0;
    in_cursor = nl + 1;
    return line;
}

int IO_SOURCE::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = -1;
    if (stream) {
        n = vfprintf(stream, fmt, ap);
    } else if (out_buf && out_buf_size > 0) {
        // Bounded by the buffer even when it holds no NUL yet.
        size_t used = strnlen(out_buf, static_cast<size_t>(out_buf_size));
        if (used == static_cast<size_t>(out_buf_size)) {
            out_buf[out_buf_size - 1] = 0;
            used = static_cast<size_t>(out_buf_size - 1);
        }
        n = vsnprintf(out_buf + used, static_cast<size_t>(out_buf_size) - used, fmt, ap);
    }
    va_end(ap);
    return n;
}
