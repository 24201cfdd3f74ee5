// The RD API's answer codes: a three-digit errCode with its fixed English
// errInfo. Clients match on these texts, so they never change.
#pragma once

namespace tavrik {

struct RdAnswer {
  const char* errCode;
  const char* errInfo;
};

inline constexpr RdAnswer kAnswerInvalidPidOptions{
    "100", "Invalid PidOptions input. XML should strictly adhere to spec."};
inline constexpr RdAnswer kAnswerInvalidFType{"110", "Invalid value for fType"};
inline constexpr RdAnswer kAnswerInvalidFCount{"120", "Invalid value for fCount"};
inline constexpr RdAnswer kAnswerInvalidPidVer{"150", "Invalid value for pidVer"};
inline constexpr RdAnswer kAnswerNoFaceMatching{"180", "Face matching is not supported"};
inline constexpr RdAnswer kAnswerUidaiCertInvalid{
    "240", "UIDAI Certificate from management server is invalid"};
inline constexpr RdAnswer kAnswerCaptureTimedOut{"700", "Capture timed out"};
inline constexpr RdAnswer kAnswerDeviceBusy{"710", "Being used by another application"};
inline constexpr RdAnswer kAnswerNotReady{"720", "Device not ready"};
inline constexpr RdAnswer kAnswerNoIris{"760", "RD Service does not support Iris"};
inline constexpr RdAnswer kAnswerInvalidUrl{"770", "Invalid URL"};
inline constexpr RdAnswer kAnswerInternalError{"999", "Internal error"};

}  // namespace tavrik
