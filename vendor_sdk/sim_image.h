// Image encodings of the simulated sensor: zlib streams (algorithm 2), PNG (algorithm 5) and
// ISO/IEC 19794-4:2005 finger image records.
#ifndef TAVRIK_VENDOR_SDK_SIM_IMAGE_H_
#define TAVRIK_VENDOR_SDK_SIM_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrik_sim {

// False when zlib fails.
bool Deflate(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out);
// 8-bit greyscale PNG of rows x cols pixels.
bool EncodePng(const uint8_t* pixels, uint16_t rows, uint16_t cols, std::vector<uint8_t>& out);

struct FirImage {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t resolution = 500;
  uint8_t bitsPerPixel = 8;
  uint8_t compression = 0;
  std::vector<uint8_t> data;  // the image bytes in that compression
};

// 32-byte general header, one 14-byte view header, the image data.
std::vector<uint8_t> BuildFirRecord(const FirImage& image);

}  // namespace tavrik_sim

#endif  // TAVRIK_VENDOR_SDK_SIM_IMAGE_H_
