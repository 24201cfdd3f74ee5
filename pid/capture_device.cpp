#include "pid/capture_device.h"

#include "device_api/Tavrik_API.h"

namespace tavrik::pid {
namespace {

class TavrikApiDevice : public CaptureDevice {
 public:
  int captureSample(int timeoutSec, int* qualityClass, int* qualityScore) override {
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
    const int ret = GetCapturedTemplate(&data, &length);
    if (ret == 0 && data != nullptr && length >= 0) {
      bytes->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    if (data != nullptr) FreeMemory(data);
    if (ret == 0 && data == nullptr) return -1;
    return ret;
  }

  int productDescriptor(std::string* text) override {
    unsigned char buffer[TAVRIK_API_DESCRIPTOR_SIZE + 1] = {0};
    const int ret = getProductDescriptor(buffer);
    // The library copies without a terminator; the extra zero byte ends it.
    text->assign(reinterpret_cast<const char*>(buffer));
    return ret;
  }

  int kcv(std::string* bytes) override {
    unsigned char value[TAVRIK_API_KCV_SIZE] = {0};
    const int ret = GetKCV(value);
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
