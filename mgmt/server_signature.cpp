/*
 * Checks a Base64 RSA signature against the server's PEM public key. The signature is tried first
 * over the signed text and then over its SHA-256 digest. verifyOver runs a single EVP SHA-256
 * digest-verify for one message.
 */
#include "mgmt/server_signature.h"

#include "core/base64.h"
#include "core/crypto_util.h"

namespace tavrik::mgmt {
namespace {

bool verifyOver(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

bool verifyServerSignature(const std::string& publicKeyPem, const std::string& signedText,
                           const std::string& signatureBase64) {
  std::string signature;
  // An empty signature is refused before decoding, so an absent value never reaches the key.
  if (signatureBase64.empty() || base64Decode(signatureBase64, &signature) != 0) return false;
  EvpPkeyPtr key = readPemPublicKey(publicKeyPem);
  if (!key) return false;
  if (verifyOver(key.get(), signedText, signature)) return true;
  // An empty digest means hashing failed, and the second try is skipped.
  const std::string digest = sha256(signedText);
  return !digest.empty() && verifyOver(key.get(), digest, signature);
}

}  // namespace tavrik::mgmt
