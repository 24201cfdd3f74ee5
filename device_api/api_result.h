// Result codes of Tavrik_API for its C++ callers and its own code. The flat
// C exports keep returning int, since C callers and the vendor's library
// compare the numbers; a result may also be any code of the sensor SDK,
// passed through unchanged, which the enumeration can hold as well.
#ifndef TAVRIK_DEVICE_API_API_RESULT_H_
#define TAVRIK_DEVICE_API_API_RESULT_H_

#include "device_api/Tavrik_API.h"

namespace tavrik_api {

enum class ApiResult : int {
  kOk = 0,
  // A bad argument, memory that ran out, nothing to hand out, a template
  // larger than its buffer, a descriptor without a model line.
  kFailed = -1,
  // The SDK's code for a capture nobody put a finger on in time.
  kCaptureTimeout = -19,
  // No sensor is enumerated.
  kNoDevice = TAVRIK_API_ERR_NO_DEVICE,
};

// The number a C export returns.
constexpr int resultNumber(ApiResult result) {
  return static_cast<int>(result);
}

// What an export's int means; SDK codes the library does not name keep it.
constexpr ApiResult toApiResult(int number) {
  return static_cast<ApiResult>(number);
}

// A short text for a result; "sensor SDK error" for an SDK code without a
// name here. Header-only: the library exports nothing but its C functions.
inline const char* apiResultText(ApiResult result) {
  // No default: -Wswitch names a result added without a text.
  switch (result) {
    case ApiResult::kOk:
      return "OK";
    case ApiResult::kFailed:
      return "device library call failed";
    case ApiResult::kCaptureTimeout:
      return "capture timed out";
    case ApiResult::kNoDevice:
      return "no sensor connected";
  }
  return "sensor SDK error";
}

}  // namespace tavrik_api

#endif  // TAVRIK_DEVICE_API_API_RESULT_H_
