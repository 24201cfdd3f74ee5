// Values that come with a deployment (compiled in from the deployment folder
// chosen at build time): the management server's public keys and shared keys,
// the UIDAI encryption certificates of the three environments, and the
// provider's update key. The service's version comes from the build
// (TAVRIK_VERSION, the package version).
#pragma once

#include <string>

namespace tavrik {

struct Deployment {
  std::string mgmtPublicKeyA;  // PEM, CR LF lines
  std::string mgmtPublicKeyB;
  std::string sharedKeyA1, sharedKeyA2;  // 44 Base64 characters each
  std::string sharedKeyB1, sharedKeyB2;
  std::string uidaiCertS;  // PEM, CR LF lines
  std::string uidaiCertPP;
  std::string uidaiCertP;
  std::string updatePublicKey;  // PEM: verifies the packages an upgrade installs
};

const Deployment& deployment();

// The version this build reports as rdsVer (dot-separated numbers).
extern const char kServiceVersion[];

}  // namespace tavrik
