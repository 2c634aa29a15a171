// init_data.xml as the client writes it into the slot before starting a job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_escape.h"

namespace quelk_client {

struct XML_FIELD {
    std::string name;
    std::string value;
    // Written "<name/>" (a flag that is on) instead of "<name>value</name>".
    bool self_closing = false;
};

using XML_FIELDS = std::vector<XML_FIELD>;

// Replace the value of `name` in the list, or append it.
void set_field(XML_FIELDS& fields, std::string_view name, std::string_view value,
               bool self_closing = false);
const XML_FIELD* find_field(const XML_FIELDS& fields, std::string_view name);

struct INIT_DATA_SETTINGS {
    XML_FIELDS fields;                // top-level elements, in order
    XML_FIELDS host_info;             // inside "host_info"
    XML_FIELDS global_prefs;          // inside "global_preferences"
    std::string global_prefs_xml;     // extra raw XML inside "global_preferences"
    XML_FIELDS proxy_info;            // inside "proxy_info"
    std::string project_preferences;  // raw content; empty = no element
};

// Element names are plain XML names, so an option can never inject markup.
bool valid_element_name(std::string_view name);

// The document, or an empty string with `error` set: a bad element name, a
// value that the job's reader would refuse as too long for its field, or
// project preferences holding their own end tag.
std::string render_init_data(const INIT_DATA_SETTINGS& settings, std::string& error);

// Write the document as `path`, whole (temporary file, then rename), readable by
// its owner only since it carries the account key. Empty result or the reason.
std::string write_init_data_file(const std::string& path, const INIT_DATA_SETTINGS& settings);

}  // namespace quelk_client
