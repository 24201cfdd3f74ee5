/*
 * Produces the AuthorizationInformation header value. authStringToSign joins the request fields
 * into a fixed six-line text, and iteratedSha512Hex digests it 1024 times down to 128 hex
 * characters. build_auth_header then encrypts that hex with AES-256-CBC under the decoded first
 * shared key and a fresh random IV, and puts the IV in front before Base64. requestPathOf supplies
 * the URL's path part for the signed text.
 */
#include "mgmt/request_signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/crypto_util.h"

namespace tavrik::mgmt {

namespace {

std::string toHex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0xA5 becomes "a5".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return hex;
}

std::string iteratedDigestHex(const EVP_MD* md, std::string_view data, int rounds) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) return {};
  // Each round digests the previous binary digest in place, not its hex; a rounds value of 1 or
  // less gives a single digest, and 1024 gives one digest plus 1023 re-digests.
  for (int i = 1; i < rounds; ++i) {
    if (EVP_Digest(buf, len, buf, &len, md, nullptr) != 1) return {};
  }
  return toHex(buf, len);
}

}  // namespace

std::string requestPathOf(std::string_view url) {
  size_t from = url.find("//");
  from = from == std::string_view::npos ? 0 : from + 2;
  size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return {};
  return std::string(url.substr(slash));
}

std::string iteratedSha256Hex(std::string_view data, int rounds) {
  return iteratedDigestHex(EVP_sha256(), data, rounds);
}

std::string iteratedSha512Hex(std::string_view data, int rounds) {
  return iteratedDigestHex(EVP_sha512(), data, rounds);
}

std::string authStringToSign(const std::string& path, const std::string& method,
                             std::string_view body, const std::string& sharedKey2,
                             const std::string& serviceDate) {
  return method + "\n" + std::to_string(body.size()) + "\n" + iteratedSha256Hex(body, 1024) +
         "\napplication/json\n" + serviceDate + "\nrdm/" + sharedKey2 + path + "/";
}

std::string build_auth_header(const std::string& key, const std::string& iv,
                              const std::string& text, RdLog* log) {
  // Wrong key or IV lengths return empty without a log line.
  if (key.size() != 32 || iv.size() != 16) return {};
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1) {
    log->writeLog("build_auth_header - encrypt_aes_cbc - EVP_EncryptInit_ex failed");
    return {};
  }
  // CBC with the default PKCS padding adds 1 to 16 bytes, so one extra block of room is enough.
  // The 128-character digest encrypts to 144 bytes, and IV plus cipher gives 160 bytes, or 216
  // Base64 characters.
  std::string cipher(text.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&cipher[0]);
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &n, bytes(text), static_cast<int>(text.size())) != 1) {
    log->writeLog("build_auth_header - encrypt_aes_cbc - EVP_EncryptUpdate failed");
    return {};
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    log->writeLog("build_auth_header - encrypt_aes_cbc - EVP_EncryptFinal_ex failed");
    return {};
  }
  cipher.resize(static_cast<size_t>(n + tail));
  std::string encoded;
  if (base64Encode(iv + cipher, &encoded) != 0) return {};
  return encoded;
}

std::string buildAuthorizationInformation(const std::string& path, const std::string& method,
                                          std::string_view body, const std::string& sharedKey1,
                                          const std::string& sharedKey2,
                                          const std::string& serviceDate, RdLog* log) {
  std::string digest =
      iteratedSha512Hex(authStringToSign(path, method, body, sharedKey2, serviceDate), 1024);
  if (digest.empty()) return {};
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    log->writeLog("build_auth_header - RAND_bytes generation failed");
    return {};
  }
  std::string key;
  // The first shared key is stored as Base64 and must decode to exactly the 32 bytes that AES-256
  // needs.
  if (base64Decode(sharedKey1, &key) != 0 || key.size() != 32) {
    log->writeLog("build_auth_header - base64Decode of the shared key failed");
    return {};
  }
  std::string value =
      build_auth_header(key, std::string(reinterpret_cast<char*>(iv), sizeof iv), digest, log);
  if (value.empty()) return {};
  return "auth rdm:" + sharedKey2 + ":" + value;
}

}  // namespace tavrik::mgmt
