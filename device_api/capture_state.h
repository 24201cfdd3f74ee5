// What a capture leaves behind for the later fetch calls: the template result and the image.
// One per process and unlocked: callers make one capture at a time and fetch before the next.
#ifndef TAVRIK_DEVICE_API_CAPTURE_STATE_H_
#define TAVRIK_DEVICE_API_CAPTURE_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrik_api {

struct CaptureState {
  int algorithm = 0;  // 0 raw image, 2 compressed image
  bool hasTemplate = false;
  std::vector<uint8_t> templateResult;  // prefix followed by the template
  bool hasRaw = false;
  std::vector<uint8_t> rawImage;
  uint16_t rawRows = 0;
  uint16_t rawCols = 0;
  bool hasCompressed = false;
  std::vector<uint8_t> compressedImage;
  uint16_t compressedRows = 0;
  uint16_t compressedCols = 0;
  std::string ffHeader;  // at most 59 characters
  int lastQuality = 0;

  void FreeTemplate() {
    hasTemplate = false;
    std::vector<uint8_t>().swap(templateResult);
  }
  void FreeImages() {
    hasRaw = hasCompressed = false;
    std::vector<uint8_t>().swap(rawImage);
    std::vector<uint8_t>().swap(compressedImage);
  }
};

CaptureState& State();

}  // namespace tavrik_api

#endif  // TAVRIK_DEVICE_API_CAPTURE_STATE_H_
