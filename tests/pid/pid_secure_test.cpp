// The secure sensor: key check values, template decryption and the checks a
// secure member makes before its first capture.
#include "pid/auth.pb.h"
#include "pid/pid_proto.h"
#include "pid/secure_cipher.h"
#include "tests/pid/pid_fixture.h"

namespace tavrik::pid::testing {
namespace {

// Turns each pair of hex digits into one byte, so "0a1b" gives the two bytes 0x0a and 0x1b. The
// loop needs two characters left (i + 1 < size), so an odd last digit is dropped. std::stoi throws
// when a pair starts with a non-hex character, so only known hex text is fed in here.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// What the sensor hands out: 13 header bytes and the template, the whole
// 8-byte blocks encrypted (EDE, CBC, zero IV), the rest in clear.
std::string sensorEncrypt(const std::string& keyHex, const std::string& tmpl) {
  // The 13 'H' bytes take the place of the header that decryptSecureTemplate must strip. The
  // template then starts at offset 13 of the plain text.
  std::string plain = std::string(13, 'H') + tmpl;
  // Rounds down to whole 8-byte blocks. A 75-byte template gives L = 88, all of it encrypted. An
  // 85-byte one gives L = 98, so 96 bytes are encrypted and 2 stay clear.
  const size_t blocks = plain.size() / 8 * 8;
  const std::string key = fromHex(keyHex);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[8] = {0};
  // fromHex of a 48-digit key yields the 24 bytes that the three-key EDE cipher reads.
  EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), iv);
  // Padding is off and the input is whole blocks, so Update emits exactly `blocks` bytes with no
  // padding block. For the same reason no Final call follows.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(blocks, '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(blocks));
  // Confirms that Update wrote every block into the preallocated buffer.
  EXPECT_EQ(static_cast<int>(blocks), n);
  // Ciphertext followed by the clear remainder. When L is a multiple of 8 the remainder is empty.
  return out + plain.substr(blocks);
}

// computeKcv takes the key as hex text and fills a six-digit check value. The table holds it to
// three rules. The case of the hex digits does not matter. An empty key, and a key with non-hex
// digits at its ends, give the same value as the all-zero digit string.
TEST(SecureCipherTest, KeyCheckValues) {
  const struct {
    const char* key;
    const char* kcv;
  } cases[] = {
      // Reference values computed independently (three-key Triple-DES, ECB).
      {"0123456789abcdeffedcba987654321089abcdef01234567", "3fd539"},
      {"0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "3fd539"},
      {"000000000000000000000000000000000000000000000000", "8ca64d"},
      {"", "8ca64d"},                                                  // missing digits are 0
      {"zz00000000000000000000000000000000000000000000gg", "8ca64d"},  // non-hex digits are 0
  };
  // ASSERT stops at the first key that computeKcv refuses, before comparing a value it may not
  // have filled.
  for (const auto& c : cases) {
    std::string kcv;
    ASSERT_EQ(0, computeKcv(c.key, &kcv)) << c.key;
    EXPECT_EQ(c.kcv, kcv) << c.key;
  }
}

// Template lengths 3 and 59 give L = 16 and 72, both whole blocks. Lengths 60 to 66 give L = 73 to
// 79, so tails of 1 to 7 bytes. Length 1011 gives L = 1024, the largest whole-block length
// accepted below.
TEST(SecureCipherTest, DecryptKeepsTheClearTail) {
  const std::string key = deviceKeyBytes(kDeviceKey);
  // L = 13 + template length = 8k + r for every r.
  for (size_t tmplLen : {3u, 59u, 60u, 61u, 62u, 63u, 64u, 65u, 66u, 1011u}) {
    std::string tmpl;
    // i * 7 + 1 makes neighbouring bytes differ, so output shifted by even one byte fails the
    // equality check.
    for (size_t i = 0; i < tmplLen; ++i) tmpl.push_back(static_cast<char>(i * 7 + 1));
    const std::string capture = sensorEncrypt(kDeviceKey, tmpl);
    // r is the number of bytes after the last whole block, which the sensor leaves in clear.
    const size_t r = capture.size() % 8;
    std::string out;
    ASSERT_EQ(0, decryptSecureTemplate(key, capture, &out)) << tmplLen;
    EXPECT_EQ(tmpl, out) << tmplLen;
    // Exactly the 13 header bytes are dropped. Nothing is added or removed for padding.
    EXPECT_EQ(capture.size() - 13, out.size());
    // The clear tail must come through byte for byte. When r is 0 both substrings are empty.
    EXPECT_EQ(capture.substr(capture.size() - r), out.substr(out.size() - r)) << tmplLen;
  }
  std::string out;
  EXPECT_EQ(-1, decryptSecureTemplate(key, std::string(12, 'x'), &out));    // shorter than header
  // 15 bytes hold only one whole block, and they are refused. The 16 bytes of the 3-byte template
  // above are accepted.
  EXPECT_EQ(-1, decryptSecureTemplate(key, std::string(15, 'x'), &out));    // one block only
  EXPECT_EQ(-1, decryptSecureTemplate(key, std::string(1032, 'x'), &out));  // beyond 1024
  // The limit falls between these two. 1031 bytes hold 1024 bytes of whole blocks, while 1032 hold
  // 1032.
  EXPECT_EQ(0, decryptSecureTemplate(key, std::string(1031, 'x'), &out));
}

// Adds a secure request builder on top of the shared build fixture, and seeds the fixture device
// with a check value. The capture tests below rely on this value matching the service key, since a
// mismatch is refused before any capture.
class PidSecureTest : public PidBuildFixture {
 protected:
  void SetUp() override {
    PidBuildFixture::SetUp();
    device.kcvBytes = fromHex("3fd539");
  }
  // pTimeout "15" is given in seconds. Members that echo it return "15000", and pgCount comes back
  // as "2".
  CaptureRequest secureRequest(int fingers) {
    CaptureRequest r = bioRequest(fingers);
    r.secureDevice = true;
    r.deviceKey = kDeviceKey;
    r.pgCount = "2";
    r.pTimeout = "15";
    return r;
  }
};

// Each case breaks one thing that a secure member checks. The member must return the case's code,
// log its line, and never reach either kind of capture.
TEST_F(PidSecureTest, ChecksBeforeTheFirstCapture) {
  const struct {
    const char* name;
    std::function<void(FakeDevice*, CaptureRequest*)> set;
    int result;
    const char* logLine;
  } cases[] = {
      {"no flag", [](FakeDevice* d, CaptureRequest*) { d->descriptor = "Product Name: X\r\n"; }, -1,
       "Secure Device Expected!!"},
      {"descriptor fails", [](FakeDevice* d, CaptureRequest*) { d->descriptorResult = -42; }, -42,
       "getProductDescriptor failed: -42"},
      {"no key", [](FakeDevice*, CaptureRequest* r) { r->deviceKey.clear(); }, -1,
       "Device Key not found!!"},
      {"kcv read fails", [](FakeDevice* d, CaptureRequest*) { d->kcvResult = -7; }, -1,
       "Error in Getting KCV from Device:-7"},
      {"other key in the sensor",
       [](FakeDevice* d, CaptureRequest*) { d->kcvBytes = fromHex("8ca64d"); }, -1, "KCV Mismatch"},
  };
  for (const auto& c : cases) {
    // A fresh device per case, seeded with the matching check value and one good encrypted
    // capture. Only the case's own change can cause the refusal, and no change carries into the
    // next case.
    FakeDevice fresh;
    fresh.kcvBytes = fromHex("3fd539");
    fresh.captures = {{0, sensorEncrypt(kDeviceKey, fmrTemplate(10)), 90}};
    // ctx.device is repointed at this iteration's device before every call.
    ctx.device = &fresh;
    CaptureRequest req = secureRequest(1);
    c.set(&fresh, &req);
    PidBuildResult r;
    CaptureSession session;
    EXPECT_EQ(c.result, getPID_BIO_Secure(ctx, req, &r, &session, ids)) << c.name;
    // Zero calls of both capture kinds shows that the refusal happens before the sensor is asked
    // to capture.
    EXPECT_EQ(0, fresh.secureCalls + fresh.plainCalls) << c.name;
    // Log lines are written as " :" plus the message plus a newline. Matching the whole form keeps
    // a message from matching inside a longer one.
    EXPECT_NE(std::string::npos, logText().find(std::string(" :") + c.logLine + "\n")) << c.name;
  }
}

// Two fingers, one with no clear tail and one with a 2-byte tail. Quality bytes 255 and 0 come out
// as qScore "100,0".
TEST_F(PidSecureTest, CapturesDecryptsAndEchoesPageOptions) {
  const std::string t1 = fmrTemplate(7, 'x') + "abc";  // L = 13 + 75 = 88: no tail
  const std::string t2 = fmrTemplate(9, 'y') + "z";    // L = 13 + 85 = 98: 2 clear bytes
  device.captures = {{0, sensorEncrypt(kDeviceKey, t1), 255},
                     {0, sensorEncrypt(kDeviceKey, t2), 0}};
  CaptureRequest req = secureRequest(2);
  // Upper-case digits name the same key.
  for (char& ch : req.deviceKey) ch = static_cast<char>(std::toupper(ch));
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPIDProto_BIO_Secure(ctx, req, &r, &session, ids));
  EXPECT_EQ(2, device.secureCalls);
  EXPECT_EQ(0, device.plainCalls);
  // Each of the two secure captures receives the same key text.
  EXPECT_EQ((std::vector<std::string>{kSecureKeyText, kSecureKeyText}), device.keyTexts);
  // One beep per captured finger.
  EXPECT_EQ(2, env.beeps);
  EXPECT_EQ("7,9", r.nmPoints);
  EXPECT_EQ("100,0", r.qScore);
  EXPECT_EQ("2", r.pgCount);
  EXPECT_EQ("15000", r.pTimeout);
  // The log records each capture's result code after "CaptureEncryptFinger:".
  EXPECT_NE(std::string::npos, logText().find(" :CaptureEncryptFinger:0\n"));
  authpb::Pid msg;
  // The proto member's Pid is parsed as an authpb::Pid. Each bio's content must equal the template
  // before encryption, tail included.
  ASSERT_TRUE(msg.ParseFromString(open(r).pid));
  ASSERT_EQ(2, msg.bios().bio_size());
  EXPECT_EQ(t1, msg.bios().bio(0).content());
  EXPECT_EQ(t2, msg.bios().bio(1).content());
}

// The Demo secure members return empty pTimeout and pgCount. The others echo "15000" and "2".
TEST_F(PidSecureTest, PageOptionsOnlyWhereTheMemberEchoesThem) {
  const struct {
    PidMemberFn* member;
    const char* pTimeoutText;  // for pTimeout "15"
  } cases[] = {{getPID_BIO_Secure, "15000"},
               {getPID_OTP_BIO_Secure, "15000"},
               {getPID_Demo_BIO_Secure, ""},
               {getPIDProto_Demo_BIO_Secure, ""}};
  for (const auto& c : cases) {
    // The device's capture list is set again for each member, because each one captures.
    device.captures = {{0, sensorEncrypt(kDeviceKey, fmrTemplate(4)), 50}};
    CaptureRequest req = secureRequest(1);
    // One request serves every member in the table, so it carries an OTP.
    req.otp = "111111";
    PidBuildResult r;
    CaptureSession session;
    ASSERT_EQ(0, c.member(ctx, req, &r, &session, ids));
    EXPECT_EQ(c.pTimeoutText, r.pTimeout);
    // pgCount is echoed exactly where pTimeout is.
    EXPECT_EQ(std::string(c.pTimeoutText).empty() ? "" : "2", r.pgCount);
  }
  // No pTimeout, or one that is not positive: empty.
  for (const char* pTimeout : {"", "0"}) {
    device.captures = {{0, sensorEncrypt(kDeviceKey, fmrTemplate(4)), 50}};
    CaptureRequest req = secureRequest(1);
    req.pTimeout = pTimeout;
    PidBuildResult r;
    CaptureSession session;
    ASSERT_EQ(0, getPID_BIO_Secure(ctx, req, &r, &session, ids));
    EXPECT_EQ("", r.pTimeout);
  }
}

// Fingers, demographics and an OTP in one block, on the secure path too.
TEST_F(PidSecureTest, FingersDemoAndOtpTogether) {
  const std::string t = fmrTemplate(6);
  CaptureRequest req = secureRequest(1);
  req.otp = "271828";
  req.pi.name = "Meera";

  device.captures = {{0, sensorEncrypt(kDeviceKey, t), 60}};
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPID_OTP_Demo_BIO_Secure(ctx, req, &r, &session, ids));
  // The XML Pid must hold Demo first, then Bios, then Pv as the last element before </Pid>.
  std::string xml = open(r).pid;
  size_t demo = xml.find("<Demo><Pi ms=\"E\" name=\"Meera\"/></Demo>");
  size_t bios = xml.find("<Bios");
  size_t pv = xml.find("<Pv otp=\"271828\"/></Pid>");
  ASSERT_NE(std::string::npos, demo) << xml;
  EXPECT_LT(demo, bios);
  EXPECT_LT(bios, pv);
  EXPECT_NE(std::string::npos, pv) << xml;

  // The capture list is set again, because the XML member's capture came from the same device.
  device.captures = {{0, sensorEncrypt(kDeviceKey, t), 60}};
  PidBuildResult p;
  CaptureSession protoSession;
  ASSERT_EQ(0, getPIDProto_OTP_Demo_BIO_Secure(ctx, req, &p, &protoSession, ids));
  authpb::Pid msg;
  ASSERT_TRUE(msg.ParseFromString(open(p).pid));
  EXPECT_EQ("Meera", msg.demo().pi().name());
  ASSERT_EQ(1, msg.bios().bio_size());
  EXPECT_EQ(t, msg.bios().bio(0).content());
  EXPECT_EQ("271828", msg.pv().otp());
  // keyTexts gains one entry per secure capture across both members, so two here.
  EXPECT_EQ(2u, device.keyTexts.size());  // both captured encrypted
}

// The second finger's capture returns -26. The member returns that code unchanged.
TEST_F(PidSecureTest, CaptureFailurePassesThrough) {
  device.captures = {{0, sensorEncrypt(kDeviceKey, fmrTemplate(4)), 50}, {-26, "", 0}};
  PidBuildResult r;
  CaptureSession session;
  EXPECT_EQ(-26, getPID_OTP_BIO_Secure(ctx, secureRequest(2), &r, &session, ids));
  // session.fingers is empty and nmPoints is empty. The first finger's capture does not show in
  // either, even though it succeeded.
  EXPECT_TRUE(session.fingers.empty());
  EXPECT_EQ("", r.nmPoints);
  EXPECT_NE(std::string::npos, logText().find(" :CaptureEncryptFinger:-26\n"));
}

}  // namespace
}  // namespace tavrik::pid::testing
