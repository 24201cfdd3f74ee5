// Exports that hand out the captured image and convert raw images.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TAVRIK_SDK.h"
#include "device_api/Tavrik_API.h"
#include "device_api/api_result.h"
#include "device_api/capture_state.h"
#include "device_api/record_format.h"

namespace tavrik_api {
namespace {

// 416 * 416 = 173056 bytes for the large sensor image.
constexpr size_t kLargeImageBytes = 416 * 416;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// HandOut joins the pieces into one buffer. A result larger than int can describe is freed and
// given out as null with length 0.
void Give(const std::vector<const std::vector<uint8_t>*>& pieces, unsigned char** data,
          int* length) {
  size_t n = 0;
  uint8_t* out = HandOut(pieces, n);
  if (out != nullptr && n > 0x7FFFFFFF) {
    std::free(out);
    out = nullptr;
    n = 0;
  }
  *data = out;
  *length = static_cast<int>(n);
}

// The image description the SDK needs for raw pixels, told apart by their byte count.
bool RawImageInfo(size_t bytes, T_TAVRIK_IMAGE_INFO& info) {
  // 102400 bytes are read as 256 wide by 400 high and 173056 bytes as 416 square, both at 500 dpi
  // and 8 bits per pixel.
  if (bytes == kSmallImageBytes) {
    info.nbCols = 256;
    info.nbRows = 400;
  } else if (bytes == kLargeImageBytes) {
    info.nbCols = info.nbRows = 416;
  } else {
    return false;  // anything else would be read past its end as 416 x 416
  }
  info.resolution = 500;
  info.bitsPerPixel = 8;
  return true;
}

// Picks the held image that matches the last capture's algorithm and builds the record header with
// compression code 0 or 2. A format other than 0 or 1 gives an empty result. In every case the
// held images are freed, so each capture's image is handed out once.
void CapturedImage(unsigned char** data, int* length, int format) {
  CaptureState& st = State();
  std::vector<uint8_t> ff = Bytes(st.ffHeader), header;
  const std::vector<uint8_t>* image = nullptr;
  if (st.algorithm == TAVRIK_API_IMAGE_RAW && st.hasRaw) {
    image = &st.rawImage;
    header = FirHeader(st.rawImage.size(), 0, st.rawRows, st.rawCols);
  } else if (st.algorithm == TAVRIK_API_IMAGE_COMPRESSED && st.hasCompressed) {
    image = &st.compressedImage;
    header = FirHeader(st.compressedImage.size(), 2, st.compressedRows, st.compressedCols);
  }
  if (image != nullptr && format == 0) Give({&ff, image}, data, length);
  if (image != nullptr && format == 1) Give({&ff, &header, image}, data, length);
  st.FreeImages();
}

// GetCapturedJPEGImage's work: raw pixels (format 0) or a PNG-compressed record (format 1).
void PngRecordImage(unsigned char** data, int* length, int format) {
  CaptureState& st = State();
  std::vector<uint8_t> ff = Bytes(st.ffHeader);
  // Format 0 needs raw pixels, so after a compressed capture the result is empty.
  if (format == 0 && st.hasRaw) Give({&ff, &st.rawImage}, data, length);
  T_TAVRIK_IMAGE_INFO info;
  // Format 1 needs raw pixels of one of the two known sizes; otherwise the result stays empty.
  if (format == 1 && st.hasRaw && RawImageInfo(st.rawImage.size(), info)) {
    std::vector<uint8_t> record;
    T_TAVRIK_FIR_RECORD* fir = nullptr;
    int rc = C_TAVRIK_Utils::CreateISO19794_FIR(st.rawImage.data(), info, 1, fir);
    if (rc != 0) {
      // When the record cannot be created, the code is printed to standard output and record stays
      // empty, so only the FF header bytes are handed out.
      std::printf("Return : %d\n", rc);
      std::fflush(stdout);
    } else {
      uint8_t* encoded = nullptr;
      uint32_t n = 0;
      // A failed encoding likewise leaves record empty.
      if (C_TAVRIK_Utils::EncodeISO19794_FIR(fir, TAVRIK_COMPRESSION_PNG, encoded, n) == 0) {
        record.assign(encoded, encoded + n);
        C_TAVRIK_Utils::ReleaseISO19794_FIR_Data(encoded);
      }
      C_TAVRIK_Utils::ReleaseISO19794_FIR(fir);
    }
    Give({&ff, &record}, data, length);
  }
  st.FreeImages();
}

// The image exports' frame: null out-parameters are allowed, the result is
// empty unless `make` fills it, and no exception crosses the C interface (the
// held images are dropped when memory runs out). Always 0.
int HandOutImage(void (*make)(unsigned char**, int*, int), unsigned char** data, int* length,
                 int format) {
  // A null data pointer still lets the work run: the buffer goes into a local and is freed below.
  // A null length is simply dropped.
  unsigned char* ignoredData = nullptr;
  int ignoredLength = 0;
  if (data == nullptr) data = &ignoredData;
  if (length == nullptr) length = &ignoredLength;
  *data = nullptr;
  *length = 0;
  try {
    make(data, length, format);
  } catch (const std::bad_alloc&) {
    State().FreeImages();
  }
  if (data == &ignoredData) std::free(ignoredData);
  return 0;
}

}  // namespace
}  // namespace tavrik_api

using tavrik_api::ApiResult;
using tavrik_api::CapturedImage;
using tavrik_api::HandOutImage;
using tavrik_api::kFirHeaderSize;
using tavrik_api::PngRecordImage;
using tavrik_api::RawImageInfo;
using tavrik_api::resultNumber;
using tavrik_api::State;

extern "C" {

int GetCapturedImage(unsigned char** data, int* length, int format) {
  return HandOutImage(CapturedImage, data, length, format);
}

int GetCapturedJPEGImage(unsigned char** data, int* length, int format) {
  return HandOutImage(PngRecordImage, data, length, format);
}

int rawtoImage(const unsigned char* raw, int rawLen, int compressionAlgo, unsigned char** out,
               int* outLen) {
  if (out == nullptr || outLen == nullptr) return resultNumber(ApiResult::kFailed);
  *out = nullptr;
  *outLen = 0;
  T_TAVRIK_IMAGE_INFO info;
  // Only the two known raw sizes are accepted; any other length fails before the SDK is called.
  if (raw == nullptr || rawLen < 0 || !RawImageInfo(static_cast<size_t>(rawLen), info)) {
    return resultNumber(ApiResult::kFailed);
  }
  T_TAVRIK_FIR_RECORD* fir = nullptr;
  int rc = C_TAVRIK_Utils::CreateISO19794_FIR(raw, info, 1, fir);
  if (rc != 0) return rc;
  uint8_t* encoded = nullptr;
  uint32_t n = 0;
  rc = C_TAVRIK_Utils::EncodeISO19794_FIR(fir, static_cast<uint8_t>(compressionAlgo), encoded, n);
  // The result is the encoded record without its header. For example, 1046 encoded bytes give 1000
  // bytes out. A record no longer than its header gives no output.
  if (rc == 0 && n > kFirHeaderSize && n - kFirHeaderSize <= 0x7FFFFFFF) {
    // A copy of its own, so the caller frees it like every other buffer of this library.
    const size_t body = n - kFirHeaderSize;
    *out = static_cast<unsigned char*>(std::malloc(body));
    if (*out != nullptr) {
      std::memcpy(*out, encoded + kFirHeaderSize, body);
      *outLen = static_cast<int>(body);
    }
  }
  // Both SDK buffers are released on every path once the record exists.
  if (encoded != nullptr) C_TAVRIK_Utils::ReleaseISO19794_FIR_Data(encoded);
  int released = C_TAVRIK_Utils::ReleaseISO19794_FIR(fir);
  // An SDK error comes first, then a failure when nothing was copied (a short record or no
  // memory), and otherwise the release result.
  if (rc != 0) return rc;
  if (*out == nullptr) return resultNumber(ApiResult::kFailed);
  return released;
}

unsigned char* rawToBitmap(const unsigned char* raw, int width, int height, int bitsPerPixel,
                           int* outLen) {
  int ignored = 0;
  if (outLen == nullptr) outLen = &ignored;
  *outLen = 0;
  // Accepts 8, 16, 24 or 32 bits per pixel.
  if (raw == nullptr || width <= 0 || height <= 0 || bitsPerPixel <= 0 || bitsPerPixel % 8 != 0 ||
      bitsPerPixel > 32) {
    return nullptr;
  }
  const uint64_t rowBytes = static_cast<uint64_t>(width) * (bitsPerPixel / 8);
  // BMP rows are padded to 4 bytes; the rows given are packed.
  const uint64_t stride = (rowBytes + 3) / 4 * 4;
  const uint64_t imageSize = stride * static_cast<uint64_t>(height);
  // 1078 = 14-byte file header + 40-byte info header + 256 four-byte palette entries.
  const uint64_t fileSize = 1078 + imageSize;
  if (fileSize > 0x7FFFFFFF) return nullptr;
  // calloc zeroes the row padding and every header field not set below, including compression,
  // which stays 0 for uncompressed.
  auto* bmp = static_cast<unsigned char*>(std::calloc(fileSize, 1));
  if (bmp == nullptr) return nullptr;
  auto put32 = [bmp](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<uint32_t>(fileSize));
  put32(10, 1078);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(-static_cast<int64_t>(height)));  // negative: rows top-down
  bmp[26] = 1;
  bmp[28] = static_cast<unsigned char>(bitsPerPixel);
  put32(34, static_cast<uint32_t>(imageSize));
  // Each palette entry has equal blue, green and red, and the fourth byte stays 0. The palette is
  // written whatever the bit depth.
  for (int i = 0; i < 256; ++i) {
    bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = static_cast<unsigned char>(i);
  }
  // raw must hold rowBytes * height bytes; each packed row is copied to the start of its padded
  // row.
  for (int y = 0; y < height; ++y) {
    std::memcpy(bmp + 1078 + stride * static_cast<uint64_t>(y),
                raw + rowBytes * static_cast<uint64_t>(y), rowBytes);
  }
  *outLen = static_cast<int>(fileSize);
  return bmp;
}

}  // extern "C"
