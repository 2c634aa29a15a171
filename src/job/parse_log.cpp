/*
 * Formats a reader's messages under its prefix and passes on the first 20, then one closing
 * notice, then nothing.
 */
#include "job/parse_log.h"

#include "support/wrapper_log.h"

void PARSE_LOG::unexpected(const char* item) { line("unexpected text ", item); }

void PARSE_LOG::problem(const char* text) { line(text, ""); }

void PARSE_LOG::line(const char* text, const char* item) {
    if (lines_ < MAX_LINES) {
        wrapper_log("%s: %s%s", prefix_, text, item);
    } else if (lines_ == MAX_LINES) {
        wrapper_log("%s: more lines about this file follow; they are not logged", prefix_);
    }
    // Counting stops at 21, so lines_ cannot overflow.
    if (lines_ <= MAX_LINES) ++lines_;
}
