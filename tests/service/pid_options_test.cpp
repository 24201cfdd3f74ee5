/*
 * Exercises parsePidOptions through a fixture whose parse helper clears the CaptureRequest, runs
 * the parser with environment "P", and turns a failing result into the answer's error code and
 * text, or empty strings on success. The table test feeds each body in turn and, when a row
 * carries a check, inspects the request the parser filled. Because parse resets the request first,
 * every check sees only its own body. The other tests cover answer texts, stopping at the first
 * failing attribute, Demo children and their capacities, what reaches the log, and nested or
 * oversized documents.
 */
#include "service/pid_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/test_env.h"

namespace tavrik {
namespace {

// A fresh fixture exists per TEST_F, but parse runs many times within one test, so request and
// info describe only the latest call while the log behind env keeps growing.
class PidOptionsTest : public ::testing::Test {
 protected:
  // Returns the answer code, "" on success.
  std::string parse(const std::string& body, const std::string& env = "P") {
    // Reset so fields left by an earlier body cannot satisfy a later row's check;
    // FirstFailingCheckStopsReading relies on this to see an empty otp and posh.
    request = CaptureRequest();
    // Seeded with kInternalError, so if the parser fails without writing error, the helper reports
    // "999".
    RdAnswerCode error = RdAnswerCode::kInternalError;
    int rc = parsePidOptions(body, env, &log, &request, &error);
    // Any nonzero rc is treated as a failure below, but only 0 and -1 pass this expectation.
    EXPECT_TRUE(rc == 0 || rc == -1) << body;
    // Set on every call and cleared on success, so AnswerTextsMatchTheirCodes can read the text
    // that belongs to the call just made.
    info = rc == 0 ? "" : rdAnswerInfo(error);
    return rc == 0 ? "" : rdAnswerErrCode(error);
  }

  testing::TestEnv env;
  // Built from the address of env, so env must be declared above it: members initialise in
  // declaration order.
  RdLog log{&env};
  CaptureRequest request;
  std::string info;
};

// Wraps attributes in a single-Opts document, e.g. opts("fCount=\"1\"") gives <PidOptions
// ver="1.0"><Opts fCount="1"/></PidOptions>.
std::string opts(const std::string& attributes) {
  return "<PidOptions ver=\"1.0\"><Opts " + attributes + "/></PidOptions>";
}

// One table row: check may be null, and when present it runs after the code comparison whatever
// that comparison's outcome.
struct Case {
  const char* name;
  std::string body;
  std::string code;  // "" when parsing succeeds
  std::function<void(const CaptureRequest&)> check;
};

TEST_F(PidOptionsTest, TableOfBodies) {
  const Case cases[] = {
      {"fCount 11 refused", opts("fCount=\"11\" fType=\"0\""), "120", nullptr},
      {"fCount 0 ignored", opts("fCount=\"0\" fType=\"1\""), "",
       [](const CaptureRequest& r) {
         // fCount 0 requests no biometric capture and echoes no fCount or timeout, yet posh[0]
         // still reads UNKNOWN.
         EXPECT_FALSE(r.wantsBio);
         EXPECT_EQ(r.fCount, "");
         EXPECT_EQ(r.fType, "");  // no kept fCount: fType not examined
         EXPECT_EQ(r.timeout, "");
         EXPECT_EQ(r.posh[0], "UNKNOWN");
       }},
      {"fType 1 refused", opts("fCount=\"2\" fType=\"1\""), "110", nullptr},
      {"fCount 2 fType 0 kept", opts("fCount=\"2\" fType=\"0\""), "",
       [](const CaptureRequest& r) {
         // With two fingers kept, the timeout defaults to "10" and only the first two posh slots
         // become UNKNOWN; the third stays empty.
         EXPECT_TRUE(r.wantsBio);
         EXPECT_EQ(r.fCount, "2");
         EXPECT_EQ(r.fType, "0");
         EXPECT_EQ(r.timeout, "10");
         EXPECT_EQ(r.posh[0], "UNKNOWN");
         EXPECT_EQ(r.posh[1], "UNKNOWN");
         EXPECT_EQ(r.posh[2], "");
       }},
      {"iCount 1 refused", opts("fCount=\"1\" iCount=\"1\""), "760", nullptr},
      {"pCount 1 refused", opts("fCount=\"1\" iCount=\"0\" pCount=\"1\""), "180", nullptr},
      {"env mismatch before fCount", opts("env=\"S\" fCount=\"11\" pidVer=\"1.0\""), "999",
       nullptr},
      {"env match kept", opts("env=\"P\" fCount=\"1\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.env, "P"); }},
      {"pidVer 2.0 kept", opts("fCount=\"1\" pidVer=\"2.0\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.pidVer, "2.0"); }},
      {"pidVer 1.0 refused", opts("fCount=\"1\" pidVer=\"1.0\""), "150", nullptr},
      {"pidVer empty kept", opts("fCount=\"1\" pidVer=\"\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.pidVer, ""); }},
      {"timeout 20000", opts("fCount=\"1\" timeout=\"20000\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.timeout, "20"); }},
      {"timeout 20499", opts("fCount=\"1\" timeout=\"20499\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.timeout, "20"); }},
      {"timeout 20500", opts("fCount=\"1\" timeout=\"20500\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.timeout, "21"); }},
      {"timeout empty", opts("fCount=\"1\" timeout=\"\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.timeout, "10"); }},
      {"timeout too long for its field", opts("fCount=\"1\" timeout=\"99999999999\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.timeout, "9999"); }},
      {"pTimeout and pgCount", opts("pTimeout=\"15000\" pgCount=\"03\""), "",
       [](const CaptureRequest& r) {
         // As the timeout rows show, milliseconds are rounded to the nearest second with halves up
         // (20499 gives "20", 20500 gives "21"), and a value too long for its field gives "9999".
         // pTimeout 15000 likewise becomes "15", and pgCount "03" is echoed as "3".
         EXPECT_EQ(r.pTimeout, "15");
         EXPECT_EQ(r.pgCount, "3");
       }},
      {"format 1", opts("fCount=\"1\" format=\"1\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.format, "1"); }},
      {"format 01 normalised", opts("fCount=\"1\" format=\"01\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.format, "1"); }},
      {"format 2 ignored", opts("fCount=\"1\" format=\"2\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.format, ""); }},
      {"posh two positions", opts("fCount=\"2\" posh=\"LEFT_INDEX,RIGHT_INDEX,LEFT_THUMB\""), "",
       [](const CaptureRequest& r) {
         // One posh slot per requested finger: with fCount 2 the third token, LEFT_THUMB, is
         // dropped.
         EXPECT_EQ(r.posh[0], "LEFT_INDEX");
         EXPECT_EQ(r.posh[1], "RIGHT_INDEX");
         EXPECT_EQ(r.posh[2], "");
       }},
      {"posh short of fCount", opts("fCount=\"2\" posh=\"LEFT_INDEX\""), "",
       [](const CaptureRequest& r) {
         // Slots past the listed tokens fall back to UNKNOWN. By the neighbouring rows, a 19-byte
         // token fits its slot and a 20-byte one is refused with 100.
         EXPECT_EQ(r.posh[0], "LEFT_INDEX");
         EXPECT_EQ(r.posh[1], "UNKNOWN");
       }},
      {"posh token longer than its field refused",
       opts("fCount=\"1\" posh=\"ABCDEFGHIJKLMNOPQRST\""), "100", nullptr},
      {"posh token filling its field kept", opts("fCount=\"1\" posh=\"ABCDEFGHIJKLMNOPQRS\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.posh[0], "ABCDEFGHIJKLMNOPQRS"); }},
      {"negative fCount refused", opts("fCount=\"-2\""), "120", nullptr},
      {"otp and wadh", opts("otp=\"123456\" wadh=\"abc=\""), "",
       [](const CaptureRequest& r) {
         // A non-empty otp alone sets wantsOtp; no fCount is needed and no finger is requested.
         EXPECT_TRUE(r.wantsOtp);
         EXPECT_FALSE(r.wantsBio);
         EXPECT_EQ(r.otp, "123456");
         EXPECT_EQ(r.wadh, "abc=");
       }},
      {"empty otp does not ask for otp", opts("otp=\"\""), "",
       [](const CaptureRequest& r) { EXPECT_FALSE(r.wantsOtp); }},
      {"numbers echoed back are normalised",
       opts("fCount=\"1x\" fType=\"0&quot;/&gt;\" iCount=\"00\""), "",
       [](const CaptureRequest& r) {
         // Echoed numbers keep only their leading digits: "1x" gives "1", an fType followed by
         // escaped markup gives "0", and "00" gives "0".
         EXPECT_EQ(r.fCount, "1");
         EXPECT_EQ(r.fType, "0");
         EXPECT_EQ(r.iCount, "0");
       }},
      {"bare Demo asks for one finger", "<PidOptions><Demo lang=\"06\"/></PidOptions>", "",
       [](const CaptureRequest& r) {
         // A Demo with no Pi, Pa or Pfa child falls back to one finger of fType 0 with the default
         // timeout, and wantsDemo stays false.
         EXPECT_TRUE(r.wantsBio);
         EXPECT_FALSE(r.wantsDemo);
         EXPECT_EQ(r.fCount, "1");
         EXPECT_EQ(r.fType, "0");
         EXPECT_EQ(r.lang, "06");
         EXPECT_EQ(r.posh[0], "UNKNOWN");
         EXPECT_EQ(r.timeout, "10");
       }},
      {"Demo then Opts: Opts overwrites",
       "<PidOptions><Demo/><Opts fCount=\"3\" fType=\"0\" timeout=\"5000\"/></PidOptions>", "",
       [](const CaptureRequest& r) {
         // Opts replaces the Demo default of one finger: three fingers fill three UNKNOWN slots,
         // and 5000 ms becomes "5".
         EXPECT_EQ(r.fCount, "3");
         EXPECT_EQ(r.timeout, "5");
         EXPECT_EQ(r.posh[2], "UNKNOWN");
       }},
      {"repeated Opts: later values win",
       "<P><Opts fCount=\"1\" otp=\"111\"/><Opts fCount=\"2\" otp=\"222\"/></P>", "",
       [](const CaptureRequest& r) {
         // The root here is <P>, not PidOptions, and the second Opts overrides the first.
         EXPECT_EQ(r.fCount, "2");
         EXPECT_EQ(r.otp, "222");
       }},
      {"Opts with no attribute", "<PidOptions><Opts/></PidOptions>", "",
       [](const CaptureRequest& r) {
         // An Opts with no attributes succeeds with every want flag false, though posh[0] is still
         // UNKNOWN.
         EXPECT_FALSE(r.wantsBio || r.wantsDemo || r.wantsOtp);
         EXPECT_EQ(r.posh[0], "UNKNOWN");
       }},
      {"names are case-sensitive", "<PidOptions><opts fCount=\"1\"/></PidOptions>", "100", nullptr},
      {"no Opts or Demo", "<PidOptions><Other/>text<!-- c --></PidOptions>", "100", nullptr},
      {"not XML", "fCount=1", "100", nullptr},
      {"empty body", "", "100", nullptr},
      {"unclosed element", "<PidOptions><Opts fCount=\"1\">", "100", nullptr},
      // "\xC3\xA9" is a two-byte character, "\xE0\xA4\x85" a three-byte one.
      {"cuts keep whole UTF-8 characters",
       "<P><Demo lang=\"0\xE0\xA4\x85\"><Pi name=\"" + std::string(59, 'n') +
           "\xC3\xA9\" dob=\"1990-01-\xC3\xA9\" email=\"\xE0\xA4\x85\"/></Demo></P>",
       "",
       [](const CaptureRequest& r) {
         EXPECT_EQ(r.lang, "0");  // 3 bytes would split the character
         // 59 'n's plus a two-byte character is 61 bytes; the cut keeps the 59 whole bytes instead
         // of half the character.
         EXPECT_EQ(r.pi.name, std::string(59, 'n'));
         EXPECT_EQ(r.pi.dob, "1990-01-\xC3\xA9");  // exactly 10 bytes: kept whole
         EXPECT_EQ(r.pi.email, "\xE0\xA4\x85");
       }},
      {"one-character fields drop a character longer than a byte",
       "<P><Demo><Pi ms=\"\xC3\xA9\" gender=\"\xC3\xA9\" dobt=\"Dx\"/></Demo></P>", "",
       [](const CaptureRequest& r) {
         // These fields keep a single byte, so a two-byte character leaves '\0', while "Dx" keeps
         // 'D'.
         EXPECT_EQ(r.pi.ms, '\0');
         EXPECT_EQ(r.pi.gender, '\0');
         EXPECT_EQ(r.pi.dobt, 'D');
       }},
      // Values longer than the Pid's fields are refused, never cut.
      {"otp longer than its field",
       opts("fCount=\"1\" otp=\"" + std::string(8, '1') + "\xC3\xA9\""), "100", nullptr},
      {"otp filling its field", opts("otp=\"123456789\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.otp, "123456789"); }},
      {"wadh of 65 characters", opts("wadh=\"" + std::string(65, 'w') + "\""), "100", nullptr},
      {"wadh of 64 characters", opts("wadh=\"" + std::string(64, 'w') + "\""), "",
       [](const CaptureRequest& r) { EXPECT_EQ(r.wadh, std::string(64, 'w')); }},
      {"posh longer than its field in a later position",
       opts("fCount=\"2\" posh=\"LEFT_INDEX," + std::string(18, 'P') + "\xE0\xA4\x85\""), "100",
       nullptr},
  };
  // Every row runs inside one test under SCOPED_TRACE, so a failure names its row and later rows
  // still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.body), c.code);
    if (c.check) c.check(request);
  }
}

// Any env other than the helper's "P", whether "S" in the table or "PP" here, yields 999. The
// table row with env "S" and fCount 11 also gets 999 rather than 120, so env is checked before
// fCount.
TEST_F(PidOptionsTest, AnswerTextsMatchTheirCodes) {
  EXPECT_EQ(parse("junk"), "100");
  EXPECT_EQ(info, "Invalid PidOptions input. XML should strictly adhere to spec.");
  EXPECT_EQ(parse(opts("fCount=\"2\" fType=\"2\"")), "110");
  EXPECT_EQ(info, "Invalid value for fType");
  EXPECT_EQ(parse(opts("env=\"PP\"")), "999");
  EXPECT_EQ(info, "Internal error");
}

// The request keeps its reset state, showing that otp and posh were never reached after fCount 12
// failed.
TEST_F(PidOptionsTest, FirstFailingCheckStopsReading) {
  // fCount fails, so nothing after it (otp, posh) is read.
  EXPECT_EQ(parse(opts("fCount=\"12\" otp=\"123456\"")), "120");
  EXPECT_FALSE(request.wantsOtp);
  EXPECT_EQ(request.otp, "");
  EXPECT_EQ(request.posh[0], "");
}

// The capacities asserted here: lang keeps 3 of 4 bytes, Pi name 60 of 80, and Pa pc 6 of 7
// digits. ms "Partial" keeps 'P', and mv "75x" reads 75.
TEST_F(PidOptionsTest, DemoReadsPiPaPfaWithCapacities) {
  std::string longName(80, 'n');
  std::string body =
      "<PidOptions><Demo lang=\"0612\">"
      "<Pi ms=\"Partial\" mv=\"75x\" name=\"" +
      longName +
      "\" gender=\"M\" dob=\"1990-01-31\" dobt=\"V\" age=\"33\" phone=\"999\"/>"
      "<Pa ms=\"E\" co=\"c\" house=\"h\" street=\"s\" pc=\"1234567\" country=\"IN\"/>"
      "<Pfa ms=\"P\" mv=\"80\" av=\"addr\" lmv=\"5\"/>"
      "</Demo></PidOptions>";
  EXPECT_EQ(parse(body), "");
  const CaptureRequest& r = request;
  EXPECT_TRUE(r.wantsDemo);
  EXPECT_FALSE(r.wantsBio);  // Pi/Pa/Pfa given: no default finger
  EXPECT_EQ(r.lang, "061");
  EXPECT_EQ(r.pi.ms, 'P');
  EXPECT_EQ(r.pi.mv, 75);
  EXPECT_EQ(r.pi.name, std::string(60, 'n'));
  EXPECT_EQ(r.pi.gender, 'M');
  EXPECT_EQ(r.pi.dob, "1990-01-31");
  EXPECT_EQ(r.pi.dobt, 'V');
  EXPECT_EQ(r.pi.age, 33);
  EXPECT_EQ(r.pi.phone, "999");
  EXPECT_EQ(r.pi.email, "");
  EXPECT_EQ(r.pa.ms, 'E');
  EXPECT_EQ(r.pa.street, "s");
  EXPECT_EQ(r.pa.pc, "123456");
  EXPECT_EQ(r.pa.country, "IN");
  EXPECT_EQ(r.pfa.ms, 'P');
  EXPECT_EQ(r.pfa.mv, 80);
  EXPECT_EQ(r.pfa.av, "addr");
  EXPECT_EQ(r.pfa.lmv, 5);
}

// Children are recognised by their first two letters: Pizza counts as Pi and is then overwritten
// by the real Pi, and Pfx counts as Pfa.
TEST_F(PidOptionsTest, DemoChildrenMatchOnTwoLettersAndRepeatOverwrites) {
  EXPECT_EQ(parse("<P><Demo><Pizza name=\"a\"/><Pi name=\"b\"/><Pfx av=\"x\"/></Demo></P>"), "");
  EXPECT_EQ(request.pi.name, "b");
  EXPECT_EQ(request.pfa.av, "x");
  EXPECT_TRUE(request.wantsDemo);
}

// Both parses write to the same log, which is read once at the end.
TEST_F(PidOptionsTest, LogLines) {
  std::string body = opts("fCount=\"1\" otp=\"917345\"");
  parse(body);
  parse("not xml at all");
  std::string logText = env.readLog();
  // Lengths only: the body (and the OTP in it) never reaches the log.
  EXPECT_NE(logText.find(" :In capture - DataReceived from Client: " + std::to_string(body.size()) +
                         " bytes\n"),
            std::string::npos);
  // Only lengths are logged. The 14 bytes expected below is the length of "not xml at all".
  EXPECT_EQ(logText.find("917345"), std::string::npos);
  EXPECT_EQ(logText.find("not xml"), std::string::npos);
  EXPECT_NE(logText.find(" :In Capture, Opts: Opts\n"), std::string::npos);
  EXPECT_NE(logText.find(" :In capture - PidOptNode NULL\n"), std::string::npos);
  EXPECT_NE(logText.find(" :In capture - PidOptXML NULL: 14 bytes\n"), std::string::npos);
}

// Every body carries an Opts with an otp, yet each must give 100 and leave wantsOtp false.
TEST_F(PidOptionsTest, HostileDocumentsAreRefused) {
  // Opts sits where it counts; only the nesting after it is hostile.
  std::string deep = "<P><Opts otp=\"1\"/>";
  // 5000 nested a elements follow the Opts element.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</P>";
  // Seven entity levels each repeat the one before ten times, so &g; would expand to 10 × 10^6 =
  // 10,000,000 characters.
  std::string laughs =
      "<!DOCTYPE P [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><P><Opts otp=\"&g;\"/></P>";
  // The otp value is an external entity naming a local file.
  std::string external =
      "<!DOCTYPE P [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><P><Opts otp=\"&x;\"/></P>";
  // 70 * 1024 = 71,680 bytes of wadh, far beyond the 64 characters the table accepts.
  std::string huge = "<P><Opts fCount=\"1\" wadh=\"" + std::string(70 * 1024, 'w') + "\"/></P>";
  for (const std::string& body : {deep, laughs, external, huge}) {
    EXPECT_EQ(parse(body), "100") << body.substr(0, 60);
    EXPECT_FALSE(request.wantsOtp);
  }
}

}  // namespace
}  // namespace tavrik
