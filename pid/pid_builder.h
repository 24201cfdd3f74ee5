// The Pid builder family: one common sequence (checksum check, capture,
// device identity, block assembly, encryption) parameterised by what the
// block holds (biometrics, demographics, OTP), its form (XML or protocol
// buffers) and the sensor kind (plain or secure). The twenty-two members are
// thin entry points over it; the RD API dispatcher calls them through the
// table that makePidBuilderTable returns.
#pragma once

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "core/rd_types.h"
#include "pid/capture_device.h"
#include "platform/env.h"

namespace tavrik::pid {

// What a build reads besides the request. Everything must outlive the build.
// The key store ("tsxDevice.p12") and the checksum file ("certdata") are the
// ones in the env's program folder.
struct PidBuildContext {
  platform::Env* env = nullptr;  // program folder, clock, beep
  RdLog* log = nullptr;
  ServiceState* state = nullptr;  // settings, UIDAI certificate, model identifier
  CaptureDevice* device = nullptr;
};

// The text the service hands the sensor with every encrypted capture; the
// sensor switches its data encryption on under it.
constexpr char kSecureKeyText[] = "54321";

// One member of the family.
struct PidMember {
  const char* name;    // logged first, e.g. "getPID_BIO"
  CaptureFlags flags;  // content, form ("P" with kCaptureProto, else "X") and sensor kind
  // Extra log lines some members write on the way.
  enum Progress { kQuiet, kAllSteps, kRawPidOnly } progress;
  bool logCaptureFailure;  // "captureSample: ret!=0"
  bool echoPageOptions;    // pgCount and pTimeout go into the result

  bool has(CaptureFlag flag) const { return (flags & flag) != 0; }
};

// The common sequence. Returns 0, -240 (UIDAI certificate fails its
// checksum), the device library's capture code, a negative fCount, or -1.
int buildPid(const PidBuildContext& ctx, const PidMember& member, const CaptureRequest& request,
             PidBuildResult* result, CaptureSession* session, const DeviceIds& ids);

// The members, as the dispatcher calls them.
using PidMemberFn = int(const PidBuildContext& ctx, const CaptureRequest& request,
                        PidBuildResult* result, CaptureSession* session, const DeviceIds& ids);
PidMemberFn getPID_BIO;
PidMemberFn getPIDProto_BIO;
PidMemberFn getPID_Demo;
PidMemberFn getPIDProto_Demo;
PidMemberFn getPID_Demo_BIO;
PidMemberFn getPIDProto_Demo_BIO;
PidMemberFn getPID_OTP;
PidMemberFn getPIDProto_OTP;
PidMemberFn getPID_OTP_BIO;
PidMemberFn getPIDProto_OTP_BIO;
PidMemberFn getPID_OTP_Demo;
PidMemberFn getPIDProto_OTP_Demo;
PidMemberFn getPID_BIO_Secure;
PidMemberFn getPIDProto_BIO_Secure;
PidMemberFn getPID_Demo_BIO_Secure;
PidMemberFn getPIDProto_Demo_BIO_Secure;
PidMemberFn getPID_OTP_BIO_Secure;
PidMemberFn getPIDProto_OTP_BIO_Secure;
PidMemberFn getPID_OTP_Demo_BIO;
PidMemberFn getPIDProto_OTP_Demo_BIO;
PidMemberFn getPID_OTP_Demo_BIO_Secure;
PidMemberFn getPIDProto_OTP_Demo_BIO_Secure;

// The dispatcher's table: one row per member, serving exactly the member's
// flags, bound to a copy of `ctx`; what its pointers name must outlive the table.
PidBuilderTable makePidBuilderTable(const PidBuildContext& ctx);

}  // namespace tavrik::pid
