#include "support/readfile.h"

#include <cstdio>
#include <cstdlib>

#include "support/errors.h"
#include "support/files.h"
#include "support/owned.h"

int read_file_buffer(const char* path, char** out, size_t max_len, bool tail) {
    *out = nullptr;
    double size_d;
    int rc = get_file_size(path, size_d);
    if (rc != 0) return rc;
    size_t size = static_cast<size_t>(size_d);

    OWNED_FILE f(fopen(path, "rbe"));
    if (!f) return ERR_FOPEN;
    if (max_len != 0 && size > max_len) {
        if (tail) fseeko(f.get(), static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* buf = static_cast<char*>(malloc(size + 1));
    if (buf == nullptr) return ERR_MALLOC;
    size_t n = fread(buf, 1, size, f.get());
    bool failed = ferror(f.get()) != 0;
    f.reset();
    if (failed) {
        free(buf);
        return ERR_FREAD;
    }
    buf[n] = '\0';
    *out = buf;
    return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    out.clear();
    char* buf = nullptr;
    int rc = read_file_buffer(path, &buf, max_len, tail);
    if (rc != 0) return rc;
    out = buf;
    free(buf);
    return 0;
}
