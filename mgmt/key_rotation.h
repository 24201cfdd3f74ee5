// Key rotation: gives the key in "tsxDevice.p12" a certificate issued by the
// management server. A signed POST offers the public key and receives the
// device certificate, the UIDAI certificate and a transaction id; the service
// checks the answer's signature, installs the certificate and the checksum of
// the UIDAI certificate, and confirms with a signed PUT to
// "<key-rotation URL>/<txnId>".
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"

namespace tavrik::mgmt {

// After registration: makes a new key pair in the new key store, signs the
// POST with the registration key of the temporary key store (which the server
// knows), and uses the server URLs registration read. Once the PUT succeeded
// the new key store replaces the device key store: 0. -1 otherwise, with the
// temporary and new key stores deleted and the device key store untouched.
int rotateKeyAfterRegistration(const ExchangeContext& ctx, const DeviceFiles& files,
                               const std::string& hostId, const std::string& serialNo,
                               const std::string& deviceCode, const RdServerUrls& urls,
                               RdConfig config);

// On the server's "_RDM_RotateKey": offers the key already in the key store
// again and signs with it; the device code comes from the key store and the
// URLs from the settings. 0 when the PUT succeeded; -1 otherwise (no file is
// deleted).
int rotateKeyOnCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                       const std::string& hostId, const std::string& serialNo, RdConfig config);

// ---- the pieces, for tests ------------------------------------------------

// The answer of the POST, every value cut at the 3000-byte answer buffer.
struct KeyRotationAnswer {
  std::string status, txnId, uidaiCert, uidaiKeyModulas, uidaiKeyPublicExponent, uidaiCI,
      signedDeviceCert, deviceCode, timestamp, uidaiPreProdCI, uidaiPreProdKeyModulas,
      uidaiPreProdKeyPublicExponent, errorCode, errorMessage, signature;
};
KeyRotationAnswer readKeyRotationAnswer(const std::string& answer);
// The text the server signs for its answer (device certificate without CR LF).
std::string keyRotationAnswerSignedText(const KeyRotationAnswer& a);

std::string buildKeyRotationPost(const RdConfig& config, const std::string& deviceCode,
                                 const std::string& ms, const std::string& modulusB64,
                                 const std::string& exponentB64, const std::string& signatureB64,
                                 const std::string& hostId);
std::string buildKeyRotationPut(const RdConfig& config, const std::string& deviceCode,
                                const std::string& ms, const std::string& txnId,
                                const std::string& errorMessage, const std::string& signatureB64,
                                const std::string& hostId);

}  // namespace tavrik::mgmt
