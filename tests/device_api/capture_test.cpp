// Captures: template results, quality classes, pass-through of errors, encryption, cancel.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "sim_fixture.h"

namespace tavrik_test {
namespace {

using CaptureTest = SimSensorTest;

// Checks the minutiae-record framing and returns its minutiae count.
int FmrMinutiae(const std::vector<uint8_t>& t) {
  // Needs at least the 30 header bytes; the early return of -1 keeps the byte reads below from
  // running past a shorter buffer, because a failed EXPECT does not stop the function.
  EXPECT_GE(t.size(), 30u);
  if (t.size() < 30) return -1;
  EXPECT_EQ(0, std::memcmp(t.data(), "FMR\0 20\0", 8));
  // Bytes 8 to 11 hold the whole record length, big-endian, so the record must fill the vector
  // exactly.
  EXPECT_EQ(t.size(), BigEndian(t, 8, 4));
  EXPECT_EQ(1, t[22]);
  // Byte 27 is the minutiae count and each minutia takes six bytes, so nothing may follow them.
  // For example, 40 minutiae give 30 + 6 * 40 = 270 bytes, the size the next test expects.
  EXPECT_EQ(t.size(), 30u + 6u * t[27]);
  return t[27];
}

TEST_F(CaptureTest, TemplateResultIsThePrefixFollowedByAMinutiaeRecord) {
  Sim("minutiae: 40\n");
  int q = -1, s = -1;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  std::vector<uint8_t> plain = TakeTemplate();
  EXPECT_EQ(270u, plain.size());
  EXPECT_EQ(40, FmrMinutiae(plain));

  // The prefix has a zero byte in the middle, so an exact 5-byte match shows it is copied as raw
  // bytes, not as a C string cut at the zero; the result is 5 + 270 = 275 bytes.
  const unsigned char prefix[] = {'P', 'F', 'X', 0, 9};
  ASSERT_EQ(0, CaptureSample(0, prefix, 5, 0, 0, 0, &q, &s, 0));
  std::vector<uint8_t> prefixed = TakeTemplate();
  ASSERT_EQ(275u, prefixed.size());
  EXPECT_EQ(0, std::memcmp(prefixed.data(), prefix, 5));
  EXPECT_EQ(40, FmrMinutiae(std::vector<uint8_t>(prefixed.begin() + 5, prefixed.end())));

  // Handed out once only; a second fetch is an error with no buffer.
  int rc = 0;
  // The earlier TakeTemplate calls already fetched the buffer, so this one finds nothing.
  EXPECT_TRUE(TakeTemplate(&rc).empty());
  EXPECT_EQ(-1, rc);
}

// Four captures in a row must give records that pass the framing checks, with 20 to 60 minutiae
// each, and no two may be byte-for-byte equal.
TEST_F(CaptureTest, EachCaptureYieldsADifferentPlausibleTemplate) {
  int q = 0, s = 0;
  std::vector<std::vector<uint8_t>> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
    std::vector<uint8_t> t = TakeTemplate();
    int n = FmrMinutiae(t);
    EXPECT_GE(n, 20);
    EXPECT_LE(n, 60);
    EXPECT_GE(s, 115);  // the default spread of the score byte
    EXPECT_LE(s, 250);
    for (const auto& other : seen) EXPECT_NE(other, t);
    seen.push_back(t);
  }
}

// Scores of 100 and up are class 1, 81 to 99 class 2, 61 to 80 class 3, 41 to 60 class 4, and 40
// or less class 5; each boundary is tested from both sides.
TEST_F(CaptureTest, QualityScoreMapsToItsClass) {
  const std::pair<int, int> cases[] = {{255, 1}, {100, 1}, {99, 2}, {81, 2}, {80, 3},
                                       {61, 3},  {60, 4},  {41, 4}, {40, 5}, {0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Sim("quality: " + std::to_string(c.first) + "\n");
    int q = -1, s = -1;
    ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
    EXPECT_EQ(c.second, q);
    EXPECT_EQ(c.first, s);
    // The view's finger quality is the score as a percentage.
    EXPECT_EQ((c.first * 100 + 127) / 255, TakeTemplate().at(26));
  }
}

TEST_F(CaptureTest, CaptureErrorsPassThroughUnchangedAndLeaveNoTemplate) {
  // The same simulated failure is sent through all three capture exports; after each, no template
  // is left to fetch.
  for (int code : {-19, -8, -26, -46, -47, -5}) {
    SCOPED_TRACE(code);
    Sim("capture_result: " + std::to_string(code) + "\n");
    int q = 0, s = 0;
    EXPECT_EQ(code, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
    EXPECT_EQ(code, CaptureSampleWithFF(0, "F", 1, 0, 0, 0, &q, 2));
    EXPECT_EQ(code, CaptureEncryptFinger(0, "12345", 0, 0, 0, &q, &s, 0));
    int rc = 0;
    EXPECT_TRUE(TakeTemplate(&rc).empty());
    EXPECT_EQ(-1, rc);
  }
  // With no sensor attached the export returns -42, not one of the passed-through capture codes.
  Sim("attached: 0\n");
  int q = 0, s = 0;
  EXPECT_EQ(-42, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
}

TEST_F(CaptureTest, CallbackTimesTheCaptureOnStandardOutput) {
  Sim("capture_ms: 20\n");
  int q = 0, s = 0;
  ::testing::internal::CaptureStdout();
  int rc = CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, rc);
  // The timing must start the captured output, as "ms2: " followed by a number of milliseconds no
  // smaller than the simulated 20 ms capture time.
  EXPECT_EQ(0u, out.find("ms2: ")) << out;
  EXPECT_GE(std::stoi(out.substr(5)), 20);
  TakeTemplate();
}

TEST_F(CaptureTest, FfHeaderPrefixesTheTemplate) {
  int q = 0;
  // The number is written with at least three digits and then the text: 7 and "LEFT_INDEX" give
  // "007LEFT_INDEX", 13 bytes before the record.
  ASSERT_EQ(0, CaptureSampleWithFF(0, "LEFT_INDEX", 7, 0, 0, 0, &q, 0));
  std::vector<uint8_t> t = TakeTemplate();
  ASSERT_GT(t.size(), 13u);
  EXPECT_EQ("007LEFT_INDEX", std::string(t.begin(), t.begin() + 13));
  // The return value is ignored; only the framing checks inside the helper matter here.
  FmrMinutiae(std::vector<uint8_t>(t.begin() + 13, t.end()));

  // A number longer than three digits is written in full, and the 100-character text keeps only 55
  // characters, so the header is 59 bytes.
  ASSERT_EQ(0, CaptureSampleWithFF(0, std::string(100, 'F').c_str(), 1234, 0, 0, 0, &q, 0));
  t = TakeTemplate();
  EXPECT_EQ("1234" + std::string(55, 'F'), std::string(t.begin(), t.begin() + 59));
  FmrMinutiae(std::vector<uint8_t>(t.begin() + 59, t.end()));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::vector<uint8_t> Tdes(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key,
                          const std::vector<uint8_t>& in) {
  // Holds the OpenSSL context so it is freed on every return path.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // With a zero IV, CBC decryption of the first block needs no extra input; ECB ignores the IV.
  const uint8_t iv[8] = {0};
  std::vector<uint8_t> out(in.size() + 8);
  int n = 0, f = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0));
  // Padding is off, so the input must be whole 8-byte blocks or the final step fails; callers cut
  // off any partial tail first.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &f));
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// Takes two hex digits per byte, so the 48-digit keys below give 24 bytes.
std::vector<uint8_t> HexKey(const std::string& hex) {
  std::vector<uint8_t> key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return key;
}

TEST_F(CaptureTest, EncryptedCaptureDecryptsBackToTheTemplateUnderTheReportedKey) {
  const std::string hex = "0123456789abcdeffedcba987654321089ABCDEF01234567";
  const std::vector<uint8_t> key = HexKey(hex);
  const std::vector<uint8_t> kcvExpected =
      Tdes(EVP_des_ede3_ecb(), true, key.data(), std::vector<uint8_t>(24, 0));
  // minutiae counts that leave every tail length 0..7 after the 13 header bytes
  for (int minutiae : {30, 31, 32, 33, 34, 35, 36, 37}) {
    SCOPED_TRACE(minutiae);
    Sim("key: " + hex + "\nforce_encryption: 1\nminutiae: " + std::to_string(minutiae) + "\n");
    unsigned char kcv[3] = {};
    ASSERT_EQ(0, GetKCV(kcv));
    EXPECT_EQ(0, std::memcmp(kcv, kcvExpected.data(), 3));

    int q = 0, s = 0;
    ASSERT_EQ(0, CaptureEncryptFinger(0, "12345", 0, 0, 0, &q, &s, 0));
    std::vector<uint8_t> enc = TakeTemplate();
    // Only whole 8-byte blocks go through CBC decryption. With 30 minutiae, for example, L = 13 +
    // 30 + 180 = 223 and blocks = 216.
    const size_t L = enc.size(), blocks = L / 8 * 8;
    ASSERT_EQ(13u + 30u + 6u * minutiae, L);
    std::vector<uint8_t> plain = Tdes(EVP_des_ede3_cbc(), false, key.data(),
                                      std::vector<uint8_t>(enc.begin(), enc.begin() + blocks));
    // The bytes after the last whole block are appended unchanged, because the test expects them
    // in clear.
    plain.insert(plain.end(), enc.begin() + blocks, enc.end());
    // The 13 bytes before the record are skipped.
    std::vector<uint8_t> tmpl(plain.begin() + 13, plain.end());
    EXPECT_EQ(minutiae, FmrMinutiae(tmpl));
    // The record header is not readable without the key.
    EXPECT_NE(0, std::memcmp(enc.data() + 13, "FMR", 3));
  }
  // A plain capture right after is in clear again.
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  FmrMinutiae(TakeTemplate());
}

// The key check value must follow the new key, be the first three bytes of ECB-encrypting a zero
// block under that key, and differ from the value before.
TEST_F(CaptureTest, LoadKeyChangesTheKeyCheckValue) {
  std::vector<uint8_t> key = HexKey("00112233445566778899aabbccddeeff0011223344556677");
  unsigned char before[3] = {}, after[3] = {};
  ASSERT_EQ(0, GetKCV(before));
  ASSERT_EQ(0, LoadKey(key.data(), 24));
  ASSERT_EQ(0, GetKCV(after));
  std::vector<uint8_t> expected =
      Tdes(EVP_des_ede3_ecb(), true, key.data(), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(0, std::memcmp(after, expected.data(), 3));
  EXPECT_NE(0, std::memcmp(before, after, 3));
  // A key of 7 bytes is refused.
  EXPECT_NE(0, LoadKey(key.data(), 7));
  Sim("attached: 0\n");
  EXPECT_EQ(-42, GetKCV(after));
}

TEST_F(CaptureTest, CancelStopsARunningCapture) {
  // The simulated capture would take 5000 ms; returning within the 3 s limit below proves the
  // cancel ended it.
  Sim("capture_ms: 5000\n");
  int rc = 1, q = 0, s = 0;
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  std::thread capture([&] {
    rc = CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0);
    done = true;
  });
  // Keep asking until the capture has seen it (it clears requests made before it starts).
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    // Cancel is sent every 5 ms for up to 2 s, and each call must return 0 whether or not a
    // capture is running.
    EXPECT_EQ(0, CancelFpCapture());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  capture.join();
  // A cancelled capture returns -26.
  EXPECT_EQ(-26, rc);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(0, CloseDevice());
}

}  // namespace
}  // namespace tavrik_test
