/*
 * Keeps an encrypted record of a certificate's checksum and checks certificates against it. The
 * checksum is the Base64 SHA-256 of the certificate text without line ends and PEM markers;
 * storeChecksum prefixes it with "1|", encrypts it with AES-256-CBC under a fixed key,
 * Base64-encodes the result and writes the file atomically. validateChecksum and inspect reverse
 * those steps and compare, and a record whose first character is '0' is accepted without any
 * comparison. Every call reads or writes the file anew, with no state held between calls.
 */
#include "keystore/checksum_file.h"

#include <openssl/evp.h>

#include <climits>

#include "core/base64.h"
#include "core/crypto_util.h"

namespace tavrik {
namespace {

// Key and mode are fixed for good: files already written must keep
// validating. AES-256-CBC, all-zero IV, PKCS#7 padding.
constexpr char kRecordKey[] = "r8Vq#2LmZ!t6Wd$Kp9Xe@4Hn&Bs7Jc%Y";
static_assert(sizeof(kRecordKey) - 1 == 32, "AES-256 needs a 32-byte key");
// A stored file is 64 characters: the 46-byte record pads to 48 cipher bytes, which Base64 turns
// into 64; anything above 100 is rejected before decoding.
constexpr size_t kMaxFileSize = 100;
// The Base64 form of a 32-byte digest: 4 × ceil(32 / 3) = 44 characters, one of them '=' padding.
constexpr size_t kChecksumSize = 44;

std::string removeAll(std::string text, std::string_view what) {
  // The search resumes at the erase position, so the text that follows a removed occurrence is
  // checked too.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
  return text;
}

// AES-256-CBC of `in` under the record key; false on any failure.
bool recordCipher(bool encrypt, std::string_view in, std::string* out) {
  // Keeps the int length given to EVP_CipherUpdate, and the padded output, within int range.
  if (in.size() > INT_MAX - 32) return false;
  unsigned char iv[16] = {0};
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // One spare block, since encryption with padding adds up to 16 bytes; the resize below trims to
  // the bytes written.
  std::string result(in.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&result[0]);
  int len = 0;
  int finalLen = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(kRecordKey), iv, encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + len, &finalLen) != 1) {
    return false;
  }
  result.resize(static_cast<size_t>(len + finalLen));
  *out = std::move(result);
  return true;
}

// Base64 SHA-256 of the certificate body; "" on failure.
std::string checksumOf(std::string_view certText) {
  // CRLF pairs go first and lone LFs last, so a certificate saved with either line end gives the
  // same body and checksum.
  std::string body = removeAll(std::string(certText), "\r\n");
  body = removeAll(std::move(body), "-----BEGIN CERTIFICATE-----");
  body = removeAll(std::move(body), "-----END CERTIFICATE-----");
  body = removeAll(std::move(body), "\n");
  std::string digest = sha256(body);
  std::string encoded;
  // An empty digest counts as a failure, as does a failed encoding.
  if (digest.empty() || base64Encode(digest, &encoded) != 0) return {};
  return encoded;
}

}  // namespace

ChecksumFile::ChecksumFile(platform::Env* env, RdLog* log) : env_(env), log_(log) {}

int ChecksumFile::calculateChecksum(std::string_view certText, std::string* checksum) {
  checksum->clear();
  log_->writeLog("calculate checksum- start");
  *checksum = checksumOf(certText);
  if (checksum->empty()) return -1;
  log_->writeLog("validate checksum - end");
  return 0;
}

int ChecksumFile::storeChecksum(std::string_view certText, const std::string& folder,
                                const std::string& fileName) {
  log_->writeLog("store checksum - start");
  std::string checksum;
  if (calculateChecksum(certText, &checksum) != 0) return -1;
  std::string encrypted;
  // Validation skips two characters before comparing, so the flag and separator must take exactly
  // two.
  if (!recordCipher(true, "1|" + checksum, &encrypted)) {
    log_->writeLog("AES_ENCRYPT_FAILED");
    return -1;
  }
  std::string text;
  if (base64Encode(encrypted, &text) != 0) return -1;
  // Replaced atomically: a crash or a full disk leaves the previous file.
  platform::Status written = env_->writeFileAtomic(folder + fileName, text, /*ownerOnly=*/true);
  if (!written.ok()) {
    log_->writeLog("store checksum - " + written.ToString());
    return -1;
  }
  log_->writeLog("store checksum - end");
  return 0;
}

int ChecksumFile::validateChecksum(std::string_view certText, const std::string& folder,
                                   const std::string& fileName) {
  log_->writeLog("validate checksum - start");
  std::string text;
  // The size is checked after the read; an unreadable file and an oversized one both give -1.
  if (!env_->readFile(folder + fileName, &text).ok() || text.size() > kMaxFileSize) return -1;
  std::string encrypted;
  std::string record;
  if (base64Decode(text, &encrypted) != 0) return -1;
  if (!recordCipher(false, encrypted, &record)) {
    log_->writeLog("AES_DECRYPT_FAILED");
    return -1;
  }
  // A '0' flag passes before any checksum is computed, whatever certificate is given.
  if (!record.empty() && record[0] == '0') return 0;
  std::string checksum;
  if (calculateChecksum(certText, &checksum) != 0) return -1;
  log_->writeLog("validate checksum - end");
  // The whole stored checksum must match: a shortened record confirms nothing.
  if (record.size() != 2 + kChecksumSize || record.compare(2, std::string::npos, checksum) != 0) {
    return -1;
  }
  return 0;
}

ChecksumRecord ChecksumFile::inspect(std::string_view certText, const std::string& folder,
                                     const std::string& fileName) {
  std::string path = folder + fileName;
  // Checked first, so an absent file is reported as kMissing and not as kDamaged.
  if (!env_->fileExists(path)) return ChecksumRecord::kMissing;
  std::string text, encrypted, record;
  // The checks run in order and the first failure stops the rest; every one of them counts as
  // kDamaged, including a flag other than '0' or '1' and a missing '|'.
  if (!env_->readFile(path, &text).ok() || text.size() > kMaxFileSize ||
      base64Decode(text, &encrypted) != 0 || !recordCipher(false, encrypted, &record) ||
      record.size() < 2 || record[1] != '|' || (record[0] != '0' && record[0] != '1')) {
    return ChecksumRecord::kDamaged;
  }
  if (record[0] == '0') return ChecksumRecord::kMatches;
  // A '1' record of the wrong length is damaged, not a record of another certificate.
  if (record.size() != 2 + kChecksumSize) return ChecksumRecord::kDamaged;
  std::string checksum = checksumOf(certText);
  // A failed checksum of the certificate also counts as kDamaged.
  if (checksum.empty()) return ChecksumRecord::kDamaged;
  return record.compare(2, std::string::npos, checksum) == 0 ? ChecksumRecord::kMatches
                                                             : ChecksumRecord::kOtherCertificate;
}

// Only checks that the file exists; its content is not read.
int ChecksumFile::checksumFileExists(const std::string& folder, const std::string& fileName) {
  log_->writeLog("checking existence of Checksum file");
  return env_->fileExists(folder + fileName) ? 0 : -1;
}

}  // namespace tavrik
