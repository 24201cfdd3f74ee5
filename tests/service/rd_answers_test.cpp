/*
 * Fixes each RdAnswerCode's error code and text, and the exact PidData document built for a failed
 * capture in the second response variant. Clients compare against these literal values.
 */
#include "service/rd_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik {
namespace {

// Clients match on these numbers and texts: a change to any of them must fail here.
TEST(RdAnswersTest, CodesAndTextsAreFixed) {
  // Local table of code, expected errCode and expected errInfo. The text is compared by content
  // with EXPECT_STREQ.
  const struct {
    RdAnswerCode code;
    const char* errCode;
    const char* errInfo;
  } cases[] = {
      {RdAnswerCode::kInvalidPidOptions, "100",
       "Invalid PidOptions input. XML should strictly adhere to spec."},
      {RdAnswerCode::kInvalidFType, "110", "Invalid value for fType"},
      {RdAnswerCode::kInvalidFCount, "120", "Invalid value for fCount"},
      {RdAnswerCode::kInvalidPidVer, "150", "Invalid value for pidVer"},
      {RdAnswerCode::kNoFaceMatching, "180", "Face matching is not supported"},
      {RdAnswerCode::kUidaiCertInvalid, "240",
       "UIDAI Certificate from management server is invalid"},
      {RdAnswerCode::kCaptureTimedOut, "700", "Capture timed out"},
      {RdAnswerCode::kDeviceBusy, "710", "Being used by another application"},
      {RdAnswerCode::kNotReady, "720", "Device not ready"},
      {RdAnswerCode::kNoIris, "760", "RD Service does not support Iris"},
      {RdAnswerCode::kInvalidUrl, "770", "Invalid URL"},
      {RdAnswerCode::kInternalError, "999", "Internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errCode);
    EXPECT_EQ(rdAnswerErrCode(c.code), c.errCode);
    EXPECT_STREQ(rdAnswerInfo(c.code), c.errInfo);
  }
}

// The second variant has no pgCount and pTimeout; everything else of a failed
// capture's answer is empty.
TEST(RdAnswersTest, ErrorPidDataInTheSecondVariant) {
  // The expected document is compared as one string, so any change to attribute order, spacing or
  // the single newline before Skey fails this test.
  EXPECT_EQ(errorPidData(RdAnswerCode::kNotReady, ResponseVariant::kSecond),
            "<PidData><Resp errCode=\"720\" errInfo=\"Device not ready\" fCount=\"\" fType=\"\" "
            "iCount=\"\" pCount=\"\" nmPoints=\"\" qScore=\"\"/><DeviceInfo dpId=\"\" rdsId=\"\" "
            "rdsVer=\"\" dc=\"\" mi=\"\" mc=\"\"><additional_info><Param name=\"srno\" "
            "value=\"\"/></additional_info></DeviceInfo>\n<Skey ci=\"\"></Skey><Hmac></Hmac>"
            "<Data type=\"\"></Data></PidData>");
}

}  // namespace
}  // namespace tavrik
