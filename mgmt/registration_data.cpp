/*
 * Builds and seals the registration request and opens the server's reply. buildRegistrationData's
 * identity JSON is sealed with AES-GCM by encryptRegistrationData under a random session key.
 * encryptSessionKeyForServer encrypts that key with RSA for the server. decryptRegistrationReply
 * opens the answer with the same session key and timestamp text, so the caller must keep both
 * between the two calls.
 */
#include "mgmt/registration_data.h"

#include <openssl/rsa.h>

#include <vector>

#include "core/base64.h"
#include "core/bounded_text.h"
#include "core/crypto_util.h"
#include "pid/envelope.h"

namespace tavrik::mgmt {

std::string serialNumberHash(const std::string& serialNo) {
  std::string digest = sha256(serialNo);
  std::string hash;
  // An empty digest is treated as a failure too, so callers only need to test for an empty result.
  if (digest.empty() || base64Encode(digest, &hash) != 0) return {};
  return hash;
}

std::string buildRegistrationData(const RdConfig& config, const RegistrationIdentity& id) {
  std::string d;
  d += "{\"serialNo\": \"" + id.serialNo;
  d += "\", \"idHash\":\"" + id.idHash;
  d += "\", \"modelId\": \"" + config.mi;
  d += "\", \"oneTimeToken\": \"" + id.token;
  d += "\", \"deviceKeyModulas\": \"" + id.modulusB64;
  d += "\", \"deviceKeyPublicExponent\": \"" + id.exponentB64;
  // The timestamp alone is written unquoted, as a JSON number.
  d += "\", \"timestamp\":" + id.ms;
  d += ", \"complianceLevel\": \"L0\", \"hostId\": \"" + id.hostId;
  d += "\"}";
  return d;
}

bool encryptSessionKeyForServer(const std::string& publicKeyPem, const std::string& sessionKey,
                                std::string* encodedB64) {
  EvpPkeyPtr key = readPemPublicKey(publicKeyPem);
  if (!key) return false;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sessionKey.data());
  size_t outLen = 0;
  // The first call, with a null output, only reports the ciphertext size (the RSA key's modulus
  // length) so the buffer can be sized; the second call encrypts.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, sessionKey.size()) != 1) return false;
  std::vector<unsigned char> out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, in, sessionKey.size()) != 1) return false;
  return base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), outLen),
                      encodedB64) == 0;
}

bool encryptRegistrationData(const std::string& sessionKey, const std::string& ts,
                             const std::string& plain, std::string* encodedB64) {
  std::string sealed;
  if (aesGcmEncrypt(sessionKey, gcmIvFromTs(ts), gcmAadFromTs(ts), plain, &sealed) != 0) {
    return false;
  }
  return base64Encode(sealed, encodedB64) == 0;
}

bool decryptRegistrationReply(const std::string& sessionKey, const std::string& ts,
                              const std::string& encodedB64, std::string* plain) {
  std::string sealed, opened;
  // Anything shorter than a GCM tag cannot hold one, so it is rejected before decryption is tried.
  if (base64Decode(encodedB64, &sealed) != 0 || sealed.size() < kGcmTagSize) return false;
  if (aesGcmDecrypt(sessionKey, gcmIvFromTs(ts), gcmAadFromTs(ts), sealed, &opened) != 0) {
    return false;
  }
  *plain = boundedCString(opened, kReplyPlainSize);
  return true;
}

}  // namespace tavrik::mgmt
