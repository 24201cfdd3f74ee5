/*
 * Pure rules mapping the sensor's descriptor, model name and enumeration name to firmware details,
 * model identifier and serial number, plus the host identifier's form and a one-day test on
 * millisecond timestamps.
 */
#include "lifecycle/device_identity.h"

#include <cstdint>
#include <cstdlib>

#include "core/text_util.h"

namespace tavrik {
namespace {

// One day less one millisecond, so a full day counts: "86400000" minus "0" gives 1, "86399999"
// gives 0.
constexpr int64_t kDayMs = 86399999;

int64_t toMs(const std::string& text) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // An empty text or trailing non-digits ("12x") give 0 rather than the parsed prefix.
  if (text.empty() || end == nullptr || *end != '\0') return 0;
  return static_cast<int64_t>(v);
}

// Explicit ranges keep the test independent of the locale, unlike isalnum.
bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int firmwareDetails(const std::string& descriptor) {
  return contains(descriptor, "TSX_BACKWARD_COMPATIBILITY") &&
                 contains(descriptor, "TSX_LEGACY_USB_ID")
             ? 2
             : 1;
}

bool declaresForcedEncryption(const std::string& descriptor) {
  return contains(descriptor, "TSX_FORCE_ENCRYPTION");
}

std::string modelIdForName(const std::string& modelName) {
  if (modelName == "QDK-E" || modelName == "TSX4100-E") return "TSX4100EL0SW";
  if (modelName == "QDK-E2" || modelName == "TSX4100-E2") return "TSX4100E2L0SW";
  if (modelName == "TSX4100-E3") return "TSX4100E3L0SW";
  return {};
}

std::string serialPart(const std::string& enumerationName) {
  // Only the first dash splits: "TSX-AB12-R2" gives "AB12-R2".
  size_t dash = enumerationName.find('-');
  return dash == std::string::npos ? enumerationName : enumerationName.substr(dash + 1);
}

std::string cutRevision(const std::string& serialPart) {
  // Each suffix is searched over the whole text in turn, so "-R" wins even after an earlier "_R":
  // "AB12_R3-R1" gives "AB12_R3".
  for (const char* suffix : {"-R", "_R", " R"}) {
    size_t at = serialPart.find(suffix);
    if (at != std::string::npos) return serialPart.substr(0, at);
  }
  return serialPart;
}

bool isCleanSerial(const std::string& serial) {
  if (serial.empty()) return false;
  for (char c : serial) {
    if (!isAsciiAlnum(c)) return false;
  }
  return true;
}

std::string hostIdFromMachineId(const std::string& machineId) {
  std::string out;
  for (char c : machineId) {
    if (c != '-') out += c;
  }
  return out;
}

int dayPassed(const std::string& nowMs, const std::string& lastMs) {
  return toMs(nowMs) - toMs(lastMs) > kDayMs ? 1 : 0;
}

}  // namespace tavrik
