/*
 * Builds byte encodings of an 8-bit image. Deflate wraps zlib's compress2. EncodePng puts one
 * filter byte before each row, deflates all rows into a single IDAT and frames it with IHDR and
 * IEND chunks. BuildFirRecord writes a finger image record around image bytes already in their
 * final compression.
 */
#include "sim_image.h"

#include <zlib.h>

namespace tavrik_sim {
namespace {

void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A chunk is laid out as length, type, body and CRC; the CRC covers type and body but not the
// length, which is why start is taken after the length is written.
void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  PutBE(out, body.size(), 4);
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  PutBE(out, crc, 4);
}

}  // namespace

bool Deflate(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out) {
  // compressBound gives zlib's worst case so compress2 cannot run out of room; compress2 then sets
  // bound to the real size, which the resize uses.
  uLongf bound = compressBound(static_cast<uLong>(size));
  out.assign(bound, 0);
  if (compress2(out.data(), &bound, data, static_cast<uLong>(size), level) != Z_OK) {
    out.clear();
    return false;
  }
  out.resize(bound);
  return true;
}

bool EncodePng(const uint8_t* pixels, uint16_t rows, uint16_t cols, std::vector<uint8_t>& out) {
  std::vector<uint8_t> filtered;
  // pixels must hold rows * cols bytes, and each row grows by one filter byte.
  filtered.reserve(static_cast<size_t>(rows) * (cols + 1));
  for (size_t y = 0; y < rows; ++y) {
    filtered.push_back(0);  // filter type None
    filtered.insert(filtered.end(), pixels + y * cols, pixels + (y + 1) * cols);
  }
  std::vector<uint8_t> idat;
  if (!Deflate(filtered.data(), filtered.size(), 9, idat)) return false;
  out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBE(ihdr, cols, 4);
  PutBE(ihdr, rows, 4);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit greyscale, deflate, no interlace
  PngChunk(out, "IHDR", ihdr);
  PngChunk(out, "IDAT", idat);
  PngChunk(out, "IEND", {});
  return true;
}

std::vector<uint8_t> BuildFirRecord(const FirImage& image) {
  // Example: a raw 256x400 image of 102400 bytes gives a data block of 102414 and a record length
  // of 102446.
  const uint64_t dataBlock = 14 + image.data.size();
  std::vector<uint8_t> out = {'F', 'I', 'R', 0, '0', '1', '0', 0};
  // The record length is a 6-byte big-endian number: the 32-byte general header plus the data
  // block.
  PutBE(out, 32 + dataBlock, 6);
  PutBE(out, 0, 2);   // capture device id
  PutBE(out, 31, 2);  // image acquisition level
  out.push_back(1);   // fingers
  out.push_back(1);   // scale units: pixels per inch
  for (int i = 0; i < 4; ++i) PutBE(out, image.resolution, 2);
  out.push_back(image.bitsPerPixel);
  out.push_back(image.compression);
  PutBE(out, 0, 2);
  PutBE(out, dataBlock, 4);
  out.push_back(0);  // finger position unknown
  out.push_back(1);  // views
  out.push_back(1);  // view number
  out.push_back(0);  // quality
  out.push_back(0);  // impression: live-scan plain
  PutBE(out, image.cols, 2);
  PutBE(out, image.rows, 2);
  out.push_back(0);
  out.insert(out.end(), image.data.begin(), image.data.end());
  return out;
}

}  // namespace tavrik_sim
