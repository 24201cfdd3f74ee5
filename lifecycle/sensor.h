// The sensor as the lifecycle thread sees it: presence, product descriptor,
// model name and enumeration name, through the device access library. Tests
// put a scripted sensor in its place.
#pragma once

#include <string>

namespace tavrik {

class LifecycleSensor {
 public:
  virtual ~LifecycleSensor() = default;

  // 0 when a sensor can be opened, else the library's code.
  virtual int isDeviceConnected() = 0;
  // The product descriptor (at most 499 characters). 0 or the library's code.
  virtual int productDescriptor(std::string* text) = 0;
  // The model name (at most 19 characters). 0 or the library's code.
  virtual int deviceModel(std::string* name) = 0;
  // The USB enumeration name (at most 49 characters). 0 or the library's code.
  virtual int serialNumber(std::string* name) = 0;
};

// The attached sensor, through the exports of Tavrik_API. Never destroyed.
LifecycleSensor* tavrikApiSensor();

}  // namespace tavrik
