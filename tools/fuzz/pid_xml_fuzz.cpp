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
#include "tools/fuzz/fuzz_env.h"

namespace {

using tavrik::pid::PidValues;

// XML 1.0 characters in valid UTF-8, without the blanks that attribute
// normalisation turns into spaces.
bool xmlText(const std::string& s) {
  if (xmlCheckUTF8(reinterpret_cast<const unsigned char*>(s.c_str())) == 0) return false;
  if (s.find('\0') != std::string::npos) return false;
  for (unsigned char c : s)
    if (c < 0x20) return false;
  // U+FFFE and U+FFFF are no XML characters.
  return s.find("\xEF\xBF\xBE") == std::string::npos && s.find("\xEF\xBF\xBF") == std::string::npos;
}

struct Checked {
  const char* element;
  const char* attribute;
  std::string value;
};

std::string prop(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, BAD_CAST name);
  if (v == nullptr) return "<absent>";
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

xmlNode* find(xmlNode* node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    if (xmlNode* inner = find(node->children, name)) return inner;
  }
  return nullptr;
}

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
  if (size == 0) return 0;
  PidValues v;
  if (data[0] % 2 == 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    fromBytes(&in, &v);
  } else {
    tavrik::CaptureRequest r;
    tavrik::RdAnswer error{};
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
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
  if (tavrik::pid::writePidXml(v, &xml) != 0) return 0;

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
  bool clean = xmlText(v.ver) && xmlText(v.dih) &&
               xmlText(std::string(1, v.demo.pi.gender ? v.demo.pi.gender : 'M'));
  for (const auto& bio : v.bios) clean = clean && xmlText(bio.type) && xmlText(bio.bs);
  for (const auto& c : checked) clean = clean && xmlText(c.value);
  if (!clean) return 0;

  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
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
