// Fixed-capacity protocol texts. The wire formats give many values a fixed
// size (a 50-byte device code, a 20-byte serial); we keep std::string but cut
// at the capacity exactly as the fixed buffer would (capacity - 1 characters
// plus its terminator), so no value can ever overrun anything downstream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrik {

// Copy of `src` holding at most `capacity - 1` characters (a C buffer of
// `capacity` bytes with its terminator). A zero capacity yields "".
inline std::string boundedCopy(std::string_view src, size_t capacity) {
  if (capacity == 0) return {};
  return std::string(src.substr(0, capacity - 1));
}

// Same, for UTF-8 text that peers will parse: a cut that would split a
// multi-byte character backs off to the character's first byte, so the copy
// stays valid UTF-8 (never longer than boundedCopy's).
inline std::string boundedUtf8Copy(std::string_view src, size_t capacity) {
  if (capacity == 0) return {};
  size_t n = capacity - 1;
  if (n >= src.size()) return std::string(src);
  // A continuation byte (10xxxxxx) right after the cut means it falls inside
  // a character; its lead byte is at most three bytes back.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return std::string(src.substr(0, n));
}

// Same, but a NUL inside `src` ends the text as it would in a C buffer.
inline std::string boundedCString(std::string_view src, size_t capacity) {
  auto nul = src.find('\0');
  if (nul != std::string_view::npos) src = src.substr(0, nul);
  return boundedCopy(src, capacity);
}

}  // namespace tavrik
