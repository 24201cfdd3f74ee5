/*
 * Implements the key lookup with plain string_view searches: find the key, then the next colon,
 * then scan forward to the end of the value.
 */
#include "mgmt/json_text.h"

#include <algorithm>

namespace tavrik::mgmt {

int parseJSONResponse(std::string_view text, std::string_view key, std::string* value,
                      size_t capacity) {
  text = text.substr(0, text.find('\0'));
  key = key.substr(0, 50);
  size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  size_t colon = text.find(':', at + key.size());
  if (colon == std::string_view::npos) return -1;
  size_t start = colon + 1;
  if (start < text.size() && text[start] == '"') ++start;
  size_t end = start;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == '"' || c == '}') break;
    if (c == ',' && end + 1 < text.size() && text[end + 1] == '"') break;
  }
  if (end >= text.size()) return -1;
  // One byte stays free for the caller's terminator: capacity 10 copies at most 9 bytes, and
  // capacity 0 copies nothing but still returns 0.
  size_t room = std::min(capacity == 0 ? 0 : capacity - 1, kJsonValueLimit);
  *value = std::string(text.substr(start, std::min(end - start, room)));
  return 0;
}

}  // namespace tavrik::mgmt
