/*
 * Turns one raw 8-bit greyscale image into an in-memory FIR record, then serialises that record
 * through the tavrik_sim helpers, optionally compressing the pixels first. Both results are heap
 * allocations that the caller owns. A record must go back through ReleaseISO19794_FIR, which uses
 * delete. An encoded buffer must go back through ReleaseISO19794_FIR_Data, which uses delete[].
 */
#include <new>

#include "TAVRIK_SDK.h"
#include "sdk_internal.h"
#include "sim_image.h"

int C_TAVRIK_Utils::CreateISO19794_FIR(const uint8_t* image, const T_TAVRIK_IMAGE_INFO& info,
                                       uint32_t nbImages, T_TAVRIK_FIR_RECORD*& record) {
  record = nullptr;
  // Only a single 8-bit image is accepted, and exactly nbRows times nbCols bytes are read from it.
  // For example, a 400 by 500 image reads 200000 bytes.
  if (image == nullptr || nbImages != 1 || info.nbRows == 0 || info.nbCols == 0 ||
      info.bitsPerPixel != 8) {
    return TAVRIKERR_BADPARAMETER;
  }
  auto* r = new (std::nothrow) T_TAVRIK_FIR_RECORD;
  if (r == nullptr) return TAVRIKERR_MEMORY;
  r->rows = info.nbRows;
  r->cols = info.nbCols;
  r->resolution = info.resolution;
  r->bitsPerPixel = info.bitsPerPixel;
  // Widening to size_t before the multiply keeps a large width times height from wrapping in a
  // narrower type.
  r->pixels.assign(image, image + static_cast<size_t>(info.nbRows) * info.nbCols);
  record = r;
  return TAVRIK_OK;
}

int C_TAVRIK_Utils::EncodeISO19794_FIR(const T_TAVRIK_FIR_RECORD* record, uint8_t compressionAlgo,
                                       uint8_t*& data, uint32_t& length) {
  // The outputs are cleared first so that on any error the caller sees null and 0.
  data = nullptr;
  length = 0;
  if (record == nullptr) return TAVRIKERR_BADPARAMETER;
  tavrik_sim::FirImage image;
  image.rows = record->rows;
  image.cols = record->cols;
  image.resolution = record->resolution;
  image.bitsPerPixel = record->bitsPerPixel;
  image.compression = compressionAlgo;
  bool ok = true;
  switch (compressionAlgo) {
    case TAVRIK_COMPRESSION_NONE:
      image.data = record->pixels;
      break;
    case TAVRIK_COMPRESSION_DEFLATE:
      // The pixels are compressed at level 9.
      ok = tavrik_sim::Deflate(record->pixels.data(), record->pixels.size(), 9, image.data);
      break;
    case TAVRIK_COMPRESSION_PNG:
      ok = tavrik_sim::EncodePng(record->pixels.data(), record->rows, record->cols, image.data);
      break;
    // An unknown algorithm returns here, before anything is allocated.
    default:
      return TAVRIKERR_UNSUPPORTED_COMPRESSION;
  }
  if (!ok) return TAVRIKERR_ERROR;
  std::vector<uint8_t> encoded = tavrik_sim::BuildFirRecord(image);
  // The encoded bytes are copied into a new[] array, which the caller must free with
  // ReleaseISO19794_FIR_Data.
  data = new (std::nothrow) uint8_t[encoded.size()];
  if (data == nullptr) return TAVRIKERR_MEMORY;
  std::copy(encoded.begin(), encoded.end(), data);
  length = static_cast<uint32_t>(encoded.size());
  return TAVRIK_OK;
}

int C_TAVRIK_Utils::ReleaseISO19794_FIR(T_TAVRIK_FIR_RECORD*& record) {
  if (record == nullptr) return TAVRIKERR_BADPARAMETER;
  delete record;
  // The caller's pointer is set to null, so releasing it a second time returns BADPARAMETER
  // instead of deleting twice.
  record = nullptr;
  return TAVRIK_OK;
}

int C_TAVRIK_Utils::ReleaseISO19794_FIR_Data(uint8_t*& data) {
  if (data == nullptr) return TAVRIKERR_BADPARAMETER;
  delete[] data;
  data = nullptr;
  return TAVRIK_OK;
}
