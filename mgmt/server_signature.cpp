#include "mgmt/server_signature.h"

#include "core/base64.h"
#include "core/crypto_util.h"

namespace tavrik::mgmt {

bool verifyServerSignature(const std::string& publicKeyPem, const std::string& signedText,
                           const std::string& signatureBase64) {
  std::string signature;
  if (signatureBase64.empty() || base64Decode(signatureBase64, &signature) != 0) return false;
  EvpPkeyPtr key = readPemPublicKey(publicKeyPem);
  if (!key) return false;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size()) == 1;
}

}  // namespace tavrik::mgmt
