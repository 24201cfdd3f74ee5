/*
 * Triple-DES helpers for the secure sensor: hex key text to key bytes, a key check value, and
 * decryption of a capture's encrypted part. Each goes through desEde3, which runs OpenSSL EVP with
 * a zero IV and padding off, so callers pad or trim input to whole 8-byte blocks.
 */
#include "pid/secure_cipher.h"

#include <openssl/evp.h>

#include "core/crypto_util.h"

namespace tavrik::pid {
namespace {

// Any non-hex character counts as 0, so "G1" reads as 0x01.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Raw Triple-DES over whole blocks, no padding.
int desEde3(const EVP_CIPHER* cipher, bool encrypt, std::string_view key, std::string_view in,
            std::string* out) {
  if (key.size() != kDeviceKeyBytes || in.size() % 8 != 0) return -1;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  const unsigned char iv[8] = {0};
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, iv, encrypt ? 1 : 0) != 1) return -1;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return -1;
  // Eight spare bytes leave room for EVP_CipherFinal_ex. With padding off it adds none, and empty
  // input yields an empty result.
  std::string buffer(in.size() + 8, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(buffer.data());
  int n = 0;
  int tail = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return -1;
  }
  if (EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) return -1;
  buffer.resize(static_cast<size_t>(n + tail));
  *out = std::move(buffer);
  return 0;
}

}  // namespace

std::string deviceKeyBytes(std::string_view keyText) {
  std::string key(kDeviceKeyBytes, '\0');
  // Two hex characters per byte, high nibble first: "1A2B" gives 0x1A then 0x2B. Short text leaves
  // the remaining bytes zero, and characters beyond kDeviceKeyBytes*2 are ignored.
  for (size_t i = 0; i < kDeviceKeyBytes * 2 && i < keyText.size(); ++i) {
    const int v = nibble(keyText[i]);
    key[i / 2] = static_cast<char>(key[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return key;
}

int computeKcv(std::string_view keyText, std::string* kcv) {
  std::string encrypted;
  const std::string zeros(kDeviceKeyBytes, '\0');
  if (desEde3(EVP_des_ede3_ecb(), true, deviceKeyBytes(keyText), zeros, &encrypted) != 0) {
    return -1;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // First three encrypted bytes, as six lowercase hex characters.
  for (size_t i = 0; i < 3; ++i) {
    const auto b = static_cast<unsigned char>(encrypted[i]);
    text += kHex[b >> 4];
    text += kHex[b & 0x0f];
  }
  *kcv = text;
  return 0;
}

int tripleDesCbcDecrypt(std::string_view key, std::string_view ciphertext, std::string* plaintext) {
  std::string padded(ciphertext);
  // Zero-pads to whole blocks, e.g. 13 bytes become 16, before the size limit is checked.
  padded.resize((ciphertext.size() + 7) / 8 * 8, '\0');
  if (padded.size() > kMaxSecureBlockBytes) return -1;
  return desEde3(EVP_des_ede3_cbc(), false, key, padded, plaintext);
}

int decryptSecureTemplate(std::string_view key, std::string_view capture, std::string* tmpl) {
  // Only the whole-block prefix is decrypted. For a 37-byte capture that is 32 bytes; its
  // plaintext loses the header, and the 5 trailing bytes are appended unchanged.
  const size_t blockPart = capture.size() / 8 * 8;
  if (blockPart < kSecureHeaderBytes) return -1;
  std::string plain;
  if (tripleDesCbcDecrypt(key, capture.substr(0, blockPart), &plain) != 0) return -1;
  *tmpl = plain.substr(kSecureHeaderBytes);
  tmpl->append(capture.substr(blockPart));
  return 0;
}

}  // namespace tavrik::pid
