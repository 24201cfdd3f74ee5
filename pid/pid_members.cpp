// The twenty-two members: each is the common sequence with its own content,
// form and sensor kind.
#include "pid/pid_builder.h"

namespace tavrik::pid {
namespace {

using P = PidMember;
// Short aliases so each member's flag set fits one table row; a row ORs them, so kB|kD|kP is a
// protocol-buffer block holding biometrics and demographics.
constexpr CaptureFlags kB = kCaptureBio, kD = kCaptureDemo, kO = kCaptureOtp, kS = kCaptureSecure,
                       kP = kCaptureProto;
// clang-format off
//                      name                               serves            progress  capFail echoPg
constexpr P kBio      {"getPID_BIO",                      kB,               P::kQuiet,      0, 0};
// Columns follow PidMember's field order: name, flags, progress, logCaptureFailure,
// echoPageOptions. The 0 and 1 in the last two become false and true. Each row's flag set is
// distinct; keep it so, since the table is searched by flags.
constexpr P kBioP     {"getPIDProto_BIO",                 kB|kP,            P::kQuiet,      0, 0};
constexpr P kDemo     {"getPID_Demo",                     kD,               P::kQuiet,      0, 0};
constexpr P kDemoP    {"getPIDProto_Demo",                kD|kP,            P::kQuiet,      0, 0};
// logCaptureFailure is 1 only on non-secure members that combine biometrics with demographics or
// OTP. Every secure member and every single-content member has 0.
constexpr P kDemoBio  {"getPID_Demo_BIO",                 kB|kD,            P::kQuiet,      1, 0};
constexpr P kDemoBioP {"getPIDProto_Demo_BIO",            kB|kD|kP,         P::kQuiet,      1, 0};
constexpr P kOtp      {"getPID_OTP",                      kO,               P::kQuiet,      0, 0};
constexpr P kOtpP     {"getPIDProto_OTP",                 kO|kP,            P::kQuiet,      0, 0};
// kAllSteps appears only on the four OTP-plus-biometrics members, secure or not.
constexpr P kOtpBio   {"getPID_OTP_BIO",                  kB|kO,            P::kAllSteps,   1, 0};
constexpr P kOtpBioP  {"getPIDProto_OTP_BIO",             kB|kO|kP,         P::kAllSteps,   1, 0};
// Rows are independent even between XML and protocol-buffer siblings. getPID_OTP_Demo logs the raw
// Pid while getPIDProto_OTP_Demo stays quiet, so edit each row on its own.
constexpr P kOtpDemo  {"getPID_OTP_Demo",                 kD|kO,            P::kRawPidOnly, 0, 0};
constexpr P kOtpDemoP {"getPIDProto_OTP_Demo",            kD|kO|kP,         P::kQuiet,      0, 0};
constexpr P kAll      {"getPID_OTP_Demo_BIO",             kB|kD|kO,         P::kQuiet,      1, 0};
constexpr P kAllP     {"getPIDProto_OTP_Demo_BIO",        kB|kD|kO|kP,      P::kQuiet,      1, 0};
// Every secure row also serves biometrics. echoPageOptions is set only on the four secure members
// without demographics (BIO and OTP_BIO, both forms).
constexpr P kBioS     {"getPID_BIO_Secure",               kB|kS,            P::kQuiet,      0, 1};
constexpr P kBioSP    {"getPIDProto_BIO_Secure",          kB|kS|kP,         P::kQuiet,      0, 1};
constexpr P kDemoBioS {"getPID_Demo_BIO_Secure",          kB|kD|kS,         P::kQuiet,      0, 0};
constexpr P kDemoBioSP{"getPIDProto_Demo_BIO_Secure",     kB|kD|kS|kP,      P::kQuiet,      0, 0};
constexpr P kOtpBioS  {"getPID_OTP_BIO_Secure",           kB|kO|kS,         P::kAllSteps,   0, 1};
constexpr P kOtpBioSP {"getPIDProto_OTP_BIO_Secure",      kB|kO|kS|kP,      P::kAllSteps,   0, 1};
constexpr P kAllS     {"getPID_OTP_Demo_BIO_Secure",      kB|kD|kO|kS,      P::kQuiet,      0, 0};
constexpr P kAllSP    {"getPIDProto_OTP_Demo_BIO_Secure", kB|kD|kO|kS|kP,   P::kQuiet,      0, 0};
// clang-format on

// Every member, in no particular order: the dispatcher searches by flags.
constexpr const P* kMembers[] = {
    &kBio,      &kBioP,      &kDemo,    &kDemoP,    &kDemoBio, &kDemoBioP, &kOtp,  &kOtpP,
    &kOtpBio,   &kOtpBioP,   &kOtpDemo, &kOtpDemoP, &kAll,     &kAllP,     &kBioS, &kBioSP,
    &kDemoBioS, &kDemoBioSP, &kOtpBioS, &kOtpBioSP, &kAllS,    &kAllSP};

// Captures a copy of ctx and the member's address. The members are namespace-scope constants, so
// the address stays valid after makePidBuilderTable returns, but what ctx's pointers name must
// outlive the table.
PidBuilder bind(const PidBuildContext& ctx, const PidMember* member) {
  return [ctx, member](const CaptureRequest& request, PidBuildResult* result,
                       CaptureSession* session, const DeviceIds& ids) {
    return buildPid(ctx, *member, request, result, session, ids);
  };
}

}  // namespace

// One named entry point per member. Unlike the table rows, these take ctx on every call instead of
// binding it once.
#define TAVRIK_PID_MEMBER(fn, member)                                                       \
  int fn(const PidBuildContext& ctx, const CaptureRequest& request, PidBuildResult* result, \
         CaptureSession* session, const DeviceIds& ids) {                                   \
    return buildPid(ctx, member, request, result, session, ids);                            \
  }
// Each name must be paired with the row carrying that same name, because buildPid logs the row's
// name, not the function's.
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
  PidBuilderTable table;
  // One row per kMembers entry, in that array's order, with the member's own name and flags. A new
  // member therefore needs its row, a kMembers entry, a macro line and a declaration in
  // pid_builder.h.
  for (const PidMember* m : kMembers) table.push_back({m->name, m->flags, bind(ctx, m)});
  return table;
}

}  // namespace tavrik::pid
