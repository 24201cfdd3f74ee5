// The XML form of the Pid block: one text, no declaration, no line breaks,
// pieces in a fixed order. Servers hash and compare this text, so the layout
// (including the extra space after Pfa's av and lav) must stay exactly as is.
#pragma once

#include <string>

#include "pid/pid_block.h"

namespace tavrik::pid {

// The Pid element for `values` into `xml`. Attribute values are XML-escaped
// (& < > " '); values without those characters come out unchanged. Returns
// 0, or -1 when a template could not be Base64-encoded.
int writePidXml(const PidValues& values, std::string* xml);

// `text` with the five XML special characters replaced by their entities.
std::string escapeXmlAttribute(const std::string& text);

}  // namespace tavrik::pid
