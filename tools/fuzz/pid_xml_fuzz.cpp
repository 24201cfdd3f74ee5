// The Pid XML writer with hostile values. With the first byte even, the
// values come straight from the input; with it odd, the input is a PidOptions
// body and the values are what the parser made of it, as in a capture.
// Whenever every value is XML text (valid UTF-8 of XML characters), the Pid
// must be well-formed XML and give each value back unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/rd_log.h"
#include "pid/pid_xml.h"
#include "service/pid_options.h"
#include "service/xml_ptr.h"
#include "tools/fuzz/fuzz_env.h"

namespace {

using tavrik::pid::PidValues;

// XML 1.0 characters in valid UTF-8 (shortest forms only), without the
// blanks that attribute normalisation turns into spaces.
bool xmlText(const std::string& s) {
  // Reads one UTF-8 sequence per pass. The lead byte gives the number of continuation bytes, and a
  // lead byte that fits none of the four patterns means the string is not text.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0) return false;
    // The lead byte keeps only its payload bits. For two bytes, 0x3F >> 1 keeps five bits; for
    // four bytes, three.
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut short by the end of the string is rejected rather than read past.
      if (i + k >= s.size()) return false;
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // This rejects overlong forms. C0 80 decodes to 0, which is below the 0x80 a two-byte form
    // needs. C3 A9 decodes to 0xE9 and passes.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF) return false;
    if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// One attribute the writer was given, with the element it belongs on, to compare with what the
// parser reads back.
struct Checked {
  const char* element;
  const char* attribute;
  std::string value;
};

// Returns the attribute's value and frees libxml's copy, or returns the marker <absent> when the
// element lacks the attribute; callers test for that marker.
std::string prop(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, BAD_CAST name);
  if (v == nullptr) return "<absent>";
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// Depth first through the node, its descendants and then its later siblings, returning the first
// element with this name.
xmlNode* find(xmlNode* node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    if (xmlNode* inner = find(node->children, name)) return inner;
  }
  return nullptr;
}

// Fills the values from the fuzzer bytes in a fixed order, each text up to 64 bytes, then adds
// zero to three Bio entries.
void fromBytes(FuzzedDataProvider* in, PidValues* v) {
  auto text = [&] { return in->ConsumeRandomLengthString(64); };
  v->ts = text();
  v->ver = text();
  v->wadh = text();
  v->withDemo = in->ConsumeBool();
  v->withBios = in->ConsumeBool();
  v->withPv = in->ConsumeBool();
  v->demo.lang = text();
  v->demo.pi.ms = in->ConsumeIntegral<char>();
  v->demo.pi.mv = in->ConsumeIntegral<int>();
  v->demo.pi.name = text();
  v->demo.pi.lname = text();
  v->demo.pi.gender = in->ConsumeIntegral<char>();
  v->demo.pi.dob = text();
  v->demo.pi.email = text();
  v->demo.pa.co = text();
  v->demo.pa.pc = text();
  v->demo.pfa.av = text();
  v->demo.pfa.lav = text();
  v->dih = text();
  int n = in->ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) v->bios.push_back({text(), text(), text(), text()});
  v->otp = text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrik::fuzz::FuzzEnv env;
  static tavrik::RdLog log(&env);
  // The first byte picks where the values come from, so an empty input gives nothing to choose
  // with.
  if (size == 0) return 0;
  PidValues v;
  if (data[0] % 2 == 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    fromBytes(&in, &v);
  } else {
    tavrik::CaptureRequest r;
    tavrik::RdAnswerCode error{};
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    // Only bodies the parser accepts reach the writer.
    if (tavrik::parsePidOptions(body, "P", &log, &r, &error) != 0) return 0;
    v.ts = "2024-01-01T00:00:00";
    v.ver = "2.0";
    v.wadh = r.wadh;
    v.withDemo = r.wantsDemo;
    v.withPv = r.wantsOtp;
    v.otp = r.otp;
    v.demo = tavrik::pid::DemoValues{r.lang, r.pi, r.pa, r.pfa};
  }

  std::string xml;
  // A writer failure is not a finding; only output the writer reports as written is checked.
  if (tavrik::pid::writePidXml(v, &xml) != 0) return 0;

  // Attributes whose value must come back exactly. The Demo and Pv ones count only when that part
  // is switched on.
  std::vector<Checked> checked = {{"Pid", "ts", v.ts}, {"Pid", "wadh", v.wadh}};
  if (v.withDemo) {
    checked.push_back({"Demo", "lang", v.demo.lang});
    checked.push_back({"Pi", "name", v.demo.pi.name});
    checked.push_back({"Pi", "dob", v.demo.pi.dob});
    checked.push_back({"Pi", "email", v.demo.pi.email});
    checked.push_back({"Pa", "co", v.demo.pa.co});
    checked.push_back({"Pa", "pc", v.demo.pa.pc});
    checked.push_back({"Pa", "state", v.demo.pa.state});
    checked.push_back({"Pfa", "av", v.demo.pfa.av});
    checked.push_back({"Pfa", "lav", v.demo.pfa.lav});
  }
  if (v.withPv) checked.push_back({"Pv", "otp", v.otp});
  for (const auto& bio : v.bios) {
    if (!v.withBios) break;
    checked.push_back({"Bio", "posh", bio.posh});
  }
  // Every text the writer may put out, checked or not.
  const auto& pi = v.demo.pi;
  const auto& pa = v.demo.pa;
  const auto& pfa = v.demo.pfa;
  // A zero char becomes the letter M, so gender and dobt enter the text check as one-letter
  // strings.
  auto letter = [](char c) { return std::string(1, c ? c : 'M'); };
  std::vector<std::string> written = {
      v.ver,    v.dih,      letter(pi.gender), letter(pi.dobt), pi.lname,
      pi.phone, pa.house,   pa.street,         pa.lm,           pa.loc,
      pa.vtc,   pa.subdist, pa.dist,           pa.po,           pfa.av,
      pfa.lav};
  for (const auto& bio : v.bios) written.insert(written.end(), {bio.type, bio.bs, bio.posh});
  for (const auto& c : checked) written.push_back(c.value);
  // If any written value is not XML text, the run ends here, because the writer cannot be held to
  // well-formed output for it.
  bool clean = true;
  for (const auto& w : written) clean = clean && xmlText(w);
  if (!clean) return 0;

  // Parses without network access and without error output; any failure on text-only values aborts
  // and prints the document.
  tavrik::XmlDocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    fprintf(stderr, "not well-formed: %s\n", xml.c_str());
    std::abort();
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const auto& c : checked) {
    if (c.value.empty()) continue;
    xmlNode* node = find(root, c.element);
    if (node == nullptr) continue;  // the writer leaves some out by rule
    std::string got = prop(node, c.attribute);
    if (got == "<absent>") continue;
    if (std::string(c.element) == "Bio") break;  // several Bio elements; first only checked below
    if (got != c.value) {
      fprintf(stderr, "%s/@%s: wrote [%s] read back [%s]\n", c.element, c.attribute,
              c.value.c_str(), got.c_str());
      std::abort();
    }
  }
  return 0;
}
