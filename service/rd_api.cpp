#include "service/rd_api.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/bounded_text.h"
#include "service/pid_options.h"
#include "service/rd_answers.h"

namespace tavrik {
namespace {

constexpr char kDiscoveryFirst[] = "<RDService status=\"";
constexpr char kDiscoverySecond[] =
    "\" info=\"Tavrik_RD_Service\">\n"
    "<Interface id=\"CAPTURE\" path=\"/{rd}/capture\" />\n"
    "<Interface id=\"DEVICEINFO\" path=\"/{rd}/getDeviceInfo\" />\n"
    "</RDService>";

constexpr char kPidDataFirst[] =
    "<PidData><Resp errCode=\"{1}\" errInfo=\"{2}\" fCount=\"{3}\" fType=\"{4}\" iCount=\"{5}\" "
    "pCount=\"{6}\" pgCount=\"{30}\" pTimeout=\"{29}\" nmPoints=\"{12}\" qScore=\"{28}\"/>"
    "<DeviceInfo dpId=\"{21}\" rdsId=\"{22}\" rdsVer=\"{23}\" dc=\"{24}\" mi=\"{25}\" "
    "mc=\"{26}\"><additional_info><Param name=\"srno\" value=\"{27}\"/></additional_info>"
    "</DeviceInfo>\n"
    "<Skey ci=\"{7}\">{8}</Skey><Hmac>{9}</Hmac><Data type=\"{10}\">{11}</Data></PidData>";
constexpr char kPidDataSecond[] =
    "<PidData><Resp errCode=\"{1}\" errInfo=\"{2}\" fCount=\"{3}\" fType=\"{4}\" iCount=\"{5}\" "
    "pCount=\"{6}\" nmPoints=\"{12}\" qScore=\"{28}\"/>"
    "<DeviceInfo dpId=\"{21}\" rdsId=\"{22}\" rdsVer=\"{23}\" dc=\"{24}\" mi=\"{25}\" "
    "mc=\"{26}\"><additional_info><Param name=\"srno\" value=\"{27}\"/></additional_info>"
    "</DeviceInfo>\n"
    "<Skey ci=\"{7}\">{8}</Skey><Hmac>{9}</Hmac><Data type=\"{10}\">{11}</Data></PidData>";

constexpr char kDeviceInfoFirst[] =
    "<DeviceInfo dpId=\"{21}\" rdsId=\"{22}\" rdsVer=\"{23}\" dc=\"{24}\" mi=\"{25}\" "
    "mc=\"{26}\"><additional_info><Param name=\"srno\" value=\"{27}\"/>"
    "<Param name=\"serial_number\" value=\"{27}\"/></additional_info></DeviceInfo>";
constexpr char kDeviceInfoSecond[] =
    "<DeviceInfo dpId=\"{21}\" rdsId=\"{22}\" rdsVer=\"{23}\" dc=\"{24}\" mi=\"{25}\" "
    "mc=\"{26}\"><additional_info><Param name=\"serial_number\" value=\"{27}\"/>"
    "<Param name=\"srno\" value=\"{27}\"/></additional_info></DeviceInfo>";

using Fill = std::pair<const char*, std::string>;

// Fills all placeholders in one pass over the template, so a value (which may
// carry text from outside) is never searched for a later placeholder.
std::string fillAll(const std::string& text, std::initializer_list<Fill> fills) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const Fill* hit = nullptr;
    if (text[i] == '{') {
      for (const Fill& f : fills) {
        if (text.compare(i, std::char_traits<char>::length(f.first), f.first) == 0) {
          hit = &f;
          break;
        }
      }
    }
    if (hit != nullptr) {
      out += hit->second;
      i += std::char_traits<char>::length(hit->first);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string deviceInfoAnswer(const RdDeviceInfo& d, ResponseVariant variant) {
  return fillAll(variant == ResponseVariant::kFirst ? kDeviceInfoFirst : kDeviceInfoSecond,
                 {{"{21}", d.dpId},
                  {"{22}", d.rdsId},
                  {"{23}", d.rdsVer},
                  {"{24}", d.dc},
                  {"{25}", d.mi},
                  {"{26}", d.mc},
                  {"{27}", d.srno}});
}

// Holds the lifecycle thread for as long as it lives.
using LifecyclePause = platform::PauseGate::SuspendScope;

}  // namespace

ResponseVariant responseVariantFor(const std::string& serialTag) {
  return serialTag == "1" ? ResponseVariant::kFirst : ResponseVariant::kSecond;
}

std::string fillTemplate(const std::string& text, const std::string& placeholder,
                         const std::string& value) {
  if (placeholder.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + placeholder.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

int chooseBuilderIndex(const CaptureRequest& r) {
  const int b = r.wantsBio, d = r.wantsDemo, o = r.wantsOtp, s = r.secureDevice;
  static const int kModes[][5] = {
      {1, 0, 0, 0, 0}, {0, 1, 0, 0, 1}, {1, 1, 0, 0, 2},  {0, 0, 1, 0, 3},
      {1, 0, 1, 0, 4}, {0, 1, 1, 0, 5}, {1, 0, 0, 1, 6},  {1, 1, 0, 1, 7},
      {1, 0, 1, 1, 8}, {1, 1, 1, 0, 9}, {1, 1, 1, 1, 10},
  };
  for (const auto& m : kModes) {
    if (m[0] == b && m[1] == d && m[2] == o && m[3] == s) return m[4];
  }
  return -1;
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
  bool intact = integrity_ == nullptr || integrity_->verify();
  // Logged when the verdict changes, not on every request.
  bool recovered = false;
  if (integrityIntact_.exchange(intact) != intact) {
    log_->writeLog(intact ? "Program files intact" : "Program files changed since installation");
    recovered = intact;
  }
  if (!intact) {
    state_.device.foundNotReady();
  } else if (recovered) {
    // Only an exchange turns the status back to "READY": the lifecycle's
    // next pass reports at once instead of a day later.
    state_.exchangeDone = 0;
  }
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
  return errorPidData(kAnswerInvalidUrl.errCode, kAnswerInvalidUrl.errInfo, variant);
}

std::string RdApi::discovery(const std::string& rdHost) {
  std::string answer =
      kDiscoveryFirst + std::string(rdStatusText(state_.device.status())) + kDiscoverySecond;
  return fillTemplate(answer, "{rd}", rdHost);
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
  if (getdeviceInfo(&info, ids) != 0) {
    log_->writeLog("getDeviceInfo failed");
    answer = deviceInfoAnswer(RdDeviceInfo(), variant);
  } else {
    log_->writeLog("getDeviceInfo pass");
    answer = deviceInfoAnswer(info, variant);
  }

  use.release();
  log_->writeLog("getDeviceInfo instanceFlag destroyed");
  return answer;
}

int RdApi::getdeviceInfo(RdDeviceInfo* info, const DeviceIds& ids) {
  LifecyclePause pause(state_.lifecycleGate);
  log_->writeLog("Inside getdeviceInfo");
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
  RdConfig config = state_.config();
  info->dpId = boundedCopy(config.dpId, kDeviceFieldSize);
  info->rdsId = boundedCopy(config.rdsId, kDeviceFieldSize);
  info->rdsVer = boundedCopy(config.rdsVer, kDeviceFieldSize);
  info->mi = boundedCopy(config.mi, kDeviceFieldSize);
  info->srno = boundedCopy(ids.serialNumber, kSrnoSize);
  log_->writeLog("getdeviceInfo OK");
  return 0;
}

int RdApi::dispatchPidBuilder(int index, const CaptureRequest& request, PidBuildResult* result,
                              CaptureSession* session, const DeviceIds& ids) {
  if (index < 0 || index >= static_cast<int>(builders_.size())) return -1;
  const PidBuilderPair& pair = builders_[index];
  const PidBuilder& builder =
      (!request.format.empty() && request.format[0] == '1') ? pair.proto : pair.xml;
  if (!builder) {
    log_->writeLog("No Pid builder for mode " + std::to_string(index));
    return -1;
  }
  // A builder's exception must not cross into the listener: it is a failure
  // like any other.
  try {
    return builder(request, result, session, ids);
  } catch (...) {
    return -1;
  }
}

std::string RdApi::capture(const std::string& body, ResponseVariant variant) {
  CaptureRequest request;
  PidBuildResult result;
  DeviceIds ids = currentDeviceIds();

  RdAnswer error{"", ""};
  if (parsePidOptions(body, state_.config().environmentCode, log_, &request, &error) != 0) {
    return errorPidData(error.errCode, error.errInfo, variant);
  }
  // A sensor that declares forced encryption captures through the secure
  // builders; requests without biometrics make no device call either way.
  request.secureDevice = request.wantsBio && state_.forcedEncryption.load();
  request.deviceKey = state_.config().deviceKey;
  // A request that asks for nothing (fCount 0, empty, negative or absent,
  // without Demo or OTP) has no Pid to build; one without pidVer would build
  // a Pid the authentication server refuses.
  int index = chooseBuilderIndex(request);
  if (index < 0) {
    return errorPidData(kAnswerInvalidFCount.errCode, kAnswerInvalidFCount.errInfo, variant);
  }
  if (request.pidVer.empty()) {
    return errorPidData(kAnswerInvalidPidVer.errCode, kAnswerInvalidPidVer.errInfo, variant);
  }

  DeviceUse use;
  switch (state_.device.takeForCapture(&use, std::chrono::milliseconds(captureWaitForQueryMs_))) {
    case DeviceTake::kInUse:
    case DeviceTake::kCaptureWaiting:
      return errorPidData(kAnswerDeviceBusy.errCode, kAnswerDeviceBusy.errInfo, variant);
    case DeviceTake::kNotReady:
      return errorPidData(kAnswerNotReady.errCode, kAnswerNotReady.errInfo, variant);
    case DeviceTake::kTaken:
      break;
  }

  int rc;
  {
    LifecyclePause pause(state_.lifecycleGate);
    rc = dispatchPidBuilder(index, request, &result, use.session(), ids);
  }
  log_->writeLog("In capture - Capture Return Code: " + std::to_string(rc));
  use.release();

  if (rc != 0) {
    RdAnswer answer = rc == kBuildCaptureTimeout     ? kAnswerCaptureTimedOut
                      : rc == kBuildUidaiCertInvalid ? kAnswerUidaiCertInvalid
                                                     : kAnswerInternalError;
    log_->writeLog("In capture - Error");
    return errorPidData(answer.errCode, answer.errInfo, variant);
  }
  return fillAll(variant == ResponseVariant::kFirst ? kPidDataFirst : kPidDataSecond,
                 {{"{1}", result.errCode},
                  {"{2}", result.errInfo},
                  {"{3}", result.fCount},
                  {"{4}", result.fType},
                  {"{5}", result.iCount},
                  {"{6}", result.pCount},
                  {"{7}", result.ci},
                  {"{8}", result.skey},
                  {"{9}", result.hmac},
                  {"{10}", result.dataType},
                  {"{11}", result.data},
                  {"{12}", result.nmPoints},
                  {"{21}", result.dpId},
                  {"{22}", result.rdsId},
                  {"{23}", result.rdsVer},
                  {"{24}", result.dc},
                  {"{25}", result.mi},
                  {"{26}", result.mc},
                  {"{27}", state_.serialNumber.get()},
                  {"{28}", result.qScore},
                  {"{29}", result.pTimeout},
                  {"{30}", result.pgCount}});
}

std::string RdApi::errorPidData(const char* code, const char* info, ResponseVariant variant) {
  return fillAll(
      variant == ResponseVariant::kFirst ? kPidDataFirst : kPidDataSecond,
      {{"{1}", code}, {"{2}", info}, {"{3}", ""},  {"{4}", ""},  {"{5}", ""},  {"{6}", ""},
       {"{7}", ""},   {"{8}", ""},   {"{9}", ""},  {"{10}", ""}, {"{11}", ""}, {"{12}", ""},
       {"{21}", ""},  {"{22}", ""},  {"{23}", ""}, {"{24}", ""}, {"{25}", ""}, {"{26}", ""},
       {"{27}", ""},  {"{28}", ""},  {"{29}", ""}, {"{30}", ""}});
}

}  // namespace tavrik
