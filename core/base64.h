// Base64 of RFC 4648: the standard alphabet, "=" padding, no line breaks.
// Every text the service exchanges in Base64 goes through these two.
#pragma once

#include <string>
#include <string_view>

namespace tavrik {

// Encodes `bytes` into `text` ((n + 2) / 3 * 4 characters; empty input gives
// an empty text). Returns 0, or -1 when memory for the output runs out.
int base64Encode(std::string_view bytes, std::string* text);

// Decodes `text` into `bytes`. Returns 0, or -1 when the length is not a
// multiple of 4, a character lies outside the alphabet, "=" appears anywhere
// but in the last two places, or memory runs out. `bytes` is left empty on
// failure.
int base64Decode(std::string_view text, std::string* bytes);

}  // namespace tavrik
