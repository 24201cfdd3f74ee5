// The checksum file "certdata" read back against a certificate text. The
// first byte picks what the rest is: the file as found on disk, a decrypted
// record (encrypted here under the file's fixed key, so the reader gets past
// decryption and its record rules are exercised), or two certificates for a
// store-then-validate round trip.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/rd_log.h"
#include "keystore/checksum_file.h"
#include "tools/fuzz/fuzz_env.h"

namespace {

const std::string kFolder = "/fuzz/prog/";
// The key every "certdata" is written under (AES-256-CBC, zero IV).
const char kRecordKey[] = "r8Vq#2LmZ!t6Wd$Kp9Xe@4Hn&Bs7Jc%Y";

std::string fileText(const std::string& record) {
  unsigned char iv[16] = {0};
  tavrik::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(record.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(kRecordKey), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<int>(record.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    std::abort();
  }
  out.resize(static_cast<size_t>(len + fin));
  std::string text;
  if (tavrik::base64Encode(out, &text) != 0) std::abort();
  return text;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  tavrik::fuzz::FuzzEnv env;
  tavrik::RdLog log(&env);
  tavrik::ChecksumFile checksums(&env, &log);
  const std::string path = kFolder + tavrik::kChecksumFile;
  int mode = in.ConsumeIntegralInRange(0, 2);
  std::string cert = in.ConsumeRandomLengthString(4096);
  std::string checksum;
  if (checksums.calculateChecksum(cert, &checksum) != 0 || checksum.size() != 44)
    fail("no 44-character checksum");

  if (mode == 0) {
    // Whatever is on disk: never a crash, and nothing over 100 bytes is read.
    std::string text = in.ConsumeRemainingBytesAsString();
    env.files[path] = text;
    int rc = checksums.validateChecksum(cert, kFolder, tavrik::kChecksumFile);
    if (rc != 0 && rc != -1) fail("unexpected result");
    if (text.size() > 100 && rc == 0) fail("an oversize file was accepted");
  } else if (mode == 1) {
    // A readable record: only flag "0" or the whole checksum confirms.
    std::string record = in.ConsumeRemainingBytesAsString();
    std::string text = fileText(record);
    env.files[path] = text;
    int rc = checksums.validateChecksum(cert, kFolder, tavrik::kChecksumFile);
    bool flagZero = !record.empty() && record[0] == '0';
    bool matches = record.size() == 46 && record.compare(2, std::string::npos, checksum) == 0;
    bool expected = text.size() <= 100 && (flagZero || matches);
    if ((rc == 0) != expected)
      fail(expected ? "a confirming record was refused" : "record accepted");
  } else {
    // What was stored confirms its own certificate and no certificate with
    // another checksum.
    std::string other = in.ConsumeRemainingBytesAsString();
    if (checksums.storeChecksum(cert, kFolder, tavrik::kChecksumFile) != 0) fail("store failed");
    if (checksums.checksumFileExists(kFolder, tavrik::kChecksumFile) != 0) fail("no file");
    if (checksums.validateChecksum(cert, kFolder, tavrik::kChecksumFile) != 0)
      fail("stored checksum does not confirm its certificate");
    std::string otherChecksum;
    if (checksums.calculateChecksum(other, &otherChecksum) != 0) fail("no checksum");
    int rc = checksums.validateChecksum(other, kFolder, tavrik::kChecksumFile);
    if ((rc == 0) != (otherChecksum == checksum)) fail("another certificate's answer is wrong");
  }
  return 0;
}
