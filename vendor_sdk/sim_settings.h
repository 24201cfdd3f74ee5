// What the simulated sensor does, read from the control file named by $TAVRIK_SIM.
#ifndef TAVRIK_VENDOR_SDK_SIM_SETTINGS_H_
#define TAVRIK_VENDOR_SDK_SIM_SETTINGS_H_

#include <cstdint>
#include <string>

namespace tavrik_sim {

struct SimSettings {
  bool attached = true;
  std::string name = "TSX4100E3-23410A0117_R1";
  std::string descriptor;  // set from the defaults by ParseSimSettings
  int captureResult = 0;
  int captureMs = 400;
  int minutiae = -1;   // -1: a plausible spread per capture
  int quality = -1;    // the callback's score byte, 0..255; -1: a plausible spread per capture
  std::string keyHex;  // 48 hex digits; empty: no key given in the file
  bool forceEncryption = false;
  long long finger = -1;  // the finger on the sensor; -1: a different finger for every capture
  uint16_t imageRows = 400;
  uint16_t imageCols = 256;
  std::string overlapLog;  // file that gets a line whenever captures overlap; empty: none
};

// Parses "key: value" lines (also "key=value"); unknown keys and bad values keep the default.
SimSettings ParseSimSettings(const std::string& text);
// Defaults when $TAVRIK_SIM is unset or its file cannot be read.
SimSettings ReadSimSettings();
// The descriptor the sensor reports: the configured text, with the forced-encryption line.
std::string EffectiveDescriptor(const SimSettings& settings);

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SIM_SETTINGS_H_
