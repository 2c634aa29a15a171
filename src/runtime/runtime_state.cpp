// The runtime's process-wide state and the calls every runtime file uses
// with it: the replaceable wait and the log line.
#include "runtime/runtime_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/timeutil.h"
#include "support/wrapper_log.h"

// Never destroyed: the timer thread may still tick while exit runs.
RUNTIME_STATE& runtime_state() {
    static RUNTIME_STATE* state = new RUNTIME_STATE;
    return *state;
}

void runtime_sleep(double seconds) {
    CLOCK* clock = runtime_state().clock;
    (clock ? *clock : system_clock()).sleep(seconds);
}

void runtime_log(const char* fmt, ...) {
    char prefix[256];
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    char line[2400];
    snprintf(line, sizeof(line), "%s %s", runtime_msg_prefix(prefix, sizeof(prefix)), text);
    write_log_line(line, strlen(line));
}
