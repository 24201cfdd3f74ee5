// The RD API's answers: the answer codes with their fixed texts, and the
// writers of the discovery, DeviceInfo and PidData answers. Clients match on
// the codes, the texts and the answers' exact bytes, so none of them changes.
#pragma once

#include <string>

#include "core/rd_types.h"

namespace tavrik {

// The errCode of a PidData answer is the code's number in decimal; its
// errInfo is rdAnswerInfo's text.
enum class RdAnswerCode {
  kInvalidPidOptions = 100,
  kInvalidFType = 110,
  kInvalidFCount = 120,
  kInvalidPidVer = 150,
  kNoFaceMatching = 180,
  kUidaiCertInvalid = 240,
  kCaptureTimedOut = 700,
  kDeviceBusy = 710,
  kNotReady = 720,
  kNoIris = 760,
  kInvalidUrl = 770,
  kInternalError = 999,
};

// "100" ... "999".
std::string rdAnswerErrCode(RdAnswerCode code);
// The fixed English errInfo of `code`.
const char* rdAnswerInfo(RdAnswerCode code);

// Which answer templates to use: the first carries pgCount and pTimeout in
// PidData and lists srno before serial_number in DeviceInfo.
enum class ResponseVariant { kFirst, kSecond };

// Values are written as given: the callers pass only texts the service made
// or checked (the discovery host is escaped by the listener).
std::string discoveryAnswer(const std::string& status, const std::string& rdHost);
std::string deviceInfoAnswer(const RdDeviceInfo& info, ResponseVariant variant);
// A capture's answer: the builder's values, and the srno the service names.
std::string pidDataAnswer(const PidBuildResult& values, const std::string& srno,
                          ResponseVariant variant);
// A failed capture's answer: `code` and its text, every other value empty.
std::string errorPidData(RdAnswerCode code, ResponseVariant variant);

}  // namespace tavrik
