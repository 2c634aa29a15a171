// parse_init_data_file on arbitrary bytes: never a crash, every text field
// stays terminated inside its array, and a copy of the result is whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/app_init_data.h"

#define CHECK_TEXT(field) \
    if (strnlen(field, sizeof field) >= sizeof field) __builtin_trap()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    APP_INIT_DATA aid;
    parse_init_data_file(f, aid);
    fclose(f);
    CHECK_TEXT(aid.app_name);
    CHECK_TEXT(aid.user_name);
    CHECK_TEXT(aid.team_name);
    CHECK_TEXT(aid.project_dir);
    CHECK_TEXT(aid.result_name);
    CHECK_TEXT(aid.authenticator);
    CHECK_TEXT(aid.gpu_type);
    if (aid.project_preferences &&
        strncmp(aid.project_preferences, "<project_preferences>\n", 22) != 0) {
        __builtin_trap();
    }
    APP_INIT_DATA copy(aid);
    if ((copy.project_preferences == nullptr) != (aid.project_preferences == nullptr))
        __builtin_trap();
    if (copy.project_preferences &&
        strcmp(copy.project_preferences, aid.project_preferences) != 0) {
        __builtin_trap();
    }
    return 0;
}
