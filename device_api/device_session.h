// One short-lived sensor session per exported call: opens the last enumerated sensor and closes
// it again when the session ends.
#ifndef TAVRIK_DEVICE_API_DEVICE_SESSION_H_
#define TAVRIK_DEVICE_API_DEVICE_SESSION_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "TAVRIK_SDK.h"
#include "device_api/api_result.h"

namespace tavrik_api {

constexpr uint32_t kTemplateCapacity = 1024;

class DeviceSession {
 public:
  DeviceSession() = default;
  ~DeviceSession() { Close(); }
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Enumerates the sensors and opens the last one: 0, ApiResult::kNoDevice without a sensor, or
  // the SDK's code.
  int Open();
  void Close();

  C_TAVRIK_Device& device() { return device_; }
  const std::string& name() const { return name_; }
  int lastError() const { return lastError_; }

  uint8_t templateData[kTemplateCapacity] = {};
  uint32_t templateLength = 0;
  // Start of the running acquisition, for the timing line of the capture callback.
  bool timing = false;
  std::chrono::steady_clock::time_point captureStart;

 private:
  C_TAVRIK_Device device_;
  std::string name_;
  bool open_ = false;
  int lastError_ = 0;
};

// The SDK callback of captures and live verification; context is the DeviceSession. Keeps the
// last quality score and prints how long the acquisition took ("ms2: ").
int CaptureCallback(void* context, uint32_t command, void* param);

}  // namespace tavrik_api

#endif  // TAVRIK_DEVICE_API_DEVICE_SESSION_H_
