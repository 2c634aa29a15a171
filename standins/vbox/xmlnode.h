// A minimal XML tree for the settings files this stand-in writes itself:
// elements, attributes and text; no namespaces, DTDs or processing beyond <?xml?>.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vbsi {

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<XmlNode> children;
    std::string text;

    const std::string* find_attr(const std::string& key) const;
    std::string attr(const std::string& key, const std::string& def = "") const;
    long long attr_int(const std::string& key, long long def) const;
    bool attr_bool(const std::string& key, bool def) const;
    XmlNode& set(const std::string& key, const std::string& value);
    XmlNode& set(const std::string& key, long long value);
    XmlNode& set_bool(const std::string& key, bool value);
    const XmlNode* child(const std::string& name) const;
    std::vector<const XmlNode*> all(const std::string& name) const;
    XmlNode& add(const std::string& name);
};

std::optional<XmlNode> xml_parse(const std::string& text);
std::string xml_write(const XmlNode& root);

}  // namespace vbsi
