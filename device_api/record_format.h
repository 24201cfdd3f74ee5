// Byte layouts the library builds itself: quality classes, the ISO/IEC 19794-4 record header,
// the model name of the product descriptor, BMP files, and buffers handed to callers.
#ifndef TAVRIK_DEVICE_API_RECORD_FORMAT_H_
#define TAVRIK_DEVICE_API_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrik_api {

constexpr size_t kFirHeaderSize = 46;
constexpr size_t kSmallImageBytes = 256 * 400;

// 1 for 100 and above, 2 for 81-99, 3 for 61-80, 4 for 41-60, 5 below.
int QualityClass(int score);

// The 46-byte header of a one-view finger image record holding imageBytes bytes of image data.
std::vector<uint8_t> FirHeader(size_t imageBytes, uint8_t compression, uint16_t rows,
                               uint16_t cols);

// The model after "Product Name:" (at most maxChars characters); false when there is no such line.
bool ModelName(const char* descriptor, size_t length, size_t maxChars, std::string& model);

// "%03d%s" of number and finger, cut at 59 characters; empty when number is 0.
std::string FfHeader(int number, const char* finger);

// A malloc'ed copy of the pieces one after the other (a zero byte follows them); the caller
// releases it with FreeMemory. Null when memory runs out or there is nothing to hand out.
uint8_t* HandOut(const std::vector<const std::vector<uint8_t>*>& pieces, size_t& length);

// Copies at most capacity - 1 characters and terminates.
void CopyText(const std::string& text, char* out, size_t capacity);

}  // namespace tavrik_api

#endif  // TAVRIK_DEVICE_API_RECORD_FORMAT_H_
