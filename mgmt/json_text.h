// parseJSONResponse: the key lookup every server answer is read with. It is
// a text search, not a JSON parser, and its quirks are part of the protocol:
// the server signs values as this lookup finds them, so it must stay exactly
// as it is (a key matches inside a longer key or a value; no blank is skipped
// after the colon; escaped quotes are not recognised).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrik::mgmt {

// The lookup never copies more than this many bytes of a value.
constexpr size_t kJsonValueLimit = 3000;

// Finds `key` (its first 50 characters) in `text` (up to its first NUL) and
// writes the value after the next ":" into `value`: a quoted value up to its
// closing quote, anything else up to the first quote, "}" or "," directly
// followed by a quote. `capacity` is the caller's buffer with its terminator:
// a longer value is cut to capacity - 1 bytes (and never past the limit).
// Returns 0 when found, -1 when not; `value` is untouched on -1.
int parseJSONResponse(std::string_view text, std::string_view key, std::string* value,
                      size_t capacity = kJsonValueLimit);

}  // namespace tavrik::mgmt
