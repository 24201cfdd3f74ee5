/*
 * Writes PidValues as the XML Pid element by appending pieces to one string: Pid's ts, ver and
 * wadh, then optional Demo, Bios and Pv children. Small helpers each add one attribute. attr
 * always writes, while attrIf and the zero checks skip absent values, and every value passes
 * through escapeXmlAttribute. The order of the append calls is exactly the layout servers receive.
 * The text is built in a local string and handed to the caller only on success.
 */
#include "pid/pid_xml.h"

#include <utility>

#include "core/base64.h"

namespace tavrik::pid {
namespace {

// Integer attributes of the block (mv, lmv, age). The protocol's values are
// at most two digits; a larger one is written whole rather than cut.
std::string number(int value) {
  return std::to_string(value);
}

void attr(std::string* out, const char* name, const std::string& value) {
  // Each attribute brings its own leading space, so callers append straight after the element
  // name.
  out->append(" ").append(name).append("=\"").append(escapeXmlAttribute(value)).append("\"");
}

void attrIf(std::string* out, const char* name, const std::string& value) {
  if (!value.empty()) attr(out, name, value);
}

// A one-character value as text. Only a byte that is a whole character on
// its own (ASCII) is written: a lone byte of a longer one is not UTF-8.
void attrChar(std::string* out, const char* name, char value) {
  // Zero means not given. 'M' gives gender="M", while a byte such as 0xC3 is dropped.
  if (value != 0 && static_cast<unsigned char>(value) < 0x80)
    attr(out, name, std::string(1, value));
}

void writePi(const DemoValues& d, std::string* out) {
  const auto& p = d.pi;
  const bool lang = !d.lang.empty();
  out->append("<Pi");
  const bool partial = p.ms == 'P';
  attr(out, "ms", partial ? "P" : "E");
  if (partial) attr(out, "mv", number(p.mv));
  attrIf(out, "name", p.name);
  // lname and lmv appear only when Demo has a lang, the same rule the protocol-buffer form uses.
  if (lang) attrIf(out, "lname", p.lname);
  if (lang && p.lmv != 0) attr(out, "lmv", number(p.lmv));
  attrChar(out, "gender", p.gender);
  attrIf(out, "dob", p.dob);
  attrChar(out, "dobt", p.dobt);
  if (p.age != 0) attr(out, "age", number(p.age));
  attrIf(out, "phone", p.phone);
  attrIf(out, "email", p.email);
  out->append("/>");
}

void writePa(const PaValues& a, std::string* out) {
  out->append("<Pa");
  attr(out, "ms", "E");
  attrIf(out, "co", a.co);
  attrIf(out, "house", a.house);
  attrIf(out, "street", a.street);
  attrIf(out, "lm", a.lm);
  attrIf(out, "loc", a.loc);
  attrIf(out, "vtc", a.vtc);
  attrIf(out, "subdist", a.subdist);
  attrIf(out, "dist", a.dist);
  attrIf(out, "state", a.state);
  attrIf(out, "pc", a.pc);
  attrIf(out, "po", a.po);
  out->append("/>");
}

// av and lav are each followed by one space: peers that already verify our
// blocks expect this exact text.
void writePfa(const DemoValues& d, std::string* out) {
  const auto& f = d.pfa;
  const bool lang = !d.lang.empty();
  out->append("<Pfa");
  const bool partial = f.ms == 'P';
  attr(out, "ms", partial ? "P" : "E");
  if (partial) attr(out, "mv", number(f.mv));
  if (!f.av.empty()) {
    attr(out, "av", f.av);
    // With av="x" and no lav or lmv, the element ends as av="x" />.
    out->append(" ");
  }
  if (lang && !f.lav.empty()) {
    attr(out, "lav", f.lav);
    out->append(" ");
  }
  if (lang && f.lmv != 0) attr(out, "lmv", number(f.lmv));
  out->append("/>");
}

void writeDemo(const DemoValues& d, std::string* out) {
  out->append("<Demo");
  // Demo is always opened and closed, even when none of Pi, Pa or Pfa is written; Pa wins over
  // Pfa.
  attrIf(out, "lang", d.lang);
  out->append(">");
  if (hasPi(d)) writePi(d, out);
  if (hasPa(d)) {
    writePa(d.pa, out);
  } else if (hasPfa(d)) {
    writePfa(d, out);
  }
  out->append("</Demo>");
}

int writeBios(const PidValues& v, std::string* out) {
  out->append("<Bios");
  attr(out, "dih", v.dih);
  out->append(">");
  for (const BioValues& bio : v.bios) {
    out->append("<Bio");
    attr(out, "type", bio.type);
    attr(out, "posh", bio.posh);
    attr(out, "bs", bio.bs);
    std::string content;
    // On failure the partly written Bios stays in out, but writePidXml then drops out, so the
    // caller's xml is left unchanged.
    if (base64Encode(bio.content, &content) != 0) return -1;
    out->append(">").append(content).append("</Bio>");
  }
  out->append("</Bios>");
  return 0;
}

}  // namespace

std::string escapeXmlAttribute(const std::string& text) {
  // Text with none of the five characters is returned as a plain copy. The 16 extra reserved bytes
  // leave room for a few entities before the string grows.
  if (text.find_first_of("&<>\"'") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int writePidXml(const PidValues& v, std::string* xml) {
  std::string out = "<Pid";
  attr(&out, "ts", v.ts);
  attr(&out, "ver", v.ver);
  // ts, ver and wadh are written even when empty, e.g. wadh="".
  attr(&out, "wadh", v.wadh);
  out.append(">");
  if (v.withDemo) writeDemo(v.demo, &out);
  if (v.withBios && writeBios(v, &out) != 0) return -1;
  if (v.withPv) {
    out.append("<Pv");
    attr(&out, "otp", v.otp);
    out.append("/>");
  }
  out.append("</Pid>");
  *xml = std::move(out);
  return 0;
}

}  // namespace tavrik::pid
