// Key handling of the secure sensor: the device key is a three-key
// Triple-DES key (k1, k2, k3) given as 48 hexadecimal digits; the sensor
// encrypts each captured template under it in CBC mode with a zero IV.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::pid {

constexpr size_t kDeviceKeyBytes = 24;
// Most bytes the decryption area holds.
constexpr size_t kMaxSecureBlockBytes = 1024;
// Bytes the sensor puts before the template inside the encrypted part.
constexpr size_t kSecureHeaderBytes = 13;

// 24 key bytes from hexadecimal digits, high nibble first; a character that is
// no hexadecimal digit counts as 0, and missing digits as 0 too.
std::string deviceKeyBytes(std::string_view keyText);

// Key check value: the first 3 bytes of the Triple-DES (EDE, ECB) encryption
// of 24 zero bytes, as 6 lowercase hexadecimal digits. 0, or -1 when the
// cipher fails.
int computeKcv(std::string_view keyText, std::string* kcv);

// Triple-DES (EDE, CBC, zero IV) decryption of whole 8-byte blocks; a partial
// last block is decrypted as if zero-padded. -1 when the input exceeds 1024
// bytes or the cipher fails.
int tripleDesCbcDecrypt(std::string_view key, std::string_view ciphertext, std::string* plaintext);

// The template inside an encrypted capture of L bytes: the first
// floor(L / 8) * 8 bytes are decrypted and their first 13 bytes dropped, the
// last L mod 8 bytes follow in clear (L - 13 bytes in all). -1 when the capture
// is shorter than its header or too long to decrypt.
int decryptSecureTemplate(std::string_view key, std::string_view capture, std::string* tmpl);

}  // namespace tavrik::pid
