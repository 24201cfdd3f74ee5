// Checks the management server's signatures: RSA, PKCS#1 v1.5 with SHA-256,
// sent as Base64, verified with the server's public key from the settings.
// Used for the key-rotation answer and for the telemetry commands.
#pragma once

#include <string>

namespace tavrik::mgmt {

// True when `signatureBase64` is the server's signature under `publicKeyPem`
// ("-----BEGIN PUBLIC KEY-----") of `signedText`, or of the SHA-256 digest of
// `signedText`: "signed over the SHA-256 digest" is read both ways by servers. A key that does not
// parse or a signature that is no Base64 counts as invalid.
bool verifyServerSignature(const std::string& publicKeyPem, const std::string& signedText,
                           const std::string& signatureBase64);

}  // namespace tavrik::mgmt
