// The encryption envelope of a Pid block: a fresh 32-byte session key
// encrypted under the UIDAI certificate's RSA key (skey), the block's SHA-256
// under AES-256-GCM (hmac), the block itself under AES-256-GCM behind its
// timestamp (data), and the certificate's expiry date (ci).
//
// The GCM IV and additional data come from the block timestamp ts, the
// 19-character local time "%Y-%m-%dT%H:%M:%S": the IV is its last 12
// characters, the additional data its last 16. The authentication server
// derives them the same way from the ts that prefixes data.
#pragma once

#include <string>
#include <string_view>

namespace tavrik {

// Outcome of the envelope steps; the text is the word the builders log.
enum class EnvelopeStatus { kOk = 0, kRsaEncryptFailed, kRsaBase64Failed, kAesEncryptFailed };
// "RSA_ENCRYPT_FAILED", "RSA_BASE64_FAILED", "AES_ENCRYPT_FAILED", or "" for kOk.
const char* envelopeStatusText(EnvelopeStatus status);

constexpr size_t kSessionKeySize = 32;
constexpr size_t kGcmIvSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kTsSize = 19;
// Capacity of the UIDAI certificate buffer the PEM text comes from.
constexpr size_t kUidaiCertCapacity = 2500;

// IV and additional data of a 19-character ts; empty when ts has another length.
std::string gcmIvFromTs(std::string_view ts);
std::string gcmAadFromTs(std::string_view ts);

// AES-256-GCM of `plaintext` with a 32-byte key and 12-byte IV; `out` gets the
// ciphertext (same length) followed by the 16-byte tag. Returns 0 or -1.
int aesGcmEncrypt(std::string_view key, std::string_view iv, std::string_view aad,
                  std::string_view plaintext, std::string* out);
// The inverse: `in` is ciphertext followed by the tag; fails (-1) when the tag
// does not authenticate key, IV, additional data and ciphertext.
int aesGcmDecrypt(std::string_view key, std::string_view iv, std::string_view aad,
                  std::string_view in, std::string* plaintext);

// Makes a new random session key and encrypts it (RSA, PKCS#1 v1.5 padding)
// under the public key of `uidaiCert` (PEM, read up to its first NUL and at
// most 2500 characters). `skey` is the Base64 of the RSA output.
EnvelopeStatus encryptSessionKey(std::string_view uidaiCert, std::string* sessionKey,
                                 std::string* skey);

// hmac: Base64 of AES-256-GCM(digest) and tag; `digest` is the 32-byte
// SHA-256 of the Pid, always 64 characters.
EnvelopeStatus encryptHmac(std::string_view digest, std::string_view sessionKey,
                           std::string_view ts, std::string* hmac);

// data: Base64 of ts, then AES-256-GCM(pid) and tag.
EnvelopeStatus encryptPidData(std::string_view pid, std::string_view sessionKey,
                              std::string_view ts, std::string* data);

// The notAfter time of `uidaiCert` as OpenSSL prints it, e.g.
// "Jan  5 10:00:00 2030 GMT". Returns 0, or -1 when the text is no certificate.
int getUidaiCertExpiry(std::string_view uidaiCert, std::string* expiry);

// ci from a printed expiry time: year, two-digit month, two-digit day run
// together ("20300105"); month 00 when the first word is no month name. At
// most 11 characters.
std::string formatExpiry(std::string_view printed);

}  // namespace tavrik
