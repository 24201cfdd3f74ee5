/*
 * Adapts the sensor library's capture exports to the CaptureDevice interface. One function-local
 * static TavrikApiDevice is handed out by tavrikApiDevice(), and every call goes straight through
 * to the library. The only work done here is copying the library's buffers into strings and
 * releasing memory the library allocated.
 */
#include "pid/capture_device.h"

#include "core/rd_types.h"
#include "device_api/Tavrik_API.h"
#include "device_api/api_result.h"

namespace tavrik::pid {
namespace {

using tavrik_api::ApiResult;
using tavrik_api::resultNumber;

// The builders hand the library's capture time-out on as their own.
static_assert(kBuildCaptureTimeout == resultNumber(ApiResult::kCaptureTimeout));

// The static_assert above keeps the library's time-out number equal to the builders' own time-out
// code, so captureSample's return values can be passed on unchanged.
class TavrikApiDevice : public CaptureDevice {
 public:
  int captureSample(int timeoutSec, int* qualityClass, int* qualityScore) override {
    // A one-byte zeroed buffer with length 0 sends no prefix data, and the image is requested
    // compressed; the encrypted capture further down asks for a raw image.
    const unsigned char noPrefix[1] = {0};
    return CaptureSample(timeoutSec, noPrefix, 0, 0, 0, 0, qualityClass, qualityScore,
                         TAVRIK_API_IMAGE_COMPRESSED);
  }

  int captureEncryptFinger(int timeoutSec, const std::string& keyText, int* qualityClass,
                           int* qualityScore) override {
    return CaptureEncryptFinger(timeoutSec, keyText.c_str(), 0, 0, 0, qualityClass, qualityScore,
                                TAVRIK_API_IMAGE_RAW);
  }

  int capturedTemplate(std::string* bytes) override {
    unsigned char* data = nullptr;
    int length = 0;
    // When the call succeeds but hands back no buffer, kFailed is returned, so a 0 always comes
    // with bytes.
    const int ret = GetCapturedTemplate(&data, &length);
    if (ret == 0 && data != nullptr && length >= 0) {
      bytes->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    // The library's buffer is freed whatever the return code, so no caller has to release it.
    if (data != nullptr) FreeMemory(data);
    if (ret == 0 && data == nullptr) return resultNumber(ApiResult::kFailed);
    return ret;
  }

  int productDescriptor(std::string* text) override {
    // The buffer is zero-filled and one byte longer than the descriptor size, so the copy below
    // stops at a terminator even when the library fills every byte.
    unsigned char buffer[TAVRIK_API_DESCRIPTOR_SIZE + 1] = {0};
    const int ret = getProductDescriptor(buffer);
    // The library copies without a terminator; the extra zero byte ends it.
    text->assign(reinterpret_cast<const char*>(buffer));
    return ret;
  }

  int kcv(std::string* bytes) override {
    unsigned char value[TAVRIK_API_KCV_SIZE] = {0};
    const int ret = GetKCV(value);
    // The buffer starts zeroed, and `bytes` gets its whole size whatever the return code.
    bytes->assign(reinterpret_cast<const char*>(value), sizeof value);
    return ret;
  }
};

}  // namespace

CaptureDevice* tavrikApiDevice() {
  static TavrikApiDevice device;
  return &device;
}

}  // namespace tavrik::pid
