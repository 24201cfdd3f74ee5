// Per-request records shared by the RD API handler and the Pid builders: the
// parsed capture options, what a builder hands back, the captured fingers and
// the device identity values. Texts are std::string; where the protocol fixes
// a capacity the constant below is the buffer size (characters + terminator)
// to pass to boundedCopy, so every writer cuts at the same length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrik {

// ---- capacities (buffer sizes, terminator included) ---------------------
constexpr size_t kOptTextSize = 5;  // fCount, fType, iCount, pCount, format, pidVer, timeout
constexpr size_t kOtpSize = 10;
constexpr size_t kWadhSize = 65;
constexpr size_t kPoshCount = 11;
constexpr size_t kPoshSize = 20;
constexpr size_t kEnvSize = 3;
constexpr size_t kLangSize = 4;

constexpr size_t kPiNameSize = 61;
constexpr size_t kPiLnameSize = 122;
constexpr size_t kPiDobSize = 11;
constexpr size_t kPiPhoneSize = 20;
constexpr size_t kPiEmailSize = 256;
constexpr size_t kPaFieldSize = 100;  // co ... country, po
constexpr size_t kPaPcSize = 7;
constexpr size_t kPfaAvSize = 200;
constexpr size_t kPfaLavSize = 400;

constexpr size_t kDeviceFieldSize = 50;  // dpId, rdsId, rdsVer, dc, mi
constexpr size_t kDeviceMcSize = 5000;   // RdDeviceInfo mc
constexpr size_t kResultMcSize = 5022;   // PidBuildResult mc
constexpr size_t kSrnoSize = 20;
constexpr size_t kResultCodeSize = 5;    // PidBuildResult errCode, fCount, fType, iCount, pCount
constexpr size_t kResultInfoSize = 100;  // PidBuildResult errInfo

constexpr size_t kFingerPoshSize = 30;  // holds at most 20 characters of the request's posh
constexpr size_t kFingerPoshCopy = 21;
constexpr size_t kMaxTemplateBytes = 1024;

// ---- CaptureRequest: the parsed PidOptions -----------------------------
// A character field is '\0' when not given; an integer field 0.
struct PiValues {
  char ms = '\0';
  int mv = 0;
  std::string name;
  std::string lname;
  int lmv = 0;
  char gender = '\0';
  std::string dob;
  char dobt = '\0';
  int age = 0;
  std::string phone;
  std::string email;
};

struct PaValues {
  char ms = '\0';
  std::string co, house, street, lm, loc, vtc, subdist, dist, state, country;
  std::string pc;
  std::string po;
};

struct PfaValues {
  char ms = '\0';
  int mv = 0;
  std::string av;
  std::string lav;
  int lmv = 0;
};

struct CaptureRequest {
  std::string fCount;
  std::string fType;
  std::string iCount;
  std::string pCount;
  std::string format;  // "1": protobuf builders; anything else: XML builders
  std::string pidVer;
  std::string timeout;  // whole seconds
  std::string otp;
  std::string wadh;
  std::array<std::string, kPoshCount> posh;  // one per finger, capture order
  std::string env;
  std::string pgCount;   // normalised decimal
  std::string pTimeout;  // whole seconds
  std::string lang;
  PiValues pi;
  PaValues pa;
  PfaValues pfa;
  std::string deviceKey;  // read by the secure-device builders

  bool wantsBio = false;
  bool wantsDemo = false;
  bool wantsOtp = false;
  bool secureDevice = false;
};

// ---- what a builder produces ---------------------------------------------
struct PidBuildResult {
  std::string errCode;
  std::string errInfo;
  std::string fCount;
  std::string fType;
  std::string iCount;
  std::string pCount;
  std::string pgCount;
  std::string pTimeout;
  std::string nmPoints;  // decimal counts joined by ","
  std::string qScore;    // decimal scores joined by ","
  std::string dpId;
  std::string rdsId;
  std::string rdsVer;
  std::string dc;
  std::string mi;
  std::string mc;
  std::string ci;
  std::string skey;
  std::string hmac;
  std::string dataType;  // "X" or "P"
  std::string data;
};

struct CapturedFinger {
  int index = 0;
  std::string posh;
  std::string templateType = "FMR";
  std::vector<uint8_t> templateBytes;  // at most kMaxTemplateBytes
  int length = 0;
  int nmPoints = 0;
  double qScore = 0;
};

// Exists while one request uses the sensor; the builders fill and read its
// finger list.
struct CaptureSession {
  std::vector<CapturedFinger> fingers;
};

// Copied from the process-wide values at the start of each device request.
struct DeviceIds {
  std::string hostId;
  std::string serialNumber;
};

// The values of a DeviceInfo element.
struct RdDeviceInfo {
  std::string dpId;
  std::string rdsId;
  std::string rdsVer;
  std::string dc;
  std::string mi;
  std::string mc;
  std::string srno;
};

// ---- builders --------------------------------------------------------------
// Result codes a builder may return besides 0 and the device library's codes.
constexpr int kBuildCaptureTimeout = -19;
constexpr int kBuildUidaiCertInvalid = -240;

// Every Pid builder has this form: it reads the request, fills the result and
// the session's finger list, and returns 0 or a failure code.
using PidBuilder =
    std::function<int(const CaptureRequest&, PidBuildResult*, CaptureSession*, const DeviceIds&)>;

// What a capture asks for and the form its Pid takes. Each builder row names
// the set of flags it serves; the RD API picks the row whose set equals the
// request's.
enum CaptureFlag : unsigned {
  kCaptureBio = 1u << 0,     // fingerprints
  kCaptureDemo = 1u << 1,    // demographic values
  kCaptureOtp = 1u << 2,     // an OTP
  kCaptureSecure = 1u << 3,  // the sensor encrypts its captures
  kCaptureProto = 1u << 4,   // protocol-buffer form instead of XML
};
using CaptureFlags = unsigned;

struct PidBuilderRow {
  const char* name;     // logged, e.g. "getPID_BIO"
  CaptureFlags serves;  // exactly the flags of the requests it builds for
  PidBuilder build;
};
// A capture that no row serves fails as an internal error ("999").
using PidBuilderTable = std::vector<PidBuilderRow>;

}  // namespace tavrik
