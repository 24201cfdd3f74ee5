/*
 * Serves the listener's three RD calls and turns every outcome into answer text. handleRdRequest
 * first runs the integrity check, logs only changes of its verdict and marks the device not ready
 * while files are changed. It then routes by method and path to discovery, deviceInfo or capture,
 * and anything else gets the invalid-URL PidData. deviceInfo and capture take the device from
 * state_.device through a DeviceUse and hold the lifecycle thread at its gate while they read the
 * key store or run a builder. They give the device back before answering. Capture checks the
 * PidOptions before it takes the device, then runs the builder row whose flags match the request
 * exactly.
 */
#include "service/rd_api.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/bounded_text.h"
#include "service/pid_options.h"
#include "service/rd_answers.h"

namespace tavrik {
namespace {

// Holds the lifecycle thread for as long as it lives.
using LifecyclePause = platform::PauseGate::SuspendScope;

}  // namespace

// One bit per requested content, plus the secure-sensor bit and the protocol-buffer bit. For
// example, a request for biometrics only with format "1" yields kCaptureBio | kCaptureProto. Only
// the first character of format counts, and an empty format leaves the proto bit clear.
CaptureFlags captureFlagsOf(const CaptureRequest& r) {
  CaptureFlags flags = 0;
  if (r.wantsBio) flags |= kCaptureBio;
  if (r.wantsDemo) flags |= kCaptureDemo;
  if (r.wantsOtp) flags |= kCaptureOtp;
  if (r.secureDevice) flags |= kCaptureSecure;
  if (!r.format.empty() && r.format[0] == '1') flags |= kCaptureProto;
  return flags;
}

// The match is exact equality, not a subset test: a row serving Bio|Demo does not serve a Bio-only
// request. When two rows serve the same flags, the first one in the table wins.
const PidBuilderRow* choosePidBuilder(const PidBuilderTable& table, CaptureFlags flags) {
  for (const PidBuilderRow& row : table) {
    if (row.serves == flags) return &row;
  }
  return nullptr;
}

RdApi::RdApi(ServiceState& state, RdLog* log, PidBuilderTable builders,
             DeviceIdentitySource identity, IntegrityCheck* integrity, int captureWaitForQueryMs)
    : state_(state),
      log_(log),
      builders_(std::move(builders)),
      identity_(std::move(identity)),
      integrity_(integrity),
      captureWaitForQueryMs_(captureWaitForQueryMs) {}

std::string RdApi::handleRdRequest(const std::string& method, const std::string& path,
                                   const std::string& body, ResponseVariant variant,
                                   const std::string& rdHost) {
  // A service built without an integrity check counts as intact on every request.
  bool intact = integrity_ == nullptr || integrity_->verify();
  // Logged when the verdict changes, not on every request.
  bool recovered = false;
  // exchange stores the new verdict and returns the old one in one step, so among concurrent
  // requests only the first to see a change logs it. The initial true means an intact first
  // request logs nothing.
  if (integrityIntact_.exchange(intact) != intact) {
    log_->writeLog(intact ? "Program files intact" : "Program files changed since installation");
    recovered = intact;
  }
  if (!intact) {
    // The device is marked not ready on every request while files are changed, not only on the
    // change. A lifecycle pass that found it ready therefore does not stand.
    state_.device.foundNotReady();
  } else if (recovered) {
    // Only an exchange turns the status back to "READY": the lifecycle's
    // next pass reports at once instead of a day later.
    state_.exchangeDone = 0;
  }
  // Any call routeRdCall does not recognise falls through the switch to the "770" answer.
  switch (routeRdCall(method, path)) {
    case RdCall::kDiscovery:
      return discovery(rdHost);
    case RdCall::kDeviceInfo:
      return deviceInfo(variant);
    case RdCall::kCapture:
      return capture(body, variant);
    case RdCall::kInvalidUrl:
      break;
  }
  return errorPidData(RdAnswerCode::kInvalidUrl, variant);
}

std::string RdApi::discovery(const std::string& rdHost) {
  // Discovery never takes the device: it reports the status as it stands, USED included.
  return discoveryAnswer(rdStatusText(state_.device.status()), rdHost);
}

DeviceIds RdApi::currentDeviceIds() const {
  DeviceIds ids;
  ids.hostId = state_.hostId.get();
  ids.serialNumber = state_.serialNumber.get();
  return ids;
}

std::string RdApi::deviceInfo(ResponseVariant variant) {
  RdDeviceInfo info;
  DeviceUse use;
  // All three refusals answer with the same empty RdDeviceInfo; only the log line tells them
  // apart.
  switch (state_.device.takeForQuery(&use)) {
    case DeviceTake::kInUse:
      log_->writeLog("getDeviceInfo instanceFlag true");
      return deviceInfoAnswer(info, variant);
    case DeviceTake::kCaptureWaiting:
      // The capture goes first, as if it already ran.
      log_->writeLog("getDeviceInfo capture waiting");
      return deviceInfoAnswer(info, variant);
    case DeviceTake::kNotReady:
      log_->writeLog("getDeviceInfo NOTREADY");
      return deviceInfoAnswer(info, variant);
    case DeviceTake::kTaken:
      break;
  }
  log_->writeLog("getDeviceInfo instanceFlag false");

  DeviceIds ids = currentDeviceIds();
  std::string answer;
  // On failure the partly filled info (dc may already be set) is dropped and an empty one
  // answered.
  if (getdeviceInfo(&info, ids) != 0) {
    log_->writeLog("getDeviceInfo failed");
    answer = deviceInfoAnswer(RdDeviceInfo(), variant);
  } else {
    log_->writeLog("getDeviceInfo pass");
    answer = deviceInfoAnswer(info, variant);
  }

  // The DeviceUse would give the device back at its end anyway; releasing here puts the log line
  // after the real release.
  use.release();
  log_->writeLog("getDeviceInfo instanceFlag destroyed");
  return answer;
}

int RdApi::getdeviceInfo(RdDeviceInfo* info, const DeviceIds& ids) {
  // The pause covers the whole function, early returns included.
  LifecyclePause pause(state_.lifecycleGate);
  log_->writeLog("Inside getdeviceInfo");
  // An identity source without a function fails every device query rather than skipping the field.
  if (!identity_.getCN || identity_.getCN(ids, &info->dc) != 0) {
    log_->writeLog("getdeviceInfo get_CN Not OK");
    return -1;
  }
  info->dc = boundedCopy(info->dc, kDeviceFieldSize);
  if (!identity_.getCertificate || identity_.getCertificate(ids, &info->mc) != 0) {
    log_->writeLog("getdeviceInfo get_certificate Not OK");
    return -1;
  }
  info->mc = boundedCopy(info->mc, kDeviceMcSize);
  // One local copy of the config, so dpId, rdsId, rdsVer and mi all come from the same settings.
  RdConfig config = state_.config();
  info->dpId = boundedCopy(config.dpId, kDeviceFieldSize);
  info->rdsId = boundedCopy(config.rdsId, kDeviceFieldSize);
  info->rdsVer = boundedCopy(config.rdsVer, kDeviceFieldSize);
  info->mi = boundedCopy(config.mi, kDeviceFieldSize);
  info->srno = boundedCopy(ids.serialNumber, kSrnoSize);
  log_->writeLog("getdeviceInfo OK");
  return 0;
}

int RdApi::dispatchPidBuilder(const CaptureRequest& request, PidBuildResult* result,
                              CaptureSession* session, const DeviceIds& ids) {
  const CaptureFlags flags = captureFlagsOf(request);
  // A combination no row serves fails, e.g. Demo plus OTP without a matching row gives -1 and the
  // answer "999".
  const PidBuilderRow* row = choosePidBuilder(builders_, flags);
  if (row == nullptr || !row->build) {
    log_->writeLog("No Pid builder for capture flags " + std::to_string(flags));
    return -1;
  }
  // A builder's exception must not cross into the listener: it is a failure
  // like any other.
  try {
    return row->build(request, result, session, ids);
  } catch (...) {
    return -1;
  }
}

std::string RdApi::capture(const std::string& body, ResponseVariant variant) {
  CaptureRequest request;
  PidBuildResult result;
  DeviceIds ids = currentDeviceIds();

  RdAnswerCode error = RdAnswerCode::kInternalError;
  // The code is preset to internal error, so a parse failure that leaves *error unset still
  // answers "999".
  if (parsePidOptions(body, state_.config().environmentCode, log_, &request, &error) != 0) {
    return errorPidData(error, variant);
  }
  // A sensor that declares forced encryption captures through the secure
  // builders; requests without biometrics make no device call either way.
  request.secureDevice = request.wantsBio && state_.forcedEncryption.load();
  request.deviceKey = state_.config().deviceKey;
  // A request that asks for nothing (fCount 0, empty, negative or absent,
  // without Demo or OTP) has no Pid to build; one without pidVer would build
  // a Pid the authentication server refuses.
  if (!request.wantsBio && !request.wantsDemo && !request.wantsOtp) {
    return errorPidData(RdAnswerCode::kInvalidFCount, variant);
  }
  if (request.pidVer.empty()) {
    return errorPidData(RdAnswerCode::kInvalidPidVer, variant);
  }

  // Every request check runs before the take, so a rejected request never waits for a query nor
  // makes another page's capture answer "710".
  DeviceUse use;
  // This waits up to captureWaitForQueryMs_ for a device query to finish; both refusals that
  // concern a holder or a waiter are answered as busy.
  switch (state_.device.takeForCapture(&use, std::chrono::milliseconds(captureWaitForQueryMs_))) {
    case DeviceTake::kInUse:
    case DeviceTake::kCaptureWaiting:
      return errorPidData(RdAnswerCode::kDeviceBusy, variant);
    case DeviceTake::kNotReady:
      return errorPidData(RdAnswerCode::kNotReady, variant);
    case DeviceTake::kTaken:
      break;
  }

  int rc;
  {
    LifecyclePause pause(state_.lifecycleGate);
    rc = dispatchPidBuilder(request, &result, use.session(), ids);
  }
  log_->writeLog("In capture - Capture Return Code: " + std::to_string(rc));
  use.release();

  if (rc != 0) {
    // For example, kBuildCaptureTimeout becomes "700" and kBuildUidaiCertInvalid becomes "240".
    // Any other nonzero code, including -1 from a missing builder or a caught exception, becomes
    // "999".
    RdAnswerCode answer = rc == kBuildCaptureTimeout     ? RdAnswerCode::kCaptureTimedOut
                          : rc == kBuildUidaiCertInvalid ? RdAnswerCode::kUidaiCertInvalid
                                                         : RdAnswerCode::kInternalError;
    log_->writeLog("In capture - Error");
    return errorPidData(answer, variant);
  }
  // The srno is read from the state again here, after the device was released.
  return pidDataAnswer(result, state_.serialNumber.get(), variant);
}

}  // namespace tavrik
