// The sensor as the Pid builders use it: the device library's capture
// exports behind one small interface, so tests can script a sensor (time-outs,
// odd template sizes, a secure sensor's keys) without the real library.
#pragma once

#include <cstdint>
#include <string>

namespace tavrik::pid {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  // One plain capture; quality class and score (the sensor's byte, 0..255)
  // come back through the pointers. 0 or the library's code (-19 on time-out).
  virtual int captureSample(int timeoutSec, int* qualityClass, int* qualityScore) = 0;
  // One capture with the sensor's data encryption on under `keyText`.
  virtual int captureEncryptFinger(int timeoutSec, const std::string& keyText, int* qualityClass,
                                   int* qualityScore) = 0;
  // The last capture's bytes (the library's buffer is released here). 0 or
  // the library's code.
  virtual int capturedTemplate(std::string* bytes) = 0;
  // The product-descriptor text (at most 499 characters).
  virtual int productDescriptor(std::string* text) = 0;
  // The key check value of the key loaded in the sensor (3 bytes).
  virtual int kcv(std::string* bytes) = 0;
};

// The real sensor, through the exports of Tavrik_API.
CaptureDevice* tavrikApiDevice();

}  // namespace tavrik::pid
