// Settings files as XML: a machine's hardware, snapshots and media, and the banner every
// file VirtualBox writes starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state.h"
#include "xmlnode.h"

namespace vbsi {

void hw_to_xml(const Hardware& h, XmlNode& hw);
void hw_from_xml(const XmlNode& hw, Hardware& h);
void snapshot_to_xml(const Snapshot& s, XmlNode& n);
void snapshot_from_xml(const XmlNode& n, Snapshot& s);
void media_to_xml(const std::vector<Medium>& media, XmlNode& reg);
void media_from_xml(const XmlNode& reg, std::vector<Medium>& media);
// "2024-03-01T10:11:12.345..." in milliseconds since the epoch, 0 when unreadable.
int64_t parse_iso_ms(const std::string& s);
// The XML text of root with VirtualBox's "DO NOT EDIT" comment after the declaration.
std::string with_banner(const XmlNode& root);

}  // namespace vbsi
