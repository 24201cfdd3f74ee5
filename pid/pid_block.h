// The values of one Pid block, independent of its form. The builders gather
// them (request values, timestamp, device hash, signed fingers) and hand them
// to the XML writer or the protocol-buffer filler, so both forms always carry
// the same values.
#pragma once

#include <string>
#include <vector>

#include "core/rd_types.h"

namespace tavrik::pid {

// Demographic values as the request gave them. A text counts as present when
// it is not empty, a character when it is not '\0', an integer when not 0.
struct DemoValues {
  std::string lang;
  PiValues pi;
  PaValues pa;
  PfaValues pfa;
};

// Presence rules shared by both forms: an address is Pa or Pfa, never both.
bool hasPi(const DemoValues& demo);
bool hasPa(const DemoValues& demo);
bool hasPfa(const DemoValues& demo);

// One captured finger with its signature.
struct BioValues {
  std::string type;     // template type, "FMR"
  std::string posh;     // position name as the request gave it
  std::string content;  // raw template bytes
  std::string bs;       // Base64 signature
};

struct PidValues {
  std::string ts;  // "%Y-%m-%dT%H:%M:%S", local time
  std::string ver;
  std::string wadh;
  bool withDemo = false;
  bool withBios = false;
  bool withPv = false;
  DemoValues demo;
  std::string dih;
  std::vector<BioValues> bios;
  std::string otp;
};

}  // namespace tavrik::pid
