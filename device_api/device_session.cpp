#include "device_api/device_session.h"

namespace tavrik_api {

int DeviceSession::Open() {
  int32_t count = 0;
  int rc = device_.InitUsbDevicesNameEnum(count);
  if (rc != TAVRIK_OK) return lastError_ = rc;
  if (count < 1) return lastError_ = kNoDevice;
  // The last sensor enumerated is the one used.
  for (int32_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* properties = nullptr;
    rc = device_.GetUsbDevicesNameEnum(i, name, properties);
    if (rc != TAVRIK_OK) return lastError_ = rc;
    name_ = name != nullptr ? name : "";
  }
  rc = device_.OpenUsbDevice(name_.c_str(), 10, nullptr);
  open_ = rc == TAVRIK_OK;
  return lastError_ = rc;
}

void DeviceSession::Close() {
  if (!open_) return;
  device_.CloseDevice();
  open_ = false;
}

}  // namespace tavrik_api
