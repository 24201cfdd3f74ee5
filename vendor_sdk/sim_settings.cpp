/*
 * Turns the control file into SimSettings. ReadSimSettings loads the whole file named by the
 * environment variable. ParseSimSettings splits the text into trimmed key/value lines, and Apply
 * writes each recognised key over the defaults. EffectiveDescriptor adds the forced-encryption
 * line to the descriptor text.
 */
#include "sim_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrik_sim {
namespace {

const char kDefaultDescriptor[] =
    "Product Name: TSX4100-E3\n"
    "Manufacturer: Tavrik Biometrics\n"
    "Sensor: optical 500 dpi\n"
    "Firmware Release: 11.02.c\n"
    "Firmware Options: TSX_BACKWARD_COMPATIBILITY TSX_LEGACY_USB_ID\n";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "\n" in the file stands for a line break (and "\r" for a carriage return).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
      out += s[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ToLong(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Any trailing character rejects the value, so "400ms" is not a number and the field keeps its
  // default.
  if (end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

void Apply(SimSettings& st, const std::string& key, const std::string& value) {
  long long n = 0;
  // Keys are matched exactly and case-sensitively, and numeric keys ignore non-numeric values; a
  // key that appears again overrides the earlier line.
  bool isNum = ToLong(value, n);
  if (key == "attached" && isNum) st.attached = n != 0;
  if (key == "name") st.name = value;
  if (key == "descriptor") st.descriptor = Unescape(value);
  if (key == "capture_result" && isNum) st.captureResult = static_cast<int>(n);
  // An out-of-range duration is ignored rather than clamped.
  if (key == "capture_ms" && isNum && n >= 0 && n <= 600000) st.captureMs = static_cast<int>(n);
  // A negative count keeps -1 (a random spread per capture), and a count above 160 is capped at
  // the record limit.
  if (key == "minutiae" && isNum && n >= 0) st.minutiae = static_cast<int>(n > 160 ? 160 : n);
  if (key == "quality" && isNum && n >= 0) st.quality = static_cast<int>(n > 255 ? 255 : n);
  if (key == "key") st.keyHex = value;
  if (key == "force_encryption" && isNum) st.forceEncryption = n != 0;
  // Any negative number, not only -1, gives a new finger per capture, because Acquire tests finger
  // >= 0.
  if (key == "finger" && isNum) st.finger = n;
  if (key == "overlap_log") st.overlapLog = value;
  if (key == "image") {
    // Only these two sizes are accepted; any other text keeps 256 wide by 400 high.
    if (value == "416x416") st.imageRows = st.imageCols = 416;
    if (value == "256x400") {
      st.imageCols = 256;
      st.imageRows = 400;
    }
  }
}

}  // namespace

SimSettings ParseSimSettings(const std::string& text) {
  SimSettings st;
  st.descriptor = kDefaultDescriptor;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // The split is at the first ':' or '=', so a value may itself contain either, e.g.
    // "descriptor: Product Name: X".
    size_t sep = t.find_first_of(":=");
    if (sep == std::string::npos) continue;
    Apply(st, Trim(t.substr(0, sep)), Trim(t.substr(sep + 1)));
  }
  return st;
}

SimSettings ReadSimSettings() {
  const char* path = std::getenv("TAVRIK_SIM");
  std::string text;
  // An empty variable counts as unset, and an unreadable file leaves text empty; both yield the
  // defaults.
  if (path != nullptr && *path != '\0') {
    std::ifstream f(path, std::ios::binary);
    if (f) {
      std::ostringstream buf;
      buf << f.rdbuf();
      text = buf.str();
    }
  }
  return ParseSimSettings(text);
}

std::string EffectiveDescriptor(const SimSettings& settings) {
  std::string d = settings.descriptor;
  if (settings.forceEncryption) {
    // Example: a descriptor "A" becomes "A\n" followed by the Security line, while an empty
    // descriptor gets only the added line.
    if (!d.empty() && d.back() != '\n') d += '\n';
    d += "Security: TSX_FORCE_ENCRYPTION\n";
  }
  return d;
}

}  // namespace tavrik_sim
