// The sensor as the lifecycle thread sees it: presence, product descriptor,
// model name and enumeration name, through the device access library. Tests
// put a scripted sensor in its place.
#pragma once

#include <string>

#include "device_api/api_result.h"

namespace tavrik {

class LifecycleSensor {
 public:
  virtual ~LifecycleSensor() = default;

  // kOk when a sensor can be opened, else the library's code (kNoDevice
  // without one).
  virtual tavrik_api::ApiResult isDeviceConnected() = 0;
  // The product descriptor (at most 499 characters). kOk or the library's code.
  virtual tavrik_api::ApiResult productDescriptor(std::string* text) = 0;
  // The model name (at most 19 characters). kOk or the library's code.
  virtual tavrik_api::ApiResult deviceModel(std::string* name) = 0;
  // The USB enumeration name (at most 49 characters). kOk or the library's code.
  virtual tavrik_api::ApiResult serialNumber(std::string* name) = 0;
};

// The attached sensor, through the exports of Tavrik_API. Never destroyed.
LifecycleSensor* tavrikApiSensor();

}  // namespace tavrik
