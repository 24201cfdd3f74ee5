// The registration request's contents: the device identity text that is
// encrypted under a one-off session key, the session key encrypted for the
// management server, and the decryption of the server's reply.
#pragma once

#include <string>

#include "core/rd_config.h"

namespace tavrik::mgmt {

// The placeholder sent while the device has no one-time token.
constexpr char kPlaceholderToken[] = "RGI-3258-2390-916";
// Capacity of the one-time token (19 characters and the terminator).
constexpr size_t kTokenSize = 20;
// Capacity of the decrypted reply (199 bytes and the terminator).
constexpr size_t kReplyPlainSize = 200;

struct RegistrationIdentity {
  std::string serialNo;
  std::string idHash;  // Base64 of SHA-256 of the serial number
  std::string token;
  std::string modulusB64;
  std::string exponentB64;
  std::string ms;  // timestamp, milliseconds since the epoch
  std::string hostId;
};

// Base64 of SHA-256 of the serial number text (44 characters); "" on failure.
std::string serialNumberHash(const std::string& serialNo);

// The JSON text that is encrypted, byte for byte as the server parses it.
std::string buildRegistrationData(const RdConfig& config, const RegistrationIdentity& id);

// RSA (PKCS#1 v1.5) of the session key with the server's public key (PEM
// "-----BEGIN PUBLIC KEY-----"), Base64. False on any failure, also a key that
// does not parse.
bool encryptSessionKeyForServer(const std::string& publicKeyPem, const std::string& sessionKey,
                                std::string* encodedB64);

// Base64 of AES-256-GCM of `plain` under the session key, with the IV and
// additional data of the 19-character local time `ts`. False on failure.
bool encryptRegistrationData(const std::string& sessionKey, const std::string& ts,
                             const std::string& plain, std::string* encodedB64);

// The inverse for the reply's "registerDeviceData": the tag (its last 16
// bytes) must authenticate the rest, else the reply counts as not decrypted.
// The plaintext is cut at the 200-byte reply buffer.
bool decryptRegistrationReply(const std::string& sessionKey, const std::string& ts,
                              const std::string& encodedB64, std::string* plain);

}  // namespace tavrik::mgmt
