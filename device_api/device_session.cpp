/*
 * Implements the per-call sensor session and the SDK capture callback. Open enumerates the USB
 * sensors, keeps the last name and opens that device, storing each result in lastError_; Close
 * only closes a device that Open opened, so the destructor is harmless after a failed Open.
 * CaptureCallback takes the session as context: it writes quality scores into the shared
 * CaptureState, and between acquisition start and end it measures the time on the session.
 */
#include "device_api/device_session.h"

#include <cstdio>

#include "device_api/capture_state.h"

namespace tavrik_api {

int CaptureCallback(void* context, uint32_t command, void* param) {
  auto* session = static_cast<DeviceSession*>(context);
  if (command == TAVRIK_CB_CODE_QUALITY && param != nullptr) {
    // Only the first byte that param points to is read as the score.
    State().lastQuality = *static_cast<const uint8_t*>(param);
  } else if (command == TAVRIK_CB_ACQUISITION_START && session != nullptr) {
    session->captureStart = std::chrono::steady_clock::now();
    session->timing = true;
  } else if (command == TAVRIK_CB_ACQUISITION_END && session != nullptr && session->timing) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - session->captureStart)
                  .count();
    std::printf("ms2: %lld\n", static_cast<long long>(ms));
    std::fflush(stdout);
    // Cleared, so a repeated end event prints no second line until a new start arrives.
    session->timing = false;
  }
  return 0;
}

int DeviceSession::Open() {
  int32_t count = 0;
  int rc = device_.InitUsbDevicesNameEnum(count);
  if (rc != TAVRIK_OK) return lastError_ = rc;
  if (count < 1) return lastError_ = resultNumber(ApiResult::kNoDevice);
  // The last sensor enumerated is the one used.
  for (int32_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* properties = nullptr;
    rc = device_.GetUsbDevicesNameEnum(i, name, properties);
    if (rc != TAVRIK_OK) return lastError_ = rc;
    name_ = name != nullptr ? name : "";
  }
  // Opens the name kept from the last pass of the loop; open_ is set only on success, so Close
  // skips a device that never opened.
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
