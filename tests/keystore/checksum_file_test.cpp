/*
 * Tests ChecksumFile, which keeps a Base64 SHA-256 digest of a certificate's body as an
 * AES-256-CBC encrypted, Base64 encoded "flag|checksum" record and checks certificates against it
 * later. The local cbc helper applies the same cipher with a zero IV and the fixed record key, so
 * tests can read stored records and write records of their own through putRecord. withLf turns CR
 * LF line endings into LF to show that line endings do not change the checksum. All files go to
 * the TestEnv program folder. FailingWriteEnv makes every atomic write fail, to show that a failed
 * store leaves the earlier record in place.
 */
#include "keystore/checksum_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/deployment.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

// The key and mode every "certdata" ever written uses; a change here means
// installed files stop validating.
const std::string kRecordKey = "r8Vq#2LmZ!t6Wd$Kp9Xe@4Hn&Bs7Jc%Y";

std::string cbc(bool encrypt, const std::string& in) {
  // A zero IV with kRecordKey, the same settings the stored records use.
  unsigned char iv[16] = {0};
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Room for the input plus one extra block, because padding can add up to 16 bytes when
  // encrypting.
  std::string out(in.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(kRecordKey.data()), iv,
                        encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    // A marker string instead of an error, so comparing it with an expected record fails with a
    // readable value.
    return "<cipher failed>";
  }
  // Trims the buffer to the bytes the update and final steps actually produced.
  out.resize(len + fin);
  return out;
}

std::string withLf(std::string text) {
  // Each erase removes the CR, which moves the LF into position p, so the next search starts
  // there.
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p)) {
    text.erase(p, 1);
  }
  return text;
}

class ChecksumFileTest : public ::testing::Test {
 protected:
  std::string folder() { return env.programFolder(); }
  std::string fileText() {
    std::string text;
    env.readFile(folder() + kChecksumFile, &text);
    return text;
  }
  void putRecord(const std::string& record) {
    std::string text;
    ASSERT_EQ(base64Encode(cbc(true, record), &text), 0);
    env.putProgramFile(kChecksumFile, text);
  }

  testing::TestEnv env;
  // log and checksums point at env, so env has to be declared, and therefore built, before them.
  RdLog log{&env};
  ChecksumFile checksums{&env, &log};
  const std::string certA = deployment().uidaiCertPP;  // CR LF lines
  const std::string certB = deployment().uidaiCertS;
};

TEST_F(ChecksumFileTest, ChecksumIsDigestOfTheBase64Body) {
  ASSERT_NE(certA.find("\r\n"), std::string::npos);
  std::string crlf, lf;
  // The same certificate with CR LF and with LF lines must give the same checksum.
  ASSERT_EQ(checksums.calculateChecksum(certA, &crlf), 0);
  ASSERT_EQ(checksums.calculateChecksum(withLf(certA), &lf), 0);
  EXPECT_EQ(crlf, lf);
  // 44 characters is Base64 of a 32-byte SHA-256 digest: 32 bytes make 11 groups of three, padded,
  // times 4 characters.
  EXPECT_EQ(crlf.size(), 44u);

  // Independently: the lines between the markers, joined.
  std::string body;
  std::string text = withLf(certA);
  // The body starts after the first line (the BEGIN marker) and stops at the END marker. Each line
  // is added without its newline.
  size_t start = text.find('\n') + 1;
  size_t end = text.find("-----END");
  for (size_t p = start; p < end;) {
    size_t nl = text.find('\n', p);
    body += text.substr(p, nl - p);
    p = nl + 1;
  }
  std::string expected;
  ASSERT_EQ(base64Encode(sha256(body), &expected), 0);
  EXPECT_EQ(crlf, expected);

  std::string other;
  ASSERT_EQ(checksums.calculateChecksum(certB, &other), 0);
  EXPECT_NE(other, crlf);
}

TEST_F(ChecksumFileTest, StoredFileConfirmsOnlyItsCertificate) {
  // Before anything is stored, both checking for the file and validating against it return -1.
  EXPECT_EQ(checksums.checksumFileExists(folder(), kChecksumFile), -1);
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), -1);

  ASSERT_EQ(checksums.storeChecksum(certA, folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.checksumFileExists(folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum(withLf(certA), folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum(certB, folder(), kChecksumFile), -1);

  // 64 Base64 characters of the encrypted "1|<checksum>", owner-only.
  std::string text = fileText();
  // "1|" plus 44 characters is 46 bytes, which CBC pads to 48; Base64 of 48 bytes is 64
  // characters.
  EXPECT_EQ(text.size(), 64u);
  std::string encrypted;
  ASSERT_EQ(base64Decode(text, &encrypted), 0);
  std::string checksum;
  ASSERT_EQ(checksums.calculateChecksum(certA, &checksum), 0);
  // Decrypting the stored text with the test's own cipher shows the exact record written.
  EXPECT_EQ(cbc(false, encrypted), "1|" + checksum);
  struct stat st;
  ASSERT_EQ(::stat((folder() + kChecksumFile).c_str(), &st), 0);
  // Only the owner may read and write the record file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Key rotation replaces it.
  ASSERT_EQ(checksums.storeChecksum(certB, folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum(certB, folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), -1);
}

TEST_F(ChecksumFileTest, RecordsWrittenElsewhere) {
  std::string checksumA;
  ASSERT_EQ(checksums.calculateChecksum(certA, &checksumA), 0);

  // A record written by the test's own cipher is accepted, so the format matches independently of
  // storeChecksum.
  putRecord("1|" + checksumA);  // as an earlier build wrote it
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), 0);

  putRecord("0|" + checksumA);  // flag 0 accepts any certificate
  EXPECT_EQ(checksums.validateChecksum(certB, folder(), kChecksumFile), 0);
  EXPECT_EQ(checksums.validateChecksum("anything", folder(), kChecksumFile), 0);

  // A shortened record confirms nothing.
  putRecord("1|" + checksumA.substr(0, 10));
  // A checksum cut to 10 characters, or an empty one, must not match any prefix of the real
  // checksum.
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), -1);
  putRecord("1|");
  EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), -1);
}

TEST_F(ChecksumFileTest, DamagedFilesFail) {
  std::string good;
  ASSERT_EQ(checksums.storeChecksum(certA, folder(), kChecksumFile), 0);
  good = fileText();
  // These texts are empty, not Base64, cut to 60 characters (45 bytes, not a whole number of
  // 16-byte blocks), altered in one character, or doubled.
  const std::string damaged[] = {
      "",
      "not base64!",
      good.substr(0, 60),
      std::string(good).replace(10, 1, good[10] == 'A' ? "B" : "A"),  // altered ciphertext
      good + good,                                                    // over 100 bytes
  };
  for (const auto& text : damaged) {
    env.putProgramFile(kChecksumFile, text);
    EXPECT_EQ(checksums.validateChecksum(certA, folder(), kChecksumFile), -1) << text;
  }
}

class FailingWriteEnv : public testing::TestEnv {
 public:
  // Every atomic write fails as if the disk were full; reads go on through the normal TestEnv.
  platform::Status writeFileAtomic(const std::string& p, const std::string&, bool) override {
    return platform::Status::FromErrno(p, ENOSPC);
  }
};

TEST_F(ChecksumFileTest, FailedStoreKeepsThePreviousFile) {
  FailingWriteEnv failing;
  RdLog failingLog(&failing);
  ChecksumFile c(&failing, &failingLog);
  std::string checksumA;
  ASSERT_EQ(c.calculateChecksum(certA, &checksumA), 0);
  std::string text;
  ASSERT_EQ(base64Encode(cbc(true, "1|" + checksumA), &text), 0);
  // The valid record for certA is written through the real environment, which bypasses the failing
  // override.
  testing::TestEnv::real()->writeFileAtomic(failing.programFolder() + kChecksumFile, text, true);

  // Storing certB fails, so the record for certA must still validate afterwards.
  EXPECT_EQ(c.storeChecksum(certB, failing.programFolder(), kChecksumFile), -1);
  EXPECT_EQ(c.validateChecksum(certA, failing.programFolder(), kChecksumFile), 0);
  std::string log = failing.readLog();
  // A failed store never reaches the log line that marks its end.
  EXPECT_EQ(log.find("store checksum - end"), std::string::npos);
  // The log says why: the errno's text after the path.
  EXPECT_NE(log.find(kChecksumFile + std::string(": No space left on device")), std::string::npos)
      << log;
}

}  // namespace
}  // namespace tavrik
