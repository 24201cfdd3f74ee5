// The two shared keys the transport tests configure, and the AES-256-CBC
// decryption with which a test opens the AuthorizationInformation the
// transport made under them.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "core/crypto_util.h"

namespace tavrik::testing {

// 32 bytes 0..31 and 32 bytes 100..131, Base64.
inline const char kSharedKey1[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const char kSharedKey2[] = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// Plain text, or "<decrypt failed>" when the key, IV or padding do not fit.
inline std::string decryptCbc(const std::string& key, const std::string& iv,
                              const std::string& cipher) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(cipher.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(&plain[0]);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u(key), u(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, u(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    return "<decrypt failed>";
  }
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

}  // namespace tavrik::testing
