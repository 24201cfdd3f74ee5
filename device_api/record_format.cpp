/*
 * Builds the byte layouts and caller buffers of the device library: quality class bands, a finger
 * image record header, the model text of a product descriptor, the numbered finger label, and
 * copies handed to callers. Every function works only on its arguments and keeps no state; HandOut
 * returns malloc'ed memory the caller must release, while CopyText writes into a buffer the caller
 * owns.
 */
#include "device_api/record_format.h"

#include <cstdlib>
#include <cstring>

namespace tavrik_api {
namespace {

// Writes the low `bytes` bytes of v, most significant first; v 500 with 2 bytes gives 0x01 0xF4,
// and higher bytes are dropped.
void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// A score of 85 gives 2, 100 or 250 gives 1, and 40 or any negative score gives 5.
int QualityClass(int score) {
  if (score >= 100) return 1;
  if (score >= 81) return 2;
  if (score >= 61) return 3;
  if (score >= 41) return 4;
  return 5;
}

std::vector<uint8_t> FirHeader(size_t imageBytes, uint8_t compression, uint16_t rows,
                               uint16_t cols) {
  // Lengths are written at their full field width, so large compressed images stay correct.
  std::vector<uint8_t> h = {'F', 'I', 'R', 0, '0', '1', '0', 0};
  // The record length counts the 46 header bytes plus the image, so 102400 image bytes give
  // 102446.
  PutBE(h, kFirHeaderSize + imageBytes, 6);
  PutBE(h, 0, 2);   // capture device id
  PutBE(h, 31, 2);  // image acquisition level
  h.push_back(1);   // fingers
  h.push_back(1);   // scale units: pixels per inch
  for (int i = 0; i < 4; ++i) PutBE(h, 500, 2);
  h.push_back(8);  // pixel depth
  h.push_back(compression);
  PutBE(h, 0, 2);
  // The view length counts 14 bytes: this 4-byte field and the ten bytes up to the final zero,
  // plus the image; together with the 32 bytes before it the header comes to 46.
  PutBE(h, 14 + imageBytes, 4);
  h.push_back(0);  // finger position
  h.push_back(1);  // views
  h.push_back(1);  // view number
  h.push_back(0);  // quality
  h.push_back(0);  // impression type
  PutBE(h, cols, 2);
  PutBE(h, rows, 2);
  h.push_back(0);
  return h;
}

bool ModelName(const char* descriptor, size_t length, size_t maxChars, std::string& model) {
  static const char kKey[] = "Product Name:";
  const size_t keyLen = sizeof kKey - 1;
  std::string text(descriptor, length);
  size_t at = text.find(kKey);
  if (at == std::string::npos) return false;
  // Skips spaces and punctuation after the key up to the first letter or digit.
  size_t i = at + keyLen;
  while (i < text.size() && !IsAlnum(text[i])) ++i;
  size_t end = text.find_first_of("\r\n", i);
  if (end == std::string::npos) end = text.size();
  // The model ends at a CR, an LF or the end of the text and is cut to maxChars; when nothing
  // follows the key it is empty and the result is still true.
  model = text.substr(i, std::min(end - i, maxChars));
  return true;
}

std::string FfHeader(int number, const char* finger) {
  if (number == 0) return "";
  // As "%03d": the width of 3 includes a minus sign.
  const bool negative = number < 0;
  // Negated in long long, so INT_MIN does not overflow.
  std::string digits = std::to_string(negative ? -static_cast<long long>(number) : number);
  // 7 gives "007", -5 gives "-05", and -123 stays "-123".
  const size_t width = negative ? 2 : 3;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  if (negative) digits.insert(0, "-");
  std::string header = digits + (finger != nullptr ? finger : "");
  if (header.size() > 59) header.resize(59);
  return header;
}

uint8_t* HandOut(const std::vector<const std::vector<uint8_t>*>& pieces, size_t& length) {
  length = 0;
  for (const auto* p : pieces) length += p->size();
  if (length == 0) return nullptr;
  // One extra byte holds the trailing zero; length does not count it.
  auto* out = static_cast<uint8_t*>(std::malloc(length + 1));
  if (out == nullptr) {
    length = 0;
    return nullptr;
  }
  size_t at = 0;
  for (const auto* p : pieces) {
    if (!p->empty()) std::memcpy(out + at, p->data(), p->size());
    at += p->size();
  }
  out[length] = 0;
  return out;
}

void CopyText(const std::string& text, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  // Capacity 20 and 25 characters of text copy 19 characters and the terminator.
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace tavrik_api
