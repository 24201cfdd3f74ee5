// Base64 texts from peers: decoding never reads past the text, and whatever
// decodes encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (tavrik::base64Decode(text, &bytes) == 0) {
    if (bytes.size() > size / 4 * 3) std::abort();
    std::string again, back;
    if (tavrik::base64Encode(bytes, &again) != 0) std::abort();
    if (tavrik::base64Decode(again, &back) != 0 || back != bytes) std::abort();
  } else if (!bytes.empty()) {
    std::abort();
  }
  // The raw input as bytes: encoding round-trips.
  std::string encoded, decoded;
  if (tavrik::base64Encode(text, &encoded) != 0) std::abort();
  if (tavrik::base64Decode(encoded, &decoded) != 0 || decoded != text) std::abort();
  return 0;
}
