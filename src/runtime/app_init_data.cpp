// The init data record and the reader of "init_data.xml".
#include "runtime/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "xml/xml_reader.h"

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

// Leaves project_preferences as it is, so a caller who wants an empty record frees the text and
// nulls the pointer as well, as parse_init_data_file() does.
void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    // A zero first byte is enough to make each text empty; the bytes behind it keep their old
    // contents.
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = quelk_dir[0] = 0;
    wu_name[0] = result_name[0] = authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // Both indexes start at -1 because 0 is a valid device number, so a file that names no device
    // can be told from one that names the first.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Goes field by field, so a new member has to be added here and in clear(), and in
// read_typed_field() and write_init_data_file() if it belongs in the document. Left out here, it
// would silently keep the target's old value after an assignment.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    // Source and target arrays have the same size, so these copies can't truncate.
    strlcpy(app_name, a.app_name, sizeof(app_name));
    strlcpy(symstore, a.symstore, sizeof(symstore));
    strlcpy(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));
    // Each record owns its own text; duplicate before freeing, so a failed
    // allocation leaves a record that is still whole (null preferences).
    char* prefs = a.project_preferences ? strdup(a.project_preferences) : nullptr;
    free(project_preferences);
    project_preferences = prefs;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    strlcpy(user_name, a.user_name, sizeof(user_name));
    strlcpy(team_name, a.team_name, sizeof(team_name));
    strlcpy(project_dir, a.project_dir, sizeof(project_dir));
    strlcpy(quelk_dir, a.quelk_dir, sizeof(quelk_dir));
    strlcpy(wu_name, a.wu_name, sizeof(wu_name));
    strlcpy(result_name, a.result_name, sizeof(result_name));
    strlcpy(authenticator, a.authenticator, sizeof(authenticator));
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    strlcpy(gpu_type, a.gpu_type, sizeof(gpu_type));
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

namespace {

// Tries the current tag against one field after another. True means that a field took the element
// and the caller can go on to the next tag; false leaves the tag to the caller, who skips it. The
// order of the lines doesn't matter to the document, whose elements may come in any sequence.
bool read_typed_field(XML_READER& xp, APP_INIT_DATA& a) {
    if (xp.read_int("major_version", a.major_version)) return true;
    if (xp.read_int("minor_version", a.minor_version)) return true;
    if (xp.read_int("release", a.release)) return true;
    if (xp.read_int("app_version", a.app_version)) return true;
    // The array size goes along with each text. A value that doesn't fit is refused rather than
    // cut, so the field stays empty.
    if (xp.read_text("app_name", a.app_name, sizeof(a.app_name))) return true;
    if (xp.read_text("symstore", a.symstore, sizeof(a.symstore))) return true;
    if (xp.read_text("acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url))) return true;
    if (xp.read_int("userid", a.userid)) return true;
    if (xp.read_int("teamid", a.teamid)) return true;
    if (xp.read_int("hostid", a.hostid)) return true;
    // The client escapes these two once more than the other texts.
    if (xp.read_text("user_name", a.user_name, sizeof(a.user_name))) {
        // The second pass, done in place. A name stored as "Jane &amp;amp; John" comes out of
        // read_text as "Jane &amp; John" and becomes "Jane & John" here.
        unescape_xml(a.user_name);
        return true;
    }
    if (xp.read_text("team_name", a.team_name, sizeof(a.team_name))) {
        unescape_xml(a.team_name);
        return true;
    }
    if (xp.read_text("project_dir", a.project_dir, sizeof(a.project_dir))) return true;
    if (xp.read_text("quelk_dir", a.quelk_dir, sizeof(a.quelk_dir))) return true;
    if (xp.read_text("authenticator", a.authenticator, sizeof(a.authenticator))) return true;
    if (xp.read_text("wu_name", a.wu_name, sizeof(a.wu_name))) return true;
    if (xp.read_text("result_name", a.result_name, sizeof(a.result_name))) return true;
    if (xp.read_int("shm_key", a.shm_key)) return true;
    if (xp.read_int("slot", a.slot)) return true;
    if (xp.read_int("client_pid", a.client_pid)) return true;
    if (xp.read_double("user_total_credit", a.user_total_credit)) return true;
    if (xp.read_double("user_expavg_credit", a.user_expavg_credit)) return true;
    if (xp.read_double("host_total_credit", a.host_total_credit)) return true;
    if (xp.read_double("host_expavg_credit", a.host_expavg_credit)) return true;
    if (xp.read_double("resource_share_fraction", a.resource_share_fraction)) return true;
    if (xp.read_double("rsc_fpops_est", a.rsc_fpops_est)) return true;
    if (xp.read_double("rsc_fpops_bound", a.rsc_fpops_bound)) return true;
    if (xp.read_double("rsc_memory_bound", a.rsc_memory_bound)) return true;
    if (xp.read_double("rsc_disk_bound", a.rsc_disk_bound)) return true;
    if (xp.read_double("computation_deadline", a.computation_deadline)) return true;
    if (xp.read_double("wu_cpu_time", a.wu_cpu_time)) return true;
    if (xp.read_double("starting_elapsed_time", a.starting_elapsed_time)) return true;
    if (xp.read_bool("using_sandbox", a.using_sandbox)) return true;
    if (xp.read_bool("vm_extensions_disabled", a.vm_extensions_disabled)) return true;
    if (xp.read_double("checkpoint_period", a.checkpoint_period)) return true;
    if (xp.read_text("gpu_type", a.gpu_type, sizeof(a.gpu_type))) return true;
    if (xp.read_int("gpu_device_num", a.gpu_device_num)) return true;
    if (xp.read_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index)) return true;
    if (xp.read_double("gpu_usage", a.gpu_usage)) return true;
    if (xp.read_double("ncpus", a.ncpus)) return true;
    if (xp.read_double("fraction_done_start", a.fraction_done_start)) return true;
    if (xp.read_double("fraction_done_end", a.fraction_done_end)) return true;
    if (xp.read_bool("vbox_window", a.vbox_window)) return true;
    return false;
}

}  // namespace

// Reads the root tag, resets the record, then handles one child element per turn until the end
// tag. A failure after the reset leaves the record partly filled, so its contents count only when
// the result is 0. The caller keeps ownership of f, which isn't closed here.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    IO_SOURCE source;
    source.set_file(f);
    XML_READER xp(&source);
    // Checked before anything is reset: a document with another root leaves the record as it was.
    if (!xp.expect_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_text(wall_time()));
        return ERR_XML_SYNTAX;
    }
    // clear() doesn't touch this pointer, so the text of an earlier read is released here. Without
    // it, reading a second file that has no preferences would keep those of the first.
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.clear();
    a.fraction_done_start = 0;
    // Differs from the 0 that clear() sets: a file that says nothing about the range means the
    // whole of it, from 0 to 1.
    a.fraction_done_end = 1;

    // next_tag() returns true at the end of the input, so leaving the loop means that the end tag
    // never came.
    while (!xp.next_tag()) {
        // Stray text between elements is reported and passed over, and the parse can still end
        // with 0.
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_text(wall_time()),
                    xp.item);
            continue;
        }
        if (xp.match("/app_init_data")) return 0;
        if (xp.match("project_preferences")) {
            // The element may occur twice; the last one wins and the earlier text is freed.
            // Setting null before the call keeps the pointer from dangling if collect_element()
            // fails.
            free(a.project_preferences);
            a.project_preferences = nullptr;
            // Reads from f itself and not through xp, because the element is wanted as raw text.
            // This relies on xp having taken nothing from f beyond the start tag, so a reader that
            // buffers ahead would lose the beginning of the text.
            int retval = collect_element(f, "project_preferences", &a.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (xp.match("global_preferences")) {
            GLOBAL_PREFS_GIVEN mask;
            mask.clear();
            bool found_venue = false;
            // The section parsers share xp, so they start right behind the tag just matched and
            // this loop carries on where they stop. An error from the preferences ends the whole
            // read and is passed on unchanged.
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
        if (read_typed_field(xp, a)) continue;
        // Skips the unknown element with all its children, quietly. If only the start tag were
        // passed over, a nested tag named like a field, say a slot inside the unknown element,
        // would be stored as the record's own.
        xp.skip_element(xp.item, false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_text(wall_time()));
    return ERR_XML_SYNTAX;
}

namespace {

// XML text with the five special characters escaped.
std::string escaped(const char* s) {
    std::string out;
    // Works on one source character at a time and never looks at its own output, so the & of an
    // entity just written isn't escaped again. Escaping twice takes two calls.
    for (; *s; s++) {
        switch (*s) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += *s;
        }
    }
    return out;
}

}  // namespace

// The order of the elements is free, since the reader goes by tag names. No single fprintf is
// checked; a failure stays recorded in the stream until the end.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    fprintf(f, "<app_init_data>\n");
    auto i = [&](const char* tag, int v) { fprintf(f, "<%s>%d</%s>\n", tag, v, tag); };
    // 17 significant digits are enough for a double to be read back as exactly the same value.
    auto d = [&](const char* tag, double v) { fprintf(f, "<%s>%.17g</%s>\n", tag, v, tag); };
    auto t = [&](const char* tag, const char* v) {
        fprintf(f, "<%s>%s</%s>\n", tag, escaped(v).c_str(), tag);
    };
    // A false flag is left out altogether. It still reads back as false, because the parser clears
    // the record first.
    auto b = [&](const char* tag, bool v) {
        if (v) fprintf(f, "<%s/>\n", tag);
    };
    i("major_version", a.major_version);
    i("minor_version", a.minor_version);
    i("release", a.release);
    i("app_version", a.app_version);
    t("app_name", a.app_name);
    t("symstore", a.symstore);
    t("acct_mgr_url", a.acct_mgr_url);
    if (a.project_preferences) {
        // The reader keeps the rest of the start tag's line as the first
        // line of the text, so write the stored text without the newline
        // that the reader put after the start tag.
        const char* text = a.project_preferences;
        // The stored text is <project_preferences>, a newline, then what followed the start tag.
        // Writing that newline too would add one empty line on each round of writing and reading.
        // Text that doesn't begin this way is written unchanged.
        const char* start = "<project_preferences>\n";
        if (strncmp(text, start, strlen(start)) == 0) {
            fputs("<project_preferences>", f);
            text += strlen(start);
        }
        fputs(text, f);
    }
    i("userid", a.userid);
    i("teamid", a.teamid);
    i("hostid", a.hostid);
    // Read back through two unescaping passes.
    t("user_name", escaped(a.user_name).c_str());
    t("team_name", escaped(a.team_name).c_str());
    t("project_dir", a.project_dir);
    t("quelk_dir", a.quelk_dir);
    t("wu_name", a.wu_name);
    t("result_name", a.result_name);
    t("authenticator", a.authenticator);
    i("slot", a.slot);
    i("client_pid", a.client_pid);
    d("user_total_credit", a.user_total_credit);
    d("user_expavg_credit", a.user_expavg_credit);
    d("host_total_credit", a.host_total_credit);
    d("host_expavg_credit", a.host_expavg_credit);
    d("resource_share_fraction", a.resource_share_fraction);
    d("starting_elapsed_time", a.starting_elapsed_time);
    b("using_sandbox", a.using_sandbox);
    b("vm_extensions_disabled", a.vm_extensions_disabled);
    d("rsc_fpops_est", a.rsc_fpops_est);
    d("rsc_fpops_bound", a.rsc_fpops_bound);
    d("rsc_memory_bound", a.rsc_memory_bound);
    d("rsc_disk_bound", a.rsc_disk_bound);
    d("computation_deadline", a.computation_deadline);
    d("fraction_done_start", a.fraction_done_start);
    d("fraction_done_end", a.fraction_done_end);
    t("gpu_type", a.gpu_type);
    i("gpu_device_num", a.gpu_device_num);
    i("gpu_opencl_dev_index", a.gpu_opencl_dev_index);
    d("gpu_usage", a.gpu_usage);
    d("ncpus", a.ncpus);
    b("vbox_window", a.vbox_window);
    d("checkpoint_period", a.checkpoint_period);
    i("shm_key", a.shm_key);
    d("wu_cpu_time", a.wu_cpu_time);
    fprintf(f, "</app_init_data>\n");
    // Has to come before ferror(): the output may still sit in the buffer, and an error such as a
    // full disk would only show when it is written out.
    fflush(f);
    return ferror(f) ? ERR_FWRITE : 0;
}
