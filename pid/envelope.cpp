/*
 * Builds the encryption parts of a Pid block. A random session key is RSA-encrypted under the
 * certificate's public key, and startGcm sets up AES-256-GCM for both aesGcmEncrypt and
 * aesGcmDecrypt. sealUnderTs serves both encryptHmac and encryptPidData, taking the IV and
 * additional data from the block timestamp. Separately, the certificate's notAfter time is printed
 * and then reshaped into ci by formatExpiry.
 */
#include "pid/envelope.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>

#include "core/base64.h"
#include "core/crypto_util.h"

namespace tavrik {

// The final return covers values outside the listed enumerators.
const char* envelopeStatusText(EnvelopeStatus status) {
  switch (status) {
    case EnvelopeStatus::kOk:
      return "";
    case EnvelopeStatus::kRsaEncryptFailed:
      return "RSA_ENCRYPT_FAILED";
    case EnvelopeStatus::kRsaBase64Failed:
      return "RSA_BASE64_FAILED";
    case EnvelopeStatus::kAesEncryptFailed:
      return "AES_ENCRYPT_FAILED";
  }
  return "";
}

std::string gcmIvFromTs(std::string_view ts) {
  if (ts.size() != kTsSize) return {};
  // The IV is the 12 characters at positions 7 to 18 of the 19-character ts.
  return std::string(ts.substr(kTsSize - kGcmIvSize));
}

std::string gcmAadFromTs(std::string_view ts) {
  if (ts.size() != kTsSize) return {};
  // The additional data is positions 3 to 18, so the IV is also the last 12 characters of the
  // additional data.
  return std::string(ts.substr(kTsSize - 16));
}

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Starts an AES-256-GCM context with a 12-byte IV and feeds the additional data.
EvpCipherCtxPtr startGcm(bool encrypt, std::string_view key, std::string_view iv,
                         std::string_view aad) {
  // Sizes are checked before any OpenSSL call; the additional-data length must fit the int cast
  // used below.
  if (key.size() != kSessionKeySize || iv.size() != kGcmIvSize || aad.size() > INT_MAX) {
    return nullptr;
  }
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int len = 0;
  // The IV length has to be set after the cipher is chosen and before key and IV are given. An
  // update with a null output buffer feeds additional data only.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmIvSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

int aesGcmEncrypt(std::string_view key, std::string_view iv, std::string_view aad,
                  std::string_view plaintext, std::string* out) {
  out->clear();
  // Keeps ciphertext plus the 16-byte tag within the int lengths that OpenSSL takes.
  if (plaintext.size() > INT_MAX - kGcmTagSize) return -1;
  EvpCipherCtxPtr ctx = startGcm(true, key, iv, aad);
  if (!ctx) return -1;
  // GCM output has the plaintext's length, so the tag is written at offset plaintext.size(). The
  // length check below confirms that nothing else was produced.
  std::string result(plaintext.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&result[0]);
  int len = 0;
  int finalLen = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &finalLen) != 1 ||
      static_cast<size_t>(len + finalLen) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          dst + plaintext.size()) != 1) {
    return -1;
  }
  *out = std::move(result);
  return 0;
}

int aesGcmDecrypt(std::string_view key, std::string_view iv, std::string_view aad,
                  std::string_view in, std::string* plaintext) {
  plaintext->clear();
  // Input shorter than 16 bytes cannot hold a tag.
  if (in.size() < kGcmTagSize || in.size() > INT_MAX) return -1;
  EvpCipherCtxPtr ctx = startGcm(false, key, iv, aad);
  if (!ctx) return -1;
  std::string_view cipher = in.substr(0, in.size() - kGcmTagSize);
  // The tag is copied into its own string because the control call takes a non-const pointer.
  std::string tag(in.substr(cipher.size()));
  std::string result(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&result[0]);
  int len = 0;
  int finalLen = 0;
  if (EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(cipher), static_cast<int>(cipher.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          &tag[0]) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &finalLen) != 1) {
    // Tag verification fails inside DecryptFinal, so partial plaintext is wiped before it can be
    // returned.
    OPENSSL_cleanse(&result[0], result.size());
    return -1;
  }
  *plaintext = std::move(result);
  return 0;
}

EnvelopeStatus encryptSessionKey(std::string_view uidaiCert, std::string* sessionKey,
                                 std::string* skey) {
  sessionKey->clear();
  skey->clear();
  std::string key(kSessionKeySize, '\0');
  // The enum has no code of its own for a random-generator failure, so it is reported as an RSA
  // failure.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), static_cast<int>(key.size())) != 1) {
    return EnvelopeStatus::kRsaEncryptFailed;
  }
  X509Ptr cert = readPemCertificate(uidaiCert, kUidaiCertCapacity);
  if (!cert) return EnvelopeStatus::kRsaEncryptFailed;
  // The key is borrowed from the certificate and is not freed separately.
  EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
  if (publicKey == nullptr || EVP_PKEY_is_a(publicKey, "RSA") != 1) {
    return EnvelopeStatus::kRsaEncryptFailed;
  }
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, bytes(key), key.size()) != 1) {
    return EnvelopeStatus::kRsaEncryptFailed;
  }
  std::string encrypted(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&encrypted[0]), &outLen,
                       bytes(key), key.size()) != 1) {
    return EnvelopeStatus::kRsaEncryptFailed;
  }
  encrypted.resize(outLen);
  if (base64Encode(encrypted, skey) != 0) return EnvelopeStatus::kRsaBase64Failed;
  *sessionKey = std::move(key);
  return EnvelopeStatus::kOk;
}

namespace {

// AES-256-GCM under the IV and additional data taken from ts, in Base64; the
// Pid data carries ts in front of the sealed bytes, the hmac does not.
EnvelopeStatus sealUnderTs(std::string_view plaintext, std::string_view sessionKey,
                           std::string_view ts, bool tsInFront, std::string* out) {
  out->clear();
  std::string sealed;
  if (ts.size() != kTsSize ||
      aesGcmEncrypt(sessionKey, gcmIvFromTs(ts), gcmAadFromTs(ts), plaintext, &sealed) != 0) {
    return EnvelopeStatus::kAesEncryptFailed;
  }
  // For data, the ts is placed in front so that the receiver can read it and derive the same IV
  // and additional data. The result is ts, then ciphertext, then tag, and the whole is
  // Base64-encoded.
  if (tsInFront) sealed.insert(0, ts.data(), ts.size());
  // There is only one Base64 code in the enum, so that code is used for this step as well.
  if (base64Encode(sealed, out) != 0) return EnvelopeStatus::kRsaBase64Failed;
  return EnvelopeStatus::kOk;
}

}  // namespace

EnvelopeStatus encryptHmac(std::string_view digest, std::string_view sessionKey,
                           std::string_view ts, std::string* hmac) {
  return sealUnderTs(digest, sessionKey, ts, /*tsInFront=*/false, hmac);
}

EnvelopeStatus encryptPidData(std::string_view pid, std::string_view sessionKey,
                              std::string_view ts, std::string* data) {
  return sealUnderTs(pid, sessionKey, ts, /*tsInFront=*/true, data);
}

int getUidaiCertExpiry(std::string_view uidaiCert, std::string* expiry) {
  expiry->clear();
  X509Ptr cert = readPemCertificate(uidaiCert, kUidaiCertCapacity);
  if (!cert) return -1;
  BioPtr sink(BIO_new(BIO_s_mem()));
  // OpenSSL's text form of notAfter is written into a memory BIO and then read back.
  if (!sink || ASN1_TIME_print(sink.get(), X509_get0_notAfter(cert.get())) != 1) return -1;
  *expiry = bioContents(sink.get());
  return expiry->empty() ? -1 : 0;
}

namespace {

// Leading decimal integer of a word, as the C library would read it; 0 when
// the word does not start with one.
int leadingInt(const std::string& word) {
  // strtol reads only the leading number: "7" gives 7, "10:00:00" gives 10, and "" gives 0.
  return static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
}

std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  // Values 0 to 9 get a leading zero; negative values and values of 10 or more are left as they
  // are.
  return (v >= 0 && v < 10) ? "0" + s : s;
}

}  // namespace

std::string formatExpiry(std::string_view printed) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string words[4];
  size_t count = 0;
  size_t pos = 0;
  // Splits on runs of spaces into at most four words. OpenSSL pads a single-digit day with a
  // space, so "Mar  7" still gives the words "Mar" and "7".
  while (count < 4 && pos < printed.size()) {
    size_t start = printed.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = printed.find(' ', start);
    if (end == std::string_view::npos) end = printed.size();
    words[count++] = std::string(printed.substr(start, end - start));
    pos = end;
  }
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (words[0] == kMonths[i]) {
      month = i + 1;
      break;
    }
  }
  // Word 3 (the year), the month number and word 1 (the day) are joined, and word 2, the time, is
  // skipped. For "Mar", "7", a time and a year, the result is the year followed by "0307".
  std::string ci =
      std::to_string(leadingInt(words[3])) + twoDigits(month) + twoDigits(leadingInt(words[1]));
  // Anything past 11 characters is cut off.
  return ci.substr(0, 11);
}

}  // namespace tavrik
