#include "lifecycle/sensor.h"

#include <cstring>

#include "device_api/Tavrik_API.h"

namespace tavrik {
namespace {

using tavrik_api::ApiResult;
using tavrik_api::toApiResult;

// The library writes into fixed caller buffers; take the text up to the first
// NUL and never past the buffer.
std::string bufferText(const char* buf, size_t size) {
  return std::string(buf, strnlen(buf, size));
}

class TavrikApiSensor : public LifecycleSensor {
 public:
  ApiResult isDeviceConnected() override { return toApiResult(IsDeviceConnected()); }

  ApiResult productDescriptor(std::string* text) override {
    unsigned char buf[TAVRIK_API_DESCRIPTOR_SIZE] = {};
    int rc = getProductDescriptor(buf);
    *text = bufferText(reinterpret_cast<const char*>(buf), sizeof buf - 1);
    return toApiResult(rc);
  }

  ApiResult deviceModel(std::string* name) override {
    char buf[TAVRIK_API_MODEL_SIZE] = {};
    int rc = GetDeviceModel(buf);
    *name = bufferText(buf, sizeof buf - 1);
    return toApiResult(rc);
  }

  ApiResult serialNumber(std::string* name) override {
    char buf[TAVRIK_API_SERIAL_SIZE] = {};
    int rc = GetDeviceSerialNumber(buf);
    *name = bufferText(buf, sizeof buf - 1);
    return toApiResult(rc);
  }
};

}  // namespace

LifecycleSensor* tavrikApiSensor() {
  static TavrikApiSensor* sensor = new TavrikApiSensor();  // threads may outlive main
  return sensor;
}

}  // namespace tavrik
