/*
 * Converts between bytes and RFC 4648 Base64 text. Encoding packs each 3 bytes into a 24-bit value
 * and emits four 6-bit alphabet indices. Decoding reverses this through sextet, reading trailing
 * "=" as zero bits and trimming the bytes they stand for. Both build a local string and move it
 * out only on success, so running out of memory gives -1.
 */
#include "core/base64.h"

#include <cstdint>
#include <new>

namespace tavrik {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64Encode(std::string_view bytes, std::string* text) {
  try {
    std::string out;
    // Exact output size: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                   uint32_t(uint8_t(bytes[i + 2]));
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // A 1-byte tail gives two characters and "==", a 2-byte tail three and "="; for example "M"
    // gives v = 0x4D0000, which encodes to "TQ==".
    if (rest > 0) {
      uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
      if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    *text = std::move(out);
    return 0;
  } catch (const std::bad_alloc&) {
    text->clear();
    return -1;
  }
}

int base64Decode(std::string_view text, std::string* bytes) {
  // Cleared first, so every failure return leaves `bytes` empty.
  bytes->clear();
  if (text.size() % 4 != 0) return -1;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  try {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        size_t pos = i + k;
        // Only the last `pad` positions count as zero bits; an "=" anywhere else gets -1 from
        // sextet and fails.
        int s = pos >= text.size() - pad ? 0 : sextet(text[pos]);
        if (s < 0) {
          return -1;
        }
        v = (v << 6) | uint32_t(s);
      }
      out += char((v >> 16) & 0xff);
      out += char((v >> 8) & 0xff);
      out += char(v & 0xff);
    }
    // Each "=" stands for a byte the last group never carried, so "TQ==" decodes to 3 bytes and
    // keeps 1.
    out.resize(out.size() - pad);
    *bytes = std::move(out);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace tavrik
