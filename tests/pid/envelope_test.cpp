/*
 * Tests the PID envelope code by undoing each step independently. AES-GCM is checked against a
 * fixed vector, and the GCM IV and AAD are cut from the timestamp. The random session key is
 * RSA-wrapped with the deployment certificate and unwrapped here with the matching dev private
 * key, and the sealed PID and its digest are decrypted back with that key. Certificate reading is
 * checked for size and NUL limits, and expiry text is compared with OpenSSL's own reading and
 * reformatted to digits.
 */
#include "pid/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/deployment.h"
#include "tests/support/dev_ca.h"

namespace tavrik {
namespace {

// Converts each pair of hex digits to one byte; an odd trailing digit is ignored.
std::string hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A decode failure is recorded against the calling test, but whatever bytes were produced are
// still returned.
std::string decoded(const std::string& text) {
  std::string bytes;
  EXPECT_EQ(base64Decode(text, &bytes), 0) << text;
  return bytes;
}

// The authentication server's side: the dev deployment's private UIDAI key.
EvpPkeyPtr uidaiPrivateKey() {
  return testing::readDeployPrivateKey("private/uidai_PP.key");
}

// Uses the two-call EVP pattern. The first call with a null output gives the maximum length, the
// second decrypts and sets len to the real length, and the resize trims the rest. Any failure
// returns an empty string so the caller's comparison fails.
std::string rsaDecrypt(EVP_PKEY* key, const std::string& in) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, p, in.size()) != 1) return {};
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, p, in.size()) !=
      1) {
    return {};
  }
  out.resize(len);
  return out;
}

// Test case 16 of the published GCM test vectors (AES-256, 96-bit IV, with AAD).
TEST(AesGcm, PublishedVector) {
  std::string key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string iv = hex("cafebabefacedbaddecaf888");
  std::string aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b39");
  std::string expected =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
          "56828838c5f61e6393ba7a0abcc9f662"
          "76fc6ece0f4e1768cddf8853bb2d551b");
  // The sealed output is ciphertext followed by the 16-byte tag: 60 plaintext bytes give 76 bytes.
  std::string sealed;
  ASSERT_EQ(aesGcmEncrypt(key, iv, aad, plain, &sealed), 0);
  EXPECT_EQ(sealed, expected);

  std::string opened;
  ASSERT_EQ(aesGcmDecrypt(key, iv, aad, sealed, &opened), 0);
  EXPECT_EQ(opened, plain);
  std::string tampered = sealed;
  // Flipping one ciphertext bit must fail authentication and clear the output. Adding a byte to
  // the AAD must fail too.
  tampered[5] ^= 1;
  EXPECT_EQ(aesGcmDecrypt(key, iv, aad, tampered, &opened), -1);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(aesGcmDecrypt(key, iv, aad + "x", sealed, &opened), -1);
}

TEST(AesGcm, RejectsWrongKeyOrIvSize) {
  std::string out = "stale";
  // A 31-byte key fails and clears the stale output. A 16-byte IV is also refused, so only 32-byte
  // keys and 12-byte IVs are accepted.
  EXPECT_EQ(aesGcmEncrypt(std::string(31, 'k'), std::string(12, 'i'), "", "p", &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(aesGcmEncrypt(std::string(32, 'k'), std::string(16, 'i'), "", "p", &out), -1);
}

TEST(Envelope, IvAndAadComeFromTheTimestamp) {
  // From a 19-character timestamp the IV is the last 12 characters and the AAD the last 16. A
  // timestamp one character shorter or longer gives empty strings.
  EXPECT_EQ(gcmIvFromTs("2024-03-05T14:07:09"), "-05T14:07:09");
  EXPECT_EQ(gcmAadFromTs("2024-03-05T14:07:09"), "4-03-05T14:07:09");
  EXPECT_EQ(gcmIvFromTs("2024-03-05T14:07:0"), "");
  EXPECT_EQ(gcmAadFromTs("2024-03-05T14:07:090"), "");
}

// A whole envelope, opened again as the authentication server would.
TEST(Envelope, EveryPartDecryptsBackWithTheUidaiPrivateKey) {
  const std::string ts = "2024-03-05T14:07:09";
  EvpPkeyPtr privateKey = uidaiPrivateKey();
  ASSERT_TRUE(privateKey);
  // The lengths cover an empty PID, a single byte, a length that is not a block multiple, and a
  // large body.
  for (size_t pidLength : {size_t{0}, size_t{1}, size_t{47}, size_t{5000}}) {
    std::string pid;
    for (size_t i = 0; i < pidLength; ++i) pid += static_cast<char>('A' + i % 26);

    std::string sessionKey, skey;
    ASSERT_EQ(encryptSessionKey(deployment().uidaiCertPP, &sessionKey, &skey), EnvelopeStatus::kOk);
    ASSERT_EQ(sessionKey.size(), 32u);
    // 256 bytes base64-encode to 344 characters.
    EXPECT_EQ(skey.size(), 344u);  // 256 RSA bytes for the 2048-bit key
    EXPECT_EQ(rsaDecrypt(privateKey.get(), decoded(skey)), sessionKey);

    std::string digest = sha256(pid);
    std::string hmac;
    ASSERT_EQ(encryptHmac(digest, sessionKey, ts, &hmac), EnvelopeStatus::kOk);
    // A 32-byte SHA-256 digest plus the 16-byte tag makes 48 bytes, which is 64 base64 characters.
    EXPECT_EQ(hmac.size(), 64u);
    std::string opened;
    ASSERT_EQ(aesGcmDecrypt(sessionKey, "-05T14:07:09", "4-03-05T14:07:09", decoded(hmac), &opened),
              0);
    EXPECT_EQ(opened, digest);

    std::string data;
    ASSERT_EQ(encryptPidData(pid, sessionKey, ts, &data), EnvelopeStatus::kOk);
    std::string raw = decoded(data);
    // The decoded data is the 19-byte timestamp in clear, then ciphertext as long as the PID, then
    // the 16-byte tag.
    ASSERT_EQ(raw.size(), 19 + pid.size() + 16);
    EXPECT_EQ(raw.substr(0, 19), ts);
    ASSERT_EQ(
        aesGcmDecrypt(sessionKey, "-05T14:07:09", "4-03-05T14:07:09", raw.substr(19), &opened), 0);
    EXPECT_EQ(opened, pid);
  }
}

TEST(Envelope, SessionKeysAreFreshForEveryBuild) {
  std::string key1, key2, skey1, skey2;
  ASSERT_EQ(encryptSessionKey(deployment().uidaiCertPP, &key1, &skey1), EnvelopeStatus::kOk);
  ASSERT_EQ(encryptSessionKey(deployment().uidaiCertPP, &key2, &skey2), EnvelopeStatus::kOk);
  EXPECT_NE(key1, key2);
  EXPECT_NE(skey1, skey2);
}

TEST(Envelope, UnusableCertificateFailsWithoutOutput) {
  const std::string pem = deployment().uidaiCertPP;
  // Each certificate is refused for both uses and both outputs are cleared. 2400 newlines push the
  // PEM past the 2500-character read limit.
  const std::vector<std::string> certs = {
      "",
      "not a certificate",
      pem.substr(0, pem.size() / 2),
      std::string(2400, '\n') + pem,  // the buffer holds only 2500 characters
      std::string(1, '\0') + pem,     // the text ends at its first NUL
  };
  for (const auto& cert : certs) {
    std::string key = "stale", skey = "stale", expiry = "stale";
    EXPECT_EQ(encryptSessionKey(cert, &key, &skey), EnvelopeStatus::kRsaEncryptFailed);
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(skey.empty());
    EXPECT_EQ(getUidaiCertExpiry(cert, &expiry), -1);
    EXPECT_TRUE(expiry.empty());
  }
  // Anything after the terminator is ignored.
  std::string key, skey;
  // The certificate is read up to its first NUL, so trailing bytes after it do not spoil an
  // otherwise valid certificate.
  EXPECT_EQ(encryptSessionKey(pem + std::string(1, '\0') + "junk", &key, &skey),
            EnvelopeStatus::kOk);
}

TEST(Envelope, BadKeyOrTimestampIsAnAesFailure) {
  std::string out = "stale";
  std::string key(32, 'k');
  // A 31-byte session key cannot be used. A 10-character timestamp yields no IV, so both calls
  // report an AES failure.
  EXPECT_EQ(encryptHmac(std::string(32, 'd'), key.substr(1), "2024-03-05T14:07:09", &out),
            EnvelopeStatus::kAesEncryptFailed);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(encryptPidData("<Pid/>", key, "2024-03-05", &out), EnvelopeStatus::kAesEncryptFailed);
  EXPECT_TRUE(out.empty());
  EXPECT_STREQ(envelopeStatusText(EnvelopeStatus::kAesEncryptFailed), "AES_ENCRYPT_FAILED");
  EXPECT_STREQ(envelopeStatusText(EnvelopeStatus::kRsaEncryptFailed), "RSA_ENCRYPT_FAILED");
  EXPECT_STREQ(envelopeStatusText(EnvelopeStatus::kRsaBase64Failed), "RSA_BASE64_FAILED");
}

TEST(Envelope, ExpiryOfTheDeploymentCertificate) {
  std::string expiry;
  // The expiry comes out as month name, space-padded day, time, year and "GMT". The same
  // certificate's notAfter, read through ASN1_TIME_to_tm and printed as YYYYMMDD, must equal the
  // formatted expiry.
  ASSERT_EQ(getUidaiCertExpiry(deployment().uidaiCertPP, &expiry), 0);
  EXPECT_TRUE(
      std::regex_match(expiry, std::regex(R"([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4} GMT)")))
      << expiry;
  X509Ptr cert = readPemCertificate(deployment().uidaiCertPP, 2500);
  struct tm when = {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &when), 1);
  char expected[16];
  std::strftime(expected, sizeof(expected), "%Y%m%d", &when);
  EXPECT_EQ(formatExpiry(expiry), expected);
}

TEST(Envelope, FormatExpiryCases) {
  // formatExpiry writes the year, a two-digit month looked up case-sensitively by name (00 when
  // unknown), then the day zero-padded, and keeps at most 11 characters. A 9-digit year plus month
  // "03" fills all 11, so the day is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jan  5 10:00:00 2030 GMT", "20300105"},
      {"Dec 31 23:59:59 2036 GMT", "20361231"},
      {"Sep 10 00:00:00 2029 GMT", "20290910"},
      {"Foo  5 10:00:00 2030 GMT", "20300005"},          // no month name: month 00
      {"jan  5 10:00:00 2030 GMT", "20300005"},          // month names are case-sensitive
      {"Mar 15 00:00:00 123456789 GMT", "12345678903"},  // at most 11 characters
  };
  for (const auto& [printed, ci] : cases) EXPECT_EQ(formatExpiry(printed), ci) << printed;
}

}  // namespace
}  // namespace tavrik
