// The twenty-two members: each is the common sequence with its own content,
// form and sensor kind.
#include "pid/pid_builder.h"

namespace tavrik::pid {
namespace {

using P = PidMember;
// clang-format off
//                      name                    bio demo otp proto secure progress  capFail echoPg
constexpr P kBio      {"getPID_BIO",                   1, 0, 0, 0, 0, P::kQuiet,      0, 0};
constexpr P kBioP     {"getPIDProto_BIO",              1, 0, 0, 1, 0, P::kQuiet,      0, 0};
constexpr P kDemo     {"getPID_Demo",                  0, 1, 0, 0, 0, P::kQuiet,      0, 0};
constexpr P kDemoP    {"getPIDProto_Demo",             0, 1, 0, 1, 0, P::kQuiet,      0, 0};
constexpr P kDemoBio  {"getPID_Demo_BIO",              1, 1, 0, 0, 0, P::kQuiet,      1, 0};
constexpr P kDemoBioP {"getPIDProto_Demo_BIO",         1, 1, 0, 1, 0, P::kQuiet,      1, 0};
constexpr P kOtp      {"getPID_OTP",                   0, 0, 1, 0, 0, P::kQuiet,      0, 0};
constexpr P kOtpP     {"getPIDProto_OTP",              0, 0, 1, 1, 0, P::kQuiet,      0, 0};
constexpr P kOtpBio   {"getPID_OTP_BIO",               1, 0, 1, 0, 0, P::kAllSteps,   1, 0};
constexpr P kOtpBioP  {"getPIDProto_OTP_BIO",          1, 0, 1, 1, 0, P::kAllSteps,   1, 0};
constexpr P kOtpDemo  {"getPID_OTP_Demo",              0, 1, 1, 0, 0, P::kRawPidOnly, 0, 0};
constexpr P kOtpDemoP {"getPIDProto_OTP_Demo",         0, 1, 1, 1, 0, P::kQuiet,      0, 0};
constexpr P kAll      {"getPID_OTP_Demo_BIO",          1, 1, 1, 0, 0, P::kQuiet,      1, 0};
constexpr P kAllP     {"getPIDProto_OTP_Demo_BIO",     1, 1, 1, 1, 0, P::kQuiet,      1, 0};
constexpr P kBioS     {"getPID_BIO_Secure",            1, 0, 0, 0, 1, P::kQuiet,      0, 1};
constexpr P kBioSP    {"getPIDProto_BIO_Secure",       1, 0, 0, 1, 1, P::kQuiet,      0, 1};
constexpr P kDemoBioS {"getPID_Demo_BIO_Secure",       1, 1, 0, 0, 1, P::kQuiet,      0, 0};
constexpr P kDemoBioSP{"getPIDProto_Demo_BIO_Secure",  1, 1, 0, 1, 1, P::kQuiet,      0, 0};
constexpr P kOtpBioS  {"getPID_OTP_BIO_Secure",        1, 0, 1, 0, 1, P::kAllSteps,   0, 1};
constexpr P kOtpBioSP {"getPIDProto_OTP_BIO_Secure",   1, 0, 1, 1, 1, P::kAllSteps,   0, 1};
constexpr P kAllS     {"getPID_OTP_Demo_BIO_Secure",   1, 1, 1, 0, 1, P::kQuiet,      0, 0};
constexpr P kAllSP    {"getPIDProto_OTP_Demo_BIO_Secure", 1, 1, 1, 1, 1, P::kQuiet,   0, 0};
// clang-format on

PidBuilder bind(const PidBuildContext& ctx, PidMemberFn* member) {
  return
      [ctx, member](const CaptureRequest& request, PidBuildResult* result, CaptureSession* session,
                    const DeviceIds& ids) { return member(ctx, request, result, session, ids); };
}

}  // namespace

#define TAVRIK_PID_MEMBER(fn, member)                                                       \
  int fn(const PidBuildContext& ctx, const CaptureRequest& request, PidBuildResult* result, \
         CaptureSession* session, const DeviceIds& ids) {                                   \
    return buildPid(ctx, member, request, result, session, ids);                            \
  }
TAVRIK_PID_MEMBER(getPID_BIO, kBio)
TAVRIK_PID_MEMBER(getPIDProto_BIO, kBioP)
TAVRIK_PID_MEMBER(getPID_Demo, kDemo)
TAVRIK_PID_MEMBER(getPIDProto_Demo, kDemoP)
TAVRIK_PID_MEMBER(getPID_Demo_BIO, kDemoBio)
TAVRIK_PID_MEMBER(getPIDProto_Demo_BIO, kDemoBioP)
TAVRIK_PID_MEMBER(getPID_OTP, kOtp)
TAVRIK_PID_MEMBER(getPIDProto_OTP, kOtpP)
TAVRIK_PID_MEMBER(getPID_OTP_BIO, kOtpBio)
TAVRIK_PID_MEMBER(getPIDProto_OTP_BIO, kOtpBioP)
TAVRIK_PID_MEMBER(getPID_OTP_Demo, kOtpDemo)
TAVRIK_PID_MEMBER(getPIDProto_OTP_Demo, kOtpDemoP)
TAVRIK_PID_MEMBER(getPID_BIO_Secure, kBioS)
TAVRIK_PID_MEMBER(getPIDProto_BIO_Secure, kBioSP)
TAVRIK_PID_MEMBER(getPID_Demo_BIO_Secure, kDemoBioS)
TAVRIK_PID_MEMBER(getPIDProto_Demo_BIO_Secure, kDemoBioSP)
TAVRIK_PID_MEMBER(getPID_OTP_BIO_Secure, kOtpBioS)
TAVRIK_PID_MEMBER(getPIDProto_OTP_BIO_Secure, kOtpBioSP)
TAVRIK_PID_MEMBER(getPID_OTP_Demo_BIO, kAll)
TAVRIK_PID_MEMBER(getPIDProto_OTP_Demo_BIO, kAllP)
TAVRIK_PID_MEMBER(getPID_OTP_Demo_BIO_Secure, kAllS)
TAVRIK_PID_MEMBER(getPIDProto_OTP_Demo_BIO_Secure, kAllSP)
#undef TAVRIK_PID_MEMBER

PidBuilderTable makePidBuilderTable(const PidBuildContext& ctx) {
  return {{
      {bind(ctx, getPID_BIO), bind(ctx, getPIDProto_BIO)},
      {bind(ctx, getPID_Demo), bind(ctx, getPIDProto_Demo)},
      {bind(ctx, getPID_Demo_BIO), bind(ctx, getPIDProto_Demo_BIO)},
      {bind(ctx, getPID_OTP), bind(ctx, getPIDProto_OTP)},
      {bind(ctx, getPID_OTP_BIO), bind(ctx, getPIDProto_OTP_BIO)},
      {bind(ctx, getPID_OTP_Demo), bind(ctx, getPIDProto_OTP_Demo)},
      {bind(ctx, getPID_BIO_Secure), bind(ctx, getPIDProto_BIO_Secure)},
      {bind(ctx, getPID_Demo_BIO_Secure), bind(ctx, getPIDProto_Demo_BIO_Secure)},
      {bind(ctx, getPID_OTP_BIO_Secure), bind(ctx, getPIDProto_OTP_BIO_Secure)},
      {bind(ctx, getPID_OTP_Demo_BIO), bind(ctx, getPIDProto_OTP_Demo_BIO)},
      {bind(ctx, getPID_OTP_Demo_BIO_Secure), bind(ctx, getPIDProto_OTP_Demo_BIO_Secure)},
  }};
}

}  // namespace tavrik::pid
