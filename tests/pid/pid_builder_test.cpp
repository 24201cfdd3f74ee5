// The builder family end to end in-process: scripted sensor, real key store,
// checksum file and envelope; every block is opened as the server would.
#include <regex>

#include "pid/auth.pb.h"
#include "pid/pid_proto.h"
#include "tests/pid/pid_fixture.h"

namespace tavrik::pid::testing {
namespace {

// Attribute `name` of the first element `tag` at or after `from` in `xml`.
std::string attrOf(const std::string& xml, const std::string& tag, const std::string& name,
                   size_t from = 0) {
  // The search includes the space after the tag, so "Bio" never matches "<Bios ". `from` lets a
  // caller skip an earlier element and read the next one of the same tag.
  size_t start = xml.find("<" + tag + " ", from);
  // "<missing>" is returned instead of failing, so an expectation that compares against it prints
  // a readable value.
  if (start == std::string::npos) return "<missing>";
  size_t end = xml.find('>', start);
  std::smatch m;
  // Only the text up to the first '>' is searched, so attributes of child elements are never
  // picked up.
  std::string head = xml.substr(start, end - start);
  // The leading space stops a name from matching the tail of a longer attribute name. Values must
  // be double-quoted and are captured up to the next quote.
  if (!std::regex_search(head, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<missing>";
  return m[1];
}

// Returns the decoded bytes of each <Bio> element in document order. A Bio body containing '<'
// would not match the pattern.
std::vector<std::string> bioContents(const std::string& xml) {
  std::vector<std::string> out;
  std::regex re("<Bio [^>]*>([^<]*)</Bio>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator();
       ++it) {
    std::string bytes;
    base64Decode((*it)[1].str(), &bytes);
    out.push_back(bytes);
  }
  return out;
}

// Rebuilds the dih the builder should write on <Bios>: base64 of SHA-256 over dpId, rdsId, rdsVer,
// dc, mi and the base64 SHA-256 of the fixture serial, joined in that order. Any change to the
// order or to a field gives a different hash, so this pins the exact input.
std::string expectedDih(const PidBuildResult& r) {
  std::string serialHash, dih;
  base64Encode(sha256(kSerial), &serialHash);
  base64Encode(sha256(r.dpId + r.rdsId + r.rdsVer + r.dc + r.mi + serialHash), &dih);
  return dih;
}

using PidBuilderTest = PidBuildFixture;

TEST_F(PidBuilderTest, TwoFingersXmlOpensAndVerifies) {
  // Each scripted capture is {result, template bytes, quality}. 35 and 41 minutiae give 240- and
  // 276-byte templates, told apart by their fill letters.
  device.captures = {{0, fmrTemplate(35, 'a'), 200}, {0, fmrTemplate(41, 'b'), 163}};
  CaptureRequest req = bioRequest(2);
  req.posh[0] = "LEFT_INDEX";
  req.wadh = "wadh-value";
  req.pgCount = "3";
  req.pTimeout = "15";
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPID_BIO(ctx, req, &r, &session, ids));

  EXPECT_EQ("0", r.errCode);
  EXPECT_EQ("", r.errInfo);
  EXPECT_EQ("X", r.dataType);
  // Minutiae follow from template size, (bytes − 30) / 6: 240 bytes gives 35. Scores fit
  // quality·100/255 rounded: 200 gives 78.4, so 78; 163 gives 63.9, so 64.
  EXPECT_EQ("35,41", r.nmPoints);
  EXPECT_EQ("78,64", r.qScore);
  EXPECT_EQ("2", r.fCount);
  EXPECT_EQ("0", r.fType);
  EXPECT_EQ("", r.pgCount);  // plain members leave them empty
  EXPECT_EQ("", r.pTimeout);
  EXPECT_EQ(kDeviceCode, r.dc);
  EXPECT_EQ("Tavrik.Quillon", r.dpId);
  EXPECT_EQ("TSX4100E3", r.mi);
  EXPECT_FALSE(r.mc.empty());
  EXPECT_EQ(8u, r.ci.size());
  // 344 base64 characters are 256 bytes of RSA-wrapped key. The 64-character hmac is 48 bytes: a
  // 32-byte SHA-256 plus the 16-byte GCM tag that open() strips.
  EXPECT_EQ(344u, r.skey.size());
  EXPECT_EQ(64u, r.hmac.size());
  EXPECT_EQ(2, env.beeps);  // one per finger
  // Both device calls received the request timeout of "10" set by bioRequest.
  EXPECT_EQ((std::vector<int>{10, 10}), device.timeouts);
  ASSERT_EQ(2u, session.fingers.size());
  EXPECT_EQ("LEFT_INDEX", session.fingers[0].posh);
  // Finger indexes in the session are zero-based, so the second finger is 1.
  EXPECT_EQ(1, session.fingers[1].index);

  OpenedPid pid = open(r);
  // This is an exact prefix match: ts, ver and wadh must appear in this order, with <Bios
  // immediately after the Pid tag.
  EXPECT_EQ(0u, pid.pid.find("<Pid ts=\"" + pid.ts + "\" ver=\"2.0\" wadh=\"wadh-value\"><Bios"));
  EXPECT_EQ(expectedDih(r), attrOf(pid.pid, "Bios", "dih"));
  const std::vector<std::string> contents = bioContents(pid.pid);
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ(fmrTemplate(35, 'a'), contents[0]);
  EXPECT_EQ(fmrTemplate(41, 'b'), contents[1]);
  const std::string bs0 = attrOf(pid.pid, "Bio", "bs");
  // Searching from one past the first "<Bio " lands on the second Bio element.
  const std::string bs1 = attrOf(pid.pid, "Bio", "bs", pid.pid.find("<Bio ") + 1);
  // Different templates must give different signatures, so a bs reused across fingers would fail
  // here.
  EXPECT_NE(bs0, bs1);
  EXPECT_TRUE(verifyBs(r, contents[0], pid.ts, bs0));
  EXPECT_TRUE(verifyBs(r, contents[1], pid.ts, bs1));
  // Only the first posh was overridden. The second finger keeps "UNKNOWN" from bioRequest.
  EXPECT_EQ("LEFT_INDEX", attrOf(pid.pid, "Bio", "posh"));
}

TEST_F(PidBuilderTest, XmlAndProtobufCarryTheSameBsAndDih) {
  device.captures = {{0, fmrTemplate(20), 100}};
  CaptureRequest req = bioRequest(1);
  req.posh[0] = "RIGHT_THUMB";
  PidBuildResult xmlResult, protoResult;
  CaptureSession session;
  ASSERT_EQ(0, getPID_BIO(ctx, req, &xmlResult, &session, ids));
  // The XML build popped the only scripted capture, so it is queued again for the protobuf build.
  device.captures = {{0, fmrTemplate(20), 100}};
  ASSERT_EQ(0, getPIDProto_BIO(ctx, req, &protoResult, &session, ids));
  EXPECT_EQ("P", protoResult.dataType);

  OpenedPid xml = open(xmlResult);
  OpenedPid proto = open(protoResult);
  // With the same ts both builds sign the same input, which is why bs and dih can be compared
  // across the two forms.
  ASSERT_EQ(xml.ts, proto.ts);  // the test clock stands still
  authpb::Pid msg;
  ASSERT_TRUE(msg.ParseFromString(proto.pid));
  EXPECT_EQ(xml.ts, msg.ts());
  EXPECT_EQ("2.0", msg.ver());
  ASSERT_EQ(1, msg.bios().bio_size());
  EXPECT_EQ(attrOf(xml.pid, "Bios", "dih"), msg.bios().dih());
  // The XML attribute text is compared directly with the protobuf field, so both forms carry bs
  // and dih as the same base64 text.
  EXPECT_EQ(attrOf(xml.pid, "Bio", "bs"), msg.bios().bio(0).bs());
  EXPECT_EQ(authpb::RIGHT_THUMB, msg.bios().bio(0).posh());
  EXPECT_EQ(fmrTemplate(20), msg.bios().bio(0).content());
  // XML Bio content is base64 while protobuf content is raw bytes; decoding the first must give
  // the second.
  EXPECT_EQ(bioContents(xml.pid)[0], msg.bios().bio(0).content());
}

TEST_F(PidBuilderTest, NoFingerMakesNoDeviceCallAndAnEmptyBios) {
  PidBuildResult r;
  CaptureSession session;
  // Stale entries show that the builder clears the session even when nothing is captured.
  session.fingers.resize(2);  // left over from an earlier build
  ASSERT_EQ(0, getPID_BIO(ctx, bioRequest(0), &r, &session, ids));
  EXPECT_EQ(0, device.plainCalls);
  EXPECT_EQ(0, env.beeps);
  EXPECT_TRUE(session.fingers.empty());
  EXPECT_EQ("", r.nmPoints);
  EXPECT_EQ("", r.qScore);
  OpenedPid pid = open(r);
  // With zero fingers, Bios is still written with a dih, with no Bio children.
  EXPECT_NE(std::string::npos, pid.pid.find("<Bios dih=\"" + expectedDih(r) + "\"></Bios></Pid>"));
}

TEST_F(PidBuilderTest, TimeOutOnSecondFingerPassesTheCodeAndDropsTheFirst) {
  // The second capture returns -19. FakeDevice also returns -19 once its queue is empty.
  device.captures = {{0, fmrTemplate(30), 200}, {-19, "", 0}};
  PidBuildResult r;
  CaptureSession session;
  // The device code is returned unchanged. The first finger was captured and beeped, but nothing
  // of it survives.
  EXPECT_EQ(-19, getPID_Demo_BIO(ctx, bioRequest(2), &r, &session, ids));
  EXPECT_EQ(1, env.beeps);
  EXPECT_TRUE(session.fingers.empty());
  EXPECT_EQ("", r.nmPoints);
  EXPECT_EQ("", r.qScore);
  EXPECT_EQ("", r.data);
  // errCode stays empty rather than "0", so a failed build leaves the result untouched.
  EXPECT_EQ("", r.errCode);
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("CaptureSample: -19\n"));
  EXPECT_NE(std::string::npos, log.find("captureSample: ret!=0"));
  // "All OK" is logged only on success, so its absence confirms the early exit.
  EXPECT_EQ(std::string::npos, log.find("All OK"));
}

// nmPoints is (bytes − 30) / 6 rounded down, and 0 below the 30 header bytes: 1024 gives 994 / 6,
// so 165. qScore fits quality·100/255 rounded: 51 gives 20, 128 gives 50. A 1025-byte template
// returns -1 and leaves both fields empty, so 1024 is the largest accepted.
TEST_F(PidBuilderTest, TemplateSizesAndQualityScores) {
  const struct {
    size_t bytes;
    int quality;
    int result;
    const char* nmPoints;
    const char* qScore;
  } cases[] = {
      {30 + 6 * 40, 255, 0, "40", "100"},
      {30 + 6 * 40 + 5, 0, 0, "40", "0"},
      {29, 128, 0, "0", "50"},
      {0, 1, 0, "0", "0"},
      {1024, 51, 0, "165", "20"},
      {1025, 100, -1, "", ""},
  };
  for (const auto& c : cases) {
    // The filler has no FMR header yet is accepted, so the builder sizes the template without
    // parsing it.
    std::string tmpl(c.bytes, 't');
    device.captures = {{0, tmpl, c.quality}};
    PidBuildResult r;
    CaptureSession session;
    EXPECT_EQ(c.result, getPIDProto_BIO(ctx, bioRequest(1), &r, &session, ids)) << c.bytes;
    EXPECT_EQ(c.nmPoints, r.nmPoints) << c.bytes;
    EXPECT_EQ(c.qScore, r.qScore) << c.bytes;
    if (c.result == 0) {
      authpb::Pid msg;
      ASSERT_TRUE(msg.ParseFromString(open(r).pid));
      EXPECT_EQ(tmpl, msg.bios().bio(0).content());
    }
  }
}

TEST_F(PidBuilderTest, ChecksumMismatchFailsEveryMemberBeforeAnyCapture) {
  // The checksum file now holds the checksum of uidaiCertP, while SetUp configured uidaiCertS, so
  // every member's checksum validation must fail.
  ASSERT_EQ(0, checksum.storeChecksum(deployment().uidaiCertP, env.programFolder(), kChecksumFile));
  PidBuilderTable table = makePidBuilderTable(ctx);
  CaptureRequest req = bioRequest(1);
  req.otp = "123456";
  // All 22 table rows are run. The OTP is set so OTP members reach the same check.
  EXPECT_EQ(22u, table.size());
  for (const PidBuilderRow& row : table) {
    PidBuildResult r;
    CaptureSession session;
    EXPECT_EQ(kBuildUidaiCertInvalid, row.build(req, &r, &session, ids)) << row.name;
    EXPECT_EQ("", r.data);
  }
  // All three counters stay zero, so the checksum check comes before any device access, including
  // the descriptor query.
  EXPECT_EQ(0, device.plainCalls + device.secureCalls + device.descriptorCalls);
  EXPECT_EQ(0, env.beeps);
}

TEST_F(PidBuilderTest, DemoAndOtpMembersTouchNoDevice) {
  CaptureRequest req;
  req.pidVer = "2.0";
  req.fCount = "0";
  req.otp = "123456";
  req.lang = "06";
  // The quote and ampersand must be escaped as &quot; and &amp; in XML but arrive raw in the
  // protobuf form.
  req.pi.name = "Asha \"A\"";
  req.pa.vtc = "Pune & Co";
  // Each expected substring fixes placement. Pv follows the Pid tag directly for OTP, and follows
  // </Demo> for OTP_Demo. ms="E" appears although the request sets no ms.
  const struct {
    PidMemberFn* member;
    const char* children;  // in the XML
  } cases[] = {{getPID_Demo,
                "<Demo lang=\"06\"><Pi ms=\"E\" name=\"Asha &quot;A&quot;\"/>"
                "<Pa ms=\"E\" vtc=\"Pune &amp; Co\"/></Demo></Pid>"},
               {getPID_OTP, "><Pv otp=\"123456\"/></Pid>"},
               {getPID_OTP_Demo, "</Demo><Pv otp=\"123456\"/></Pid>"}};
  for (const auto& c : cases) {
    PidBuildResult r;
    CaptureSession session;
    ASSERT_EQ(0, c.member(ctx, req, &r, &session, ids));
    EXPECT_EQ("X", r.dataType);
    // An empty concatenation proves every device-derived field is empty.
    EXPECT_EQ("", r.dc + r.mc + r.dpId + r.rdsId + r.rdsVer + r.mi + r.nmPoints + r.qScore);
    EXPECT_EQ(8u, r.ci.size());
    OpenedPid pid = open(r);
    EXPECT_NE(std::string::npos, pid.pid.find(c.children)) << pid.pid;
    EXPECT_EQ(std::string::npos, pid.pid.find("<Bios"));
  }
  EXPECT_EQ(0, device.plainCalls + device.secureCalls + device.descriptorCalls);
  // Only the OTP-and-demographics XML member reports the raw block.
  EXPECT_EQ(1u, [&] {
    std::string log = logText();
    size_t n = 0;
    for (size_t p = log.find("raw PId OK"); p != std::string::npos;
         p = log.find("raw PId OK", p + 1))
      ++n;
    return n;
  }());

  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPIDProto_OTP_Demo(ctx, req, &r, &session, ids));
  authpb::Pid msg;
  ASSERT_TRUE(msg.ParseFromString(open(r).pid));
  // Lang "06" maps to the Hindi enum value.
  EXPECT_EQ(authpb::Hindi, msg.demo().lang());
  EXPECT_EQ("Asha \"A\"", msg.demo().pi().name());
  EXPECT_EQ("Pune & Co", msg.demo().pa().vtc());
  EXPECT_EQ("123456", msg.pv().otp());
  EXPECT_FALSE(msg.has_bios());
}

TEST_F(PidBuilderTest, OtpBioLogsEveryStepInOrder) {
  device.captures = {{0, fmrTemplate(12), 90}};
  CaptureRequest req = bioRequest(1);
  req.otp = "654321";
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPIDProto_OTP_BIO(ctx, req, &r, &session, ids));
  const std::string log = logText();
  // Each line must occur at or after the previous match, so this checks order. The " :" prefix and
  // "\n" suffix require the whole message.
  size_t at = 0;
  for (const char* line : {"getPIDProto_OTP_BIO", "Validate UIDAI Checksum", "fcount: 1",
                           "CaptureSample: 0", "get_DeviceCert OK", "Uidai expiry OK", "Idhash OK",
                           "Dih OK", "Sha256Dih OK", "raw PId OK", "All OK"}) {
    size_t found = log.find(std::string(" :") + line + "\n", at);
    ASSERT_NE(std::string::npos, found) << line;
    at = found;
  }
  authpb::Pid msg;
  ASSERT_TRUE(msg.ParseFromString(open(r).pid));
  EXPECT_EQ("654321", msg.pv().otp());
  EXPECT_EQ(1, msg.bios().bio_size());
}

TEST_F(PidBuilderTest, NegativeFingerCountIsReturned) {
  CaptureRequest req = bioRequest(0);
  // A negative fCount is returned as the build result, before any device call.
  req.fCount = "-3";
  PidBuildResult r;
  CaptureSession session;
  EXPECT_EQ(-3, getPID_BIO(ctx, req, &r, &session, ids));
  EXPECT_EQ(0, device.plainCalls);
}

TEST_F(PidBuilderTest, MissingDeviceCertificateFails) {
  // This deletes the key store copied in by SetUp. get_CN then fails, so the build returns -1 and
  // logs it.
  ASSERT_TRUE(env.removeFile(env.programFolder() + kKeyStoreFile).ok());
  device.captures = {{0, fmrTemplate(10), 90}};
  PidBuildResult r;
  CaptureSession session;
  EXPECT_EQ(-1, getPID_BIO(ctx, bioRequest(1), &r, &session, ids));
  EXPECT_NE(std::string::npos, logText().find("getdeviceInfo get_CN Not OK"));
}

}  // namespace
}  // namespace tavrik::pid::testing
