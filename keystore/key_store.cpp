#include "keystore/key_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/base64.h"
#include "core/bounded_text.h"

namespace tavrik {
namespace {

// Fixed for the life of every installed key store: changing it makes all of
// them unreadable.
constexpr char kPasswordConstant[] = "Tv7#qR2m!Xe9pLs4K";
static_assert(sizeof(kPasswordConstant) - 1 == 17, "the password constant has 17 characters");
constexpr size_t kDerivationInputSize = 100;
constexpr int kSaltSize = 28;
constexpr int kPbkdf2Iterations = 10000;
constexpr int kPasswordBytes = 20;
constexpr size_t kCommonNameCapacity = 100;
constexpr size_t kDeviceCodeCapacity = 50;
constexpr size_t kCommonNamePrefix = 10;
constexpr size_t kPemInputCapacity = 3000;
constexpr long kSelfSignedValiditySeconds = 31536000;

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;

// The key-store lock: one for the whole process, whatever thread calls.
std::mutex& keyStoreMutex() {
  static std::mutex mu;
  return mu;
}

// A text wiped from memory when it goes out of scope.
struct Secret {
  std::string value;
  ~Secret() {
    if (!value.empty()) OPENSSL_cleanse(&value[0], value.size());
  }
};

// PBKDF2 output of the derivation; `rc` is the library call's result.
std::string derive(std::string_view hostId, std::string_view serial, int* rc) {
  unsigned char input[kDerivationInputSize] = {0};
  std::string joined = boundedCopy(std::string(hostId) + std::string(serial), sizeof(input));
  std::memcpy(input, joined.data(), joined.size());
  unsigned char out[kPasswordBytes];
  *rc = PKCS5_PBKDF2_HMAC(kPasswordConstant, sizeof(kPasswordConstant) - 1, input, kSaltSize,
                          kPbkdf2Iterations, EVP_sha256(), sizeof(out), out);
  std::string password;
  if (*rc == 1) password.assign(reinterpret_cast<char*>(out), sizeof(out));
  OPENSSL_cleanse(input, sizeof(input));
  OPENSSL_cleanse(out, sizeof(out));
  return password;
}

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int index = name == nullptr ? -1 : X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return boundedCString(text, kCommonNameCapacity);
}

std::string deviceCodeOf(X509* cert) {
  std::string cn = commonName(cert);
  if (cn.size() <= kCommonNamePrefix) return {};
  return boundedCopy(std::string_view(cn).substr(kCommonNamePrefix), kDeviceCodeCapacity);
}

X509Ptr makeSelfSigned(EVP_PKEY* key, const std::string& serial, std::time_t now) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [name](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, kSelfSignedValiditySeconds) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 || !add("C", "CA") || !add("O", "Tavrik") ||
      !add("CN", serial) || X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

}  // namespace

std::string deriveKeyStorePassword(std::string_view hostId, std::string_view serial) {
  int rc = 0;
  Secret raw{derive(hostId, serial, &rc)};
  std::string password;
  if (raw.value.empty() || base64Encode(raw.value, &password) != 0) return {};
  return password;
}

struct KeyStore::Opened {
  EvpPkeyPtr key;
  X509Ptr cert;
};

KeyStore::KeyStore(platform::Env* env, RdLog* log, std::string environmentCode)
    : env_(env), log_(log), environmentCode_(std::move(environmentCode)) {}

std::string KeyStore::derivePassword(const std::string& hostId, const std::string& serial) {
  log_->writeLog("Generating Password!!");
  int rc = 0;
  Secret raw{derive(hostId, serial, &rc)};
  log_->writeLog("genpassResult: " + std::to_string(rc));
  std::string password;
  if (raw.value.empty() || base64Encode(raw.value, &password) != 0) {
    log_->writeLog("final Password NULL");
    return {};
  }
  return password;
}

std::string KeyStore::alias(const std::string& serial) const {
  return environmentCode_ + "_" + serial;
}

int KeyStore::readKeystore(Pkcs12Ptr* p12, const std::string& folder, const std::string& fileName) {
  log_->writeLog("Inside readKeystore");
  p12->reset();
  std::string path = folder + fileName;
  if (!env_->fileExists(path)) {
    log_->writeLog("Keystore does not exist");
    return kKeyStoreMissing;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string der;
    if (env_->readFile(path, &der)) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (der.size() <= LONG_MAX) {
        p12->reset(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
      }
      return kKeyStoreOk;
    }
    log_->writeLog("Read Keystore attempt: " + std::to_string(attempt));
  }
  log_->writeLog("Read Keystore failed after 3 attempts");
  return kKeyStoreReadError;
}

int KeyStore::parse(PKCS12* p12, const std::string& password, Opened* opened) {
  log_->writeLog("Inside PKCS12_parse_");
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr) != 1 || key == nullptr ||
      cert == nullptr) {
    EVP_PKEY_free(key);
    X509_free(cert);
    unsigned long error = ERR_get_error();
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    ERR_clear_error();
    log_->writeLog("KEYSTORE_PARSE_ERROR with Error: " + std::to_string(error));
    log_->writeLog(std::string("KEYSTORE_PARSE_ERROR with ErrString: ") + text);
    return kKeyStoreParseError;
  }
  opened->key.reset(key);
  opened->cert.reset(cert);
  log_->writeLog("End PKCS12_parse_");
  return kKeyStoreOk;
}

// Reads and parses the key store; the caller holds the lock. The PKCS#12
// object is freed before returning; the key and certificate go to `opened`.
int KeyStore::openLocked(const std::string& hostId, const std::string& serial,
                         const std::string& folder, const std::string& fileName, Opened* opened) {
  Secret password{derivePassword(hostId, serial)};
  return openWith(password.value, folder, fileName, opened);
}

int KeyStore::openWith(const std::string& password, const std::string& folder,
                       const std::string& fileName, Opened* opened) {
  Pkcs12Ptr p12;
  int rc = readKeystore(&p12, folder, fileName);
  if (rc != kKeyStoreOk) return rc;
  if (!p12) return kKeyStoreNotPkcs12;
  rc = parse(p12.get(), password, opened);
  log_->writeLog("Inside PKCS12_free_");
  p12.reset();
  log_->writeLog("End PKCS12_free_");
  return rc;
}

int KeyStore::validateLocked(const std::string& hostId, const std::string& serial,
                             const std::string& folder, const std::string& fileName,
                             bool requireDeviceCode) {
  log_->writeLog("Inside ValidateKeyStore");
  Opened opened;
  int rc = openLocked(hostId, serial, folder, fileName, &opened);
  if (rc != kKeyStoreOk) return rc;
  log_->writeLog("Inside EVP_PKEY_free_");
  opened.key.reset();
  log_->writeLog("End EVP_PKEY_free_");
  log_->writeLog("get x509 OK");
  int length = 0;
  const unsigned char* name = X509_alias_get0(opened.cert.get(), &length);
  if (name == nullptr || length <= 0) return kKeyStoreFailed;
  std::string alias(reinterpret_cast<const char*>(name), static_cast<size_t>(length));
  size_t split = alias.find('_');
  std::string environment = alias.substr(0, split);
  std::string aliasSerial = split == std::string::npos ? "" : alias.substr(split + 1);
  if (environment != environmentCode_) {
    log_->writeLog("KEYSTORE_ENVIRONMENT_MISMATCH");
    return kKeyStoreEnvMismatch;
  }
  if (aliasSerial != serial) {
    log_->writeLog("KEYSTORE_ALIAS_MISMATCH");
    return kKeyStoreAliasMismatch;
  }
  // A self-signed certificate (a registration stopped before the server's
  // certificate came) opens well but can never report or sign a capture.
  if (requireDeviceCode && deviceCodeOf(opened.cert.get()).size() != kDeviceCodeSize) {
    log_->writeLog("KEYSTORE_NOT_ISSUED");
    return kKeyStoreNotIssued;
  }
  return kKeyStoreOk;
}

int KeyStore::ValidateKeyStore(const std::string& hostId, const std::string& serial,
                               const std::string& folder, const std::string& fileName) {
  std::lock_guard<std::mutex> lock(keyStoreMutex());
  return validateLocked(hostId, serial, folder, fileName, false);
}

int KeyStore::ValidateKeyStoreAtStart(const std::string& hostId, const std::string& serial,
                                      const std::string& folder, ServiceState* state) {
  int result = kKeyStoreOk;
  for (int pass = 0; pass < 3; ++pass) {
    {
      std::lock_guard<std::mutex> lock(keyStoreMutex());
      log_->writeLog("ValidateKeyStore instanceFlag initialized");
      result = validateLocked(hostId, serial, folder, kKeyStoreFile, true);
      state->keyStoreStatus = result;
    }
    log_->writeLog("ValidateKeyStore instanceFlag deleted");
    env_->sleepMs(1000);
    if (result != kKeyStoreParseError) break;
  }
  return result;
}

// Builds the PKCS#12 (library default algorithms) and replaces the file
// atomically, readable by the service's user only, so a crash or a full disk
// never leaves a half-written key store behind.
int KeyStore::writeKeyStore(const std::string& hostId, const std::string& serial,
                            const std::string& path, EVP_PKEY* key, X509* cert,
                            STACK_OF(X509) * chain) {
  Secret password{derivePassword(hostId, serial)};
  if (password.value.empty()) return kKeyStoreFailed;
  std::string name = alias(serial);
  Pkcs12Ptr p12(
      PKCS12_create(password.value.c_str(), name.c_str(), key, cert, chain, 0, 0, 0, 0, 0));
  if (!p12) return kKeyStoreFailed;
  int length = i2d_PKCS12(p12.get(), nullptr);
  if (length <= 0) return kKeyStoreFailed;
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(&der[0]);
  if (i2d_PKCS12(p12.get(), &out) != length) return kKeyStoreFailed;
  return env_->writeFileAtomic(path, der, /*ownerOnly=*/true) ? kKeyStoreOk : kKeyStoreFailed;
}

int KeyStore::GenerateKeyStore(const std::string& hostId, const std::string& serial,
                               const std::string& folder, const std::string& fileName) {
  if (hostId.empty() || serial.empty() || fileName.empty()) return kKeyStoreFailed;
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return kKeyStoreFailed;
  X509Ptr cert = makeSelfSigned(key.get(), serial, env_->now());
  if (!cert) {
    std::fputs("Unable to create X509 structure.\n", stderr);
    return kKeyStoreFailed;
  }
  // Key generation stays outside the lock: it is slow and touches no file.
  std::lock_guard<std::mutex> lock(keyStoreMutex());
  return writeKeyStore(hostId, serial, folder + fileName, key.get(), cert.get(), nullptr);
}

int KeyStore::UpdateP12(const std::string& hostId, const std::string& serial,
                        const std::string& folder, const std::string& fileName,
                        const std::string& deviceCertPem, const std::string& chainCertPem) {
  std::lock_guard<std::mutex> lock(keyStoreMutex());
  Opened opened;
  int rc = openLocked(hostId, serial, folder, fileName, &opened);
  if (rc != kKeyStoreOk) return rc;
  opened.cert.reset();
  X509Ptr device = readPemCertificate(deviceCertPem, kPemInputCapacity);
  X509Ptr chainCert = readPemCertificate(chainCertPem, kPemInputCapacity);
  if (!device || !chainCert) return kKeyStoreFailed;
  X509StackPtr chain(sk_X509_new_null());
  if (!chain || sk_X509_push(chain.get(), chainCert.get()) <= 0) return kKeyStoreFailed;
  chainCert.release();  // now owned by the stack
  // PKCS12_create refuses a certificate that was not issued for this key.
  return writeKeyStore(hostId, serial, folder + fileName, opened.key.get(), device.get(),
                       chain.get());
}

int KeyStore::ReplaceKeyStore(const std::string& folder, const std::string& fromFile,
                              const std::string& toFile) {
  std::lock_guard<std::mutex> lock(keyStoreMutex());
  std::string der;
  if (!env_->fileExists(folder + fromFile)) return kKeyStoreMissing;
  if (!env_->readFile(folder + fromFile, &der) ||
      !env_->writeFileAtomic(folder + toFile, der, /*ownerOnly=*/true)) {
    return kKeyStoreFailed;
  }
  OPENSSL_cleanse(&der[0], der.size());
  env_->removeFile(folder + fromFile);
  return kKeyStoreOk;
}

int KeyStore::get_CN(const std::string& folder, const std::string& fileName,
                     const std::string& hostId, const std::string& serial,
                     std::string* deviceCode) {
  deviceCode->clear();
  log_->writeLog("RD_WIN_Inside get_CN");
  Secret password{derivePassword(hostId, serial)};
  log_->writeLog("gen Password OK");
  Opened opened;
  {
    std::lock_guard<std::mutex> lock(keyStoreMutex());
    log_->writeLog("get_CN Inside instanceFlag");
    int rc = openWith(password.value, folder, fileName, &opened);
    if (rc != kKeyStoreOk) return rc;
    opened.key.reset();
    log_->writeLog("get_CN Inside instanceFlag deleted");
  }
  log_->writeLog("get x509 OK");
  log_->writeLog("memset value OK");
  log_->writeLog("get Subjectname OK");
  std::string code = deviceCodeOf(opened.cert.get());
  log_->writeLog("get CN OK");
  if (code.size() == kDeviceCodeSize) {
    log_->writeLog("get Devie Code OK");
    *deviceCode = code;
    return kKeyStoreOk;
  }
  log_->writeLog("get Device Code NOT OK");
  for (int retry = 0; retry < 3; ++retry) {
    code = deviceCodeOf(opened.cert.get());
    if (code.size() == kDeviceCodeSize) {
      log_->writeLog("get Devie Code OK FINAL");
      *deviceCode = code;
      return kKeyStoreOk;
    }
  }
  log_->writeLog("get Devie Code NOT OK FINAL");
  return kKeyStoreBadDeviceCode;
}

int KeyStore::get_certificate(const std::string& folder, const std::string& fileName,
                              const std::string& hostId, const std::string& serial,
                              std::string* certificate) {
  certificate->clear();
  log_->writeLog("Inside get_certificate");
  Secret password{derivePassword(hostId, serial)};
  Opened opened;
  {
    std::lock_guard<std::mutex> lock(keyStoreMutex());
    log_->writeLog("get_certificate Inside instanceFlag");
    int rc = openWith(password.value, folder, fileName, &opened);
    if (rc != kKeyStoreOk) return rc;
    opened.key.reset();
    log_->writeLog("get_certificate Inside instanceFlag deleted");
  }
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), opened.cert.get()) != 1) return kKeyStoreFailed;
  std::string encoded;
  if (base64Encode(bioContents(pem.get()), &encoded) != 0) return kKeyStoreFailed;
  // The callers' buffer holds 2500 bytes including the terminator they rely on.
  if (encoded.size() >= kCertificateCapacity) return kKeyStoreFailed;
  *certificate = std::move(encoded);
  return kKeyStoreOk;
}

int KeyStore::DigitalSignature_Calculate(const std::string& folder, const std::string& fileName,
                                         const std::string& hostId, const std::string& serial,
                                         std::string_view data, std::string* signature) {
  signature->clear();
  log_->writeLog("Inside DigitalSignature_Calculate");
  std::lock_guard<std::mutex> lock(keyStoreMutex());
  Opened opened;
  int rc = openLocked(hostId, serial, folder, fileName, &opened);
  if (rc != kKeyStoreOk) return rc;
  // SHA-256 with RSA (PKCS#1 v1.5) over the data itself: the form any
  // standard verifier of the server or the authentication service expects.
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, opened.key.get()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
    return kKeyStoreFailed;
  }
  std::string result(length, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&result[0]), &length) != 1) {
    return kKeyStoreFailed;
  }
  result.resize(length);
  *signature = std::move(result);
  return kKeyStoreOk;
}

namespace {

int rsaParam(EVP_PKEY* key, const char* name, std::string* out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return -1;
  BignumPtr bn(raw);
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  if (BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(&bytes[0])) !=
      static_cast<int>(bytes.size())) {
    return -1;
  }
  *out = std::move(bytes);
  return 0;
}

}  // namespace

int get_Mod_Exp(std::string_view certPem, std::string* modulus, std::string* exponent) {
  modulus->clear();
  exponent->clear();
  X509Ptr cert = readPemCertificate(certPem, kCertificateCapacity);
  if (!cert) return -1;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) return -1;
  std::string n, e;
  if (rsaParam(key, OSSL_PKEY_PARAM_RSA_N, &n) != 0 ||
      rsaParam(key, OSSL_PKEY_PARAM_RSA_E, &e) != 0) {
    return -1;
  }
  *modulus = std::move(n);
  *exponent = std::move(e);
  return 0;
}

}  // namespace tavrik
