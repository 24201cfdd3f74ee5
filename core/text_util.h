// Small text helpers every layer above core shares, so each is written once.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrik {

// Decimal conversion as atoi does it: leading blanks, a sign and the leading
// digits; 0 for anything else. Settings values and PidOptions numbers are
// read this way, so "12ab" is 12 and "x" is 0.
inline int leadingInt(const std::string& text) {
  return std::atoi(text.c_str());
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace tavrik
