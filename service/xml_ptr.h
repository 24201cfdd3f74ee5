// Owning pointers for libxml2's objects. The service is the one part that
// parses XML (PidOptions), so they live here rather than in core, which
// does not depend on libxml2.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <memory>

namespace tavrik {

// xmlFree is a variable (the allocator libxml2 was set up with), so it
// cannot be a template argument the way the OpenSSL free functions are.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

}  // namespace tavrik
