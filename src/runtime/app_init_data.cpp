// The init data record and the reader of "init_data.xml".
#include "runtime/app_init_data.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "support/errors.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "xml/xml_reader.h"

namespace {

template <auto MEMBER>
void* member_of(APP_INIT_DATA& a) {
    return &(a.*MEMBER);
}

template <auto MEMBER>
const void* member_of_const(const APP_INIT_DATA& a) {
    return &(a.*MEMBER);
}

// A row for the member; its kind follows from the member's type.
template <auto MEMBER>
constexpr INIT_DATA_FIELD field(const char* tag, int initial = 0, int escapes = 1) {
    using T = std::remove_cvref_t<decltype(std::declval<APP_INIT_DATA&>().*MEMBER)>;
    INIT_DATA_KIND kind;
    if constexpr (std::is_same_v<T, int>) {
        kind = INIT_DATA_KIND::INT;
    } else if constexpr (std::is_same_v<T, double>) {
        kind = INIT_DATA_KIND::DOUBLE;
    } else if constexpr (std::is_same_v<T, bool>) {
        kind = INIT_DATA_KIND::FLAG;
    } else if constexpr (std::is_same_v<T, char*>) {
        kind = INIT_DATA_KIND::PROJECT_PREFERENCES;
    } else {
        static_assert(std::is_same_v<std::remove_extent_t<T>, char>, "a text is a char buffer");
        kind = INIT_DATA_KIND::TEXT;
    }
    return {tag, kind, sizeof(T), initial, escapes, member_of<MEMBER>, member_of_const<MEMBER>};
}

using A = APP_INIT_DATA;

// Every element of the record but the three sections, in the record's order.
// The client escapes the user and team names once more than other texts.
constexpr INIT_DATA_FIELD fields[] = {
    field<&A::major_version>("major_version"),
    field<&A::minor_version>("minor_version"),
    field<&A::release>("release"),
    field<&A::app_version>("app_version"),
    field<&A::app_name>("app_name"),
    field<&A::symstore>("symstore"),
    field<&A::acct_mgr_url>("acct_mgr_url"),
    field<&A::project_preferences>("project_preferences"),
    field<&A::userid>("userid"),
    field<&A::teamid>("teamid"),
    field<&A::hostid>("hostid"),
    field<&A::user_name>("user_name", 0, 2),
    field<&A::team_name>("team_name", 0, 2),
    field<&A::project_dir>("project_dir"),
    field<&A::quelk_dir>("quelk_dir"),
    field<&A::wu_name>("wu_name"),
    field<&A::result_name>("result_name"),
    field<&A::authenticator>("authenticator"),
    field<&A::slot>("slot"),
    field<&A::client_pid>("client_pid"),
    field<&A::user_total_credit>("user_total_credit"),
    field<&A::user_expavg_credit>("user_expavg_credit"),
    field<&A::host_total_credit>("host_total_credit"),
    field<&A::host_expavg_credit>("host_expavg_credit"),
    field<&A::resource_share_fraction>("resource_share_fraction"),
    field<&A::starting_elapsed_time>("starting_elapsed_time"),
    field<&A::using_sandbox>("using_sandbox"),
    field<&A::vm_extensions_disabled>("vm_extensions_disabled"),
    field<&A::rsc_fpops_est>("rsc_fpops_est"),
    field<&A::rsc_fpops_bound>("rsc_fpops_bound"),
    field<&A::rsc_memory_bound>("rsc_memory_bound"),
    field<&A::rsc_disk_bound>("rsc_disk_bound"),
    field<&A::computation_deadline>("computation_deadline"),
    field<&A::fraction_done_start>("fraction_done_start"),
    field<&A::fraction_done_end>("fraction_done_end"),
    field<&A::gpu_type>("gpu_type"),
    field<&A::gpu_device_num>("gpu_device_num", -1),
    field<&A::gpu_opencl_dev_index>("gpu_opencl_dev_index", -1),
    field<&A::gpu_usage>("gpu_usage"),
    field<&A::ncpus>("ncpus"),
    field<&A::vbox_window>("vbox_window"),
    field<&A::checkpoint_period>("checkpoint_period"),
    field<&A::shm_key>("shm_key"),
    field<&A::wu_cpu_time>("wu_cpu_time"),
};

template <class T>
T& as(const INIT_DATA_FIELD& f, APP_INIT_DATA& a) {
    return *static_cast<T*>(f.at(a));
}

template <class T>
const T& as(const INIT_DATA_FIELD& f, const APP_INIT_DATA& a) {
    return *static_cast<const T*>(f.at_const(a));
}

}  // namespace

std::span<const INIT_DATA_FIELD> init_data_fields() { return fields; }

// The pointer is set to null here because clear() leaves it alone; otherwise the first free()
// would get an indeterminate value.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// A memberwise copy would leave two records freeing the same preferences text. The null pointer
// has to come before copy(), which frees the old text of the target.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) {
    clear();
    copy(a);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    // The check keeps strlcpy in copy() from being given the same buffer as source and target.
    if (this != &a) copy(a);
    return *this;
}

// The text is released with free(), so whatever is stored in project_preferences must come from
// malloc, strdup or the like.
APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

void APP_INIT_DATA::clear() {
    for (const INIT_DATA_FIELD& f : fields) {
        switch (f.kind) {
            case INIT_DATA_KIND::INT:
                as<int>(f, *this) = f.initial;
                break;
            case INIT_DATA_KIND::DOUBLE:
                as<double>(f, *this) = f.initial;
                break;
            case INIT_DATA_KIND::FLAG:
                as<bool>(f, *this) = f.initial != 0;
                break;
            case INIT_DATA_KIND::TEXT:
                static_cast<char*>(f.at(*this))[0] = 0;
                break;
            case INIT_DATA_KIND::PROJECT_PREFERENCES:
                break;  // owned: only copy and the reader replace it
        }
    }
    host_info.clear();
    proxy_info.clear();
    global_preferences.defaults();
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    for (const INIT_DATA_FIELD& f : fields) {
        if (f.kind != INIT_DATA_KIND::PROJECT_PREFERENCES) {
            memcpy(f.at(*this), f.at_const(a), f.size);
            continue;
        }
        // Each record owns its own text; duplicate before freeing, so a failed
        // allocation leaves a record that is still whole (null preferences).
        char* prefs = a.project_preferences ? strdup(a.project_preferences) : nullptr;
        free(project_preferences);
        project_preferences = prefs;
    }
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
}

namespace {

// True when the element at xp is one of the table's and its value was read.
bool read_table_field(XML_READER& xp, APP_INIT_DATA& a) {
    for (const INIT_DATA_FIELD& f : fields) {
        switch (f.kind) {
            case INIT_DATA_KIND::INT:
                if (xp.read_int(f.tag, as<int>(f, a))) return true;
                break;
            case INIT_DATA_KIND::DOUBLE:
                if (xp.read_double(f.tag, as<double>(f, a))) return true;
                break;
            case INIT_DATA_KIND::FLAG:
                if (xp.read_bool(f.tag, as<bool>(f, a))) return true;
                break;
            case INIT_DATA_KIND::TEXT: {
                char* text = static_cast<char*>(f.at(a));
                if (!xp.read_text(f.tag, text, static_cast<int>(f.size))) break;
                for (int pass = 1; pass < f.escapes; pass++) unescape_xml(text);
                return true;
            }
            case INIT_DATA_KIND::PROJECT_PREFERENCES:
                break;  // read as raw text by the caller
        }
    }
    return false;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    IO_SOURCE source;
    source.set_file(f);
    XML_READER xp(&source);
    if (!xp.expect_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_text(wall_time()));
        return ERR_XML_SYNTAX;
    }
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.clear();
    a.fraction_done_start = 0;
    a.fraction_done_end = 1;

    while (!xp.next_tag()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_text(wall_time()),
                    xp.item);
            continue;
        }
        if (xp.match("/app_init_data")) return 0;
        if (xp.match("project_preferences")) {
            free(a.project_preferences);
            a.project_preferences = nullptr;
            int retval = collect_element(f, "project_preferences", &a.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (xp.match("global_preferences")) {
            GLOBAL_PREFS_GIVEN mask;
            mask.clear();
            bool found_venue = false;
            int retval = a.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.match("host_info")) {
            a.host_info.parse(xp);
            continue;
        }
        if (xp.match("proxy_info")) {
            a.proxy_info.parse(xp);
            continue;
        }
        if (read_table_field(xp, a)) continue;
        xp.skip_element(xp.item, false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_text(wall_time()));
    return ERR_XML_SYNTAX;
}
