/*
 * Triple-DES helpers over OpenSSL's EVP interface: CBC encryption and a three-byte key check
 * value, both through one unpadded runner with a zero IV, plus a parser for a key written as 48
 * hex digits.
 */
#include "sim_crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace tavrik_sim {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool Run(const EVP_CIPHER* cipher, const TdesKey& key, const uint8_t* in, size_t size,
         uint8_t* out) {
  // Input must be whole 8-byte blocks and fit the int length EVP takes; empty input succeeds and
  // writes nothing.
  if (size % 8 != 0 || size > 0x7FFFFFFF) return false;
  if (size == 0) return true;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  static const uint8_t kZeroIv[8] = {0};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), kZeroIv) != 1) {
    return false;
  }
  // With padding off, the output is exactly as long as the input, which the final length test
  // confirms.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1) return false;
  return static_cast<size_t>(len + fin) == size;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TdesCbcEncrypt(const TdesKey& key, const uint8_t* in, size_t size, uint8_t* out) {
  return Run(EVP_des_ede3_cbc(), key, in, size, out);
}

bool TdesKcv(const TdesKey& key, uint8_t kcv[3]) {
  uint8_t zeros[8] = {0}, enc[8] = {0};
  // The check value is the first three bytes of one zero block encrypted in ECB mode.
  if (!Run(EVP_des_ede3_ecb(), key, zeros, sizeof zeros, enc)) return false;
  kcv[0] = enc[0];
  kcv[1] = enc[1];
  kcv[2] = enc[2];
  return true;
}

bool ParseHexKey(const std::string& hex, TdesKey& key) {
  if (hex.size() != 48) return false;
  // Each byte is two hex digits, high first, so "a0" gives 160; any other character fails the
  // whole key.
  for (size_t i = 0; i < 24; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace tavrik_sim
