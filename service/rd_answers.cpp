/*
 * Builds the XML text of the RD answers: discovery, device information, PidData and an error
 * PidData. Small helpers append one attribute or one Param element to a growing string.
 * deviceInfoStart writes the DeviceInfo opening that the device-info and PidData answers share.
 * errorPidData reuses pidDataAnswer, filling in only the error code and its text.
 */
#include "service/rd_answers.h"

namespace tavrik {
namespace {

// ` name="value"`
void attr(std::string* out, const char* name, const std::string& value) {
  *out += ' ';
  *out += name;
  *out += "=\"";
  *out += value;
  *out += '"';
}

// Appends a self-closing Param element; for example, param(out, "srno", "X1") adds <Param
// name="srno" value="X1"/>.
void param(std::string* out, const char* name, const std::string& value) {
  *out += "<Param";
  attr(out, "name", name);
  attr(out, "value", value);
  *out += "/>";
}

// The DeviceInfo element up to its additional_info; both RdDeviceInfo and
// PidBuildResult carry these values under the same names.
template <typename Values>
void deviceInfoStart(std::string* out, const Values& v) {
  *out += "<DeviceInfo";
  attr(out, "dpId", v.dpId);
  attr(out, "rdsId", v.rdsId);
  attr(out, "rdsVer", v.rdsVer);
  attr(out, "dc", v.dc);
  attr(out, "mi", v.mi);
  attr(out, "mc", v.mc);
  *out += "><additional_info>";
}

}  // namespace

// The code's numeric value as decimal text, so the errCode sent out follows the values declared
// for RdAnswerCode.
std::string rdAnswerErrCode(RdAnswerCode code) {
  return std::to_string(static_cast<int>(code));
}

const char* rdAnswerInfo(RdAnswerCode code) {
  switch (code) {
    case RdAnswerCode::kInvalidPidOptions:
      return "Invalid PidOptions input. XML should strictly adhere to spec.";
    case RdAnswerCode::kInvalidFType:
      return "Invalid value for fType";
    case RdAnswerCode::kInvalidFCount:
      return "Invalid value for fCount";
    case RdAnswerCode::kInvalidPidVer:
      return "Invalid value for pidVer";
    case RdAnswerCode::kNoFaceMatching:
      return "Face matching is not supported";
    case RdAnswerCode::kUidaiCertInvalid:
      return "UIDAI Certificate from management server is invalid";
    case RdAnswerCode::kCaptureTimedOut:
      return "Capture timed out";
    case RdAnswerCode::kDeviceBusy:
      return "Being used by another application";
    case RdAnswerCode::kNotReady:
      return "Device not ready";
    case RdAnswerCode::kNoIris:
      return "RD Service does not support Iris";
    case RdAnswerCode::kInvalidUrl:
      return "Invalid URL";
    case RdAnswerCode::kInternalError:
      return "Internal error";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to RdAnswerCode;
  // errInfo is then empty.
  return "";  // not a declared code
}

std::string discoveryAnswer(const std::string& status, const std::string& rdHost) {
  return "<RDService status=\"" + status +
         "\" info=\"Tavrik_RD_Service\">\n"
         "<Interface id=\"CAPTURE\" path=\"/" +
         rdHost +
         "/capture\" />\n"
         "<Interface id=\"DEVICEINFO\" path=\"/" +
         rdHost +
         "/getDeviceInfo\" />\n"
         "</RDService>";
}

std::string deviceInfoAnswer(const RdDeviceInfo& info, ResponseVariant variant) {
  std::string out;
  deviceInfoStart(&out, info);
  // The two variants carry the same serial number under both names and differ only in the order of
  // the two Params.
  if (variant == ResponseVariant::kFirst) {
    param(&out, "srno", info.srno);
    param(&out, "serial_number", info.srno);
  } else {
    param(&out, "serial_number", info.srno);
    param(&out, "srno", info.srno);
  }
  out += "</additional_info></DeviceInfo>";
  return out;
}

std::string pidDataAnswer(const PidBuildResult& v, const std::string& srno,
                          ResponseVariant variant) {
  std::string out = "<PidData><Resp";
  attr(&out, "errCode", v.errCode);
  attr(&out, "errInfo", v.errInfo);
  attr(&out, "fCount", v.fCount);
  attr(&out, "fType", v.fType);
  attr(&out, "iCount", v.iCount);
  attr(&out, "pCount", v.pCount);
  // Only the first variant includes pgCount and pTimeout; the second leaves both attributes out
  // entirely.
  if (variant == ResponseVariant::kFirst) {
    attr(&out, "pgCount", v.pgCount);
    attr(&out, "pTimeout", v.pTimeout);
  }
  attr(&out, "nmPoints", v.nmPoints);
  attr(&out, "qScore", v.qScore);
  out += "/>";
  deviceInfoStart(&out, v);
  param(&out, "srno", srno);
  // The line break before Skey is the only newline in this answer; the Skey, Hmac and Data
  // contents are appended as given.
  out += "</additional_info></DeviceInfo>\n<Skey";
  attr(&out, "ci", v.ci);
  out += '>' + v.skey + "</Skey><Hmac>" + v.hmac + "</Hmac><Data";
  attr(&out, "type", v.dataType);
  out += '>' + v.data + "</Data></PidData>";
  return out;
}

// Every other field keeps PidBuildResult's default and srno is empty, so an error answer keeps the
// full PidData layout.
std::string errorPidData(RdAnswerCode code, ResponseVariant variant) {
  PidBuildResult values;
  values.errCode = rdAnswerErrCode(code);
  values.errInfo = rdAnswerInfo(code);
  return pidDataAnswer(values, std::string(), variant);
}

}  // namespace tavrik
