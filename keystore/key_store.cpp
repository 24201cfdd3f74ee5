/*
 * Keeps the device's RSA key and certificate in a password-protected PKCS#12 file and serves
 * signing, device code and certificate lookups from it. The password is derived with PBKDF2 from
 * the host id and serial number, so the file opens only for the same pair. KeyStore::openFile
 * reads and parses the file into an immutable KeyStore shared by pointer; KeyStoreCache, one per
 * path, hands the same store out again while the write counter, the device ids and the file's
 * identity and content stay unchanged. KeyStoreFiles validates and queries through the cache, and
 * writes, replaces or removes files under one process-wide lock, marking the path's cache after
 * each change.
 */
#include "keystore/key_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "core/bounded_text.h"

namespace tavrik {
namespace {

// Fixed for the life of every installed key store: changing it makes all of
// them unreadable.
constexpr char kPasswordConstant[] = "Tv7#qR2m!Xe9pLs4K";
static_assert(sizeof(kPasswordConstant) - 1 == 17, "the password constant has 17 characters");
// The joined ids go into a zero-filled buffer of this size, cut to fit.
constexpr size_t kDerivationInputSize = 100;
// Only the first 28 bytes of that buffer serve as the PBKDF2 salt; shorter ids leave zero bytes in
// the rest.
constexpr int kSaltSize = 28;
constexpr int kPbkdf2Iterations = 10000;
// 20 raw bytes become a 28-character Base64 password.
constexpr int kPasswordBytes = 20;
constexpr size_t kCommonNameCapacity = 100;
constexpr size_t kDeviceCodeCapacity = 50;
// The device code is the common name after its first 10 characters, at most kDeviceCodeCapacity of
// them.
constexpr size_t kCommonNamePrefix = 10;
constexpr size_t kPemInputCapacity = 3000;
// 365 days × 86400 seconds.
constexpr long kSelfSignedValiditySeconds = 31536000;

// The key-store lock: one for the whole process, whatever thread calls.
Mutex& keyStoreMutex() {
  // A function-local static, so it is built once on first use, even with several threads calling.
  static Mutex mu;
  return mu;
}

// A text wiped from memory when it goes out of scope.
struct Secret {
  std::string value;
  // Overwrites the bytes before the string releases them, so a password does not stay in freed
  // memory.
  ~Secret() {
    if (!value.empty()) OPENSSL_cleanse(&value[0], value.size());
  }
};

// Text of the first CN entry of the subject, converted to UTF-8; empty when there is no CN or the
// conversion fails.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int index = name == nullptr ? -1 : X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  // The UTF-8 buffer from ASN1_STRING_to_UTF8 belongs to the caller and is freed once copied.
  OPENSSL_free(utf8);
  return boundedCString(text, kCommonNameCapacity);
}

std::string deviceCodeOf(X509* cert) {
  std::string cn = commonName(cert);
  // A common name of 10 characters or fewer gives an empty code, which KeyStore::deviceCode then
  // refuses.
  if (cn.size() <= kCommonNamePrefix) return {};
  return boundedCopy(std::string_view(cn).substr(kCommonNamePrefix), kDeviceCodeCapacity);
}

// A version 3 certificate with serial number 1, valid from now for one year, subject C, O and CN
// (the device serial), issuer equal to subject, signed with the key under SHA-256; null when any
// step fails, and the partly built certificate is freed by X509Ptr.
X509Ptr makeSelfSigned(EVP_PKEY* key, const std::string& serial, std::time_t now) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [name](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
  };
  // The issuer is copied only after all three subject entries are added, so it is the complete
  // name.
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

// Host "H1" and serial "S9" put "H1S9" and then zeros into the 28 salt bytes; PBKDF2-HMAC-SHA256
// with the fixed constant as password and 10000 iterations gives 20 bytes, returned in Base64.
// Empty when PBKDF2 or the encoding fails; *pbkdf2Result receives PBKDF2's return, 1 on success.
std::string deriveKeyStorePassword(std::string_view hostId, std::string_view serial,
                                   int* pbkdf2Result) {
  unsigned char input[kDerivationInputSize] = {0};
  std::string joined = boundedCopy(std::string(hostId) + std::string(serial), sizeof(input));
  std::memcpy(input, joined.data(), joined.size());
  unsigned char out[kPasswordBytes];
  int rc = PKCS5_PBKDF2_HMAC(kPasswordConstant, sizeof(kPasswordConstant) - 1, input, kSaltSize,
                             kPbkdf2Iterations, EVP_sha256(), sizeof(out), out);
  if (pbkdf2Result != nullptr) *pbkdf2Result = rc;
  Secret raw;
  if (rc == 1) raw.value.assign(reinterpret_cast<char*>(out), sizeof(out));
  // Both buffers are wiped whether or not PBKDF2 succeeded.
  OPENSSL_cleanse(input, sizeof(input));
  OPENSSL_cleanse(out, sizeof(out));
  std::string password;
  if (raw.value.empty() || base64Encode(raw.value, &password) != 0) return {};
  return password;
}

const char* keyStoreStatusText(int code) {
  // A number that is no KeyStoreStatus matches no case and gets the generic text below.
  switch (static_cast<KeyStoreStatus>(code)) {
    case KeyStoreStatus::kOk:
      return "OK";
    case KeyStoreStatus::kFailed:
      return "key store operation failed";
    case KeyStoreStatus::kMissing:
      return "Keystore does not exist";
    case KeyStoreStatus::kParseError:
      return "key store does not open on this machine or is damaged";
    case KeyStoreStatus::kReadError:
      return "key store could not be read";
    case KeyStoreStatus::kAliasMismatch:
      return "key store made for another serial number";
    case KeyStoreStatus::kNotPkcs12:
      return "key store is no PKCS#12 structure";
    case KeyStoreStatus::kEnvMismatch:
      return "key store made for another environment";
    case KeyStoreStatus::kNotIssued:
      return "key store holds no server-issued certificate";
    case KeyStoreStatus::kBadDeviceCode:
      return "certificate carries no device code";
  }
  return "unknown key store result";
}

namespace {

std::string derivePasswordLogged(RdLog* log, const DeviceIds& device) {
  log->writeLog("Generating Password!!");
  int rc = 0;
  std::string password = deriveKeyStorePassword(device.hostId, device.serialNumber, &rc);
  // Only PBKDF2's result code is logged, never the password.
  log->writeLog("genpassResult: " + std::to_string(rc));
  if (password.empty()) log->writeLog("final Password NULL");
  return password;
}

// Reads and decodes the file: kOk with *p12 null when the bytes are no
// PKCS#12 structure, kMissing or kReadError. *der gets the bytes read.
KeyStoreStatus readKeystore(platform::Env* env, RdLog* log, const std::string& path, Pkcs12Ptr* p12,
                            std::string* der) {
  log->writeLog("Inside readKeystore");
  p12->reset();
  if (!env->fileExists(path)) {
    log->writeLog("Keystore does not exist");
    return KeyStoreStatus::kMissing;
  }
  // Up to three reads with no pause between them; only a failed read retries, while bytes that
  // were read return kOk even when they are no PKCS#12.
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::Status read = env->readFile(path, der);
    if (read.ok()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      // A file larger than LONG_MAX is never decoded and leaves *p12 null, which the caller
      // reports as kNotPkcs12.
      if (der->size() <= LONG_MAX) {
        p12->reset(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
      }
      return KeyStoreStatus::kOk;
    }
    log->writeLog("Read Keystore attempt: " + std::to_string(attempt));
    log->writeLog(read.ToString());
  }
  log->writeLog("Read Keystore failed after 3 attempts");
  return KeyStoreStatus::kReadError;
}

KeyStoreStatus parse(RdLog* log, PKCS12* p12, const std::string& password, EvpPkeyPtr* keyOut,
                     X509Ptr* certOut) {
  log->writeLog("Inside PKCS12_parse_");
  // Emptied first, so the error logged below comes from this parse.
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr) != 1 || key == nullptr ||
      cert == nullptr) {
    // PKCS12_parse may hand back one of the two without the other; both are freed, and a null is
    // passed over.
    EVP_PKEY_free(key);
    X509_free(cert);
    unsigned long error = ERR_get_error();
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    ERR_clear_error();
    log->writeLog("KEYSTORE_PARSE_ERROR with Error: " + std::to_string(error));
    log->writeLog(std::string("KEYSTORE_PARSE_ERROR with ErrString: ") + text);
    return KeyStoreStatus::kParseError;
  }
  // Ownership of key and cert moves to the callers' smart pointers only on success.
  keyOut->reset(key);
  certOut->reset(cert);
  log->writeLog("End PKCS12_parse_");
  return KeyStoreStatus::kOk;
}

// The seconds part of Env::fileIdentity's modification time ("...:sec.nsec"),
// or -1 when the text has no such part.
long long modifiedSecond(const std::string& identity) {
  // For "...:12345.678" the digits after the last colon give 12345, as strtoll stops at the dot;
  // no digits there gives -1.
  size_t colon = identity.rfind(':');
  if (colon == std::string::npos) return -1;
  char* end = nullptr;
  long long seconds = std::strtoll(identity.c_str() + colon + 1, &end, 10);
  return end == identity.c_str() + colon + 1 ? -1 : seconds;
}

}  // namespace

KeyStoreStatus KeyStore::Open(platform::Env* env, RdLog* log, const KeyStoreId& id,
                              const DeviceIds& device, std::shared_ptr<const KeyStore>* store) {
  std::string der;
  KeyStoreStatus status = openFile(env, log, id, device, store, &der);
  // The raw file bytes are wiped on every outcome, failures included.
  if (!der.empty()) OPENSSL_cleanse(&der[0], der.size());
  return status;
}

KeyStoreStatus KeyStore::openFile(platform::Env* env, RdLog* log, const KeyStoreId& id,
                                  const DeviceIds& device, std::shared_ptr<const KeyStore>* store,
                                  std::string* der) {
  // Reset first, so every failure leaves the caller with null.
  store->reset();
  Pkcs12Ptr p12;
  KeyStoreStatus status = readKeystore(env, log, id.path(), &p12, der);
  if (status != KeyStoreStatus::kOk) return status;
  // The file was read but is no PKCS#12 structure.
  if (!p12) return KeyStoreStatus::kNotPkcs12;
  // Derived only when there is something to decrypt: a missing or damaged
  // file costs no derivation.
  Secret password{derivePasswordLogged(log, device)};
  EvpPkeyPtr key;
  X509Ptr cert;
  status = parse(log, p12.get(), password.value, &key, &cert);
  log->writeLog("Inside PKCS12_free_");
  // Freed once parsed: the key and certificate are objects of their own.
  p12.reset();
  log->writeLog("End PKCS12_free_");
  if (status != KeyStoreStatus::kOk) return status;
  std::shared_ptr<KeyStore> opened(new KeyStore());
  int length = 0;
  // The alias is the friendly name that writeKeyStore stores as environmentCode_ + "_" + serial.
  const unsigned char* name = X509_alias_get0(cert.get(), &length);
  if (name != nullptr && length > 0) {
    opened->alias_.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(length));
  }
  opened->deviceCode_ = deviceCodeOf(cert.get());
  BioPtr pem(BIO_new(BIO_s_mem()));
  std::string encoded;
  // The callers' buffer holds 2500 bytes including the terminator they rely on.
  opened->certificateFits_ = pem && PEM_write_bio_X509(pem.get(), cert.get()) == 1 &&
                             base64Encode(bioContents(pem.get()), &encoded) == 0 &&
                             encoded.size() < kCertificateCapacity;
  // A certificate that does not fit leaves certificate_ empty, and certificate() answers kFailed.
  if (opened->certificateFits_) opened->certificate_ = std::move(encoded);
  opened->key_ = std::move(key);
  opened->cert_ = std::move(cert);
  opened->device_ = device;
  *store = std::move(opened);
  return KeyStoreStatus::kOk;
}

KeyStoreStatus KeyStore::sign(std::string_view data, std::string* signature) const {
  signature->clear();
  // SHA-256 with RSA (PKCS#1 v1.5) over the data itself: the form any
  // standard verifier of the server or the authentication service expects.
  // A context of its own per call: the key itself is only read.
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The first DigestSignFinal with a null buffer only reports the largest signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
    return KeyStoreStatus::kFailed;
  }
  std::string result(length, '\0');
  // The second call writes the signature and sets length to the bytes written, which the resize
  // keeps.
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&result[0]), &length) != 1) {
    return KeyStoreStatus::kFailed;
  }
  result.resize(length);
  *signature = std::move(result);
  return KeyStoreStatus::kOk;
}

KeyStoreStatus KeyStore::deviceCode(std::string* code) const {
  code->clear();
  // Only a code of exactly kDeviceCodeSize characters is given out.
  if (deviceCode_.size() != kDeviceCodeSize) return KeyStoreStatus::kBadDeviceCode;
  *code = deviceCode_;
  return KeyStoreStatus::kOk;
}

KeyStoreStatus KeyStore::certificate(std::string* base64Pem) const {
  base64Pem->clear();
  if (!certificateFits_) return KeyStoreStatus::kFailed;
  *base64Pem = certificate_;
  return KeyStoreStatus::kOk;
}

// One cache per path string, made on first request and never erased, so a returned reference stays
// valid; two spellings of one file get two caches.
KeyStoreCache& KeyStoreCache::of(const std::string& path) {
  static Mutex mu;
  // Never destroyed: the lifecycle thread may still read through a cache
  // while the process ends.
  static auto* caches = new std::map<std::string, std::unique_ptr<KeyStoreCache>>();
  MutexLock lock(&mu);
  std::unique_ptr<KeyStoreCache>& cache = (*caches)[path];
  if (!cache) cache.reset(new KeyStoreCache());
  return *cache;
}

// Whether the file is still what the cache opened.
bool KeyStoreCache::unchanged(platform::Env* env, const std::string& path,
                              const std::string& identity) {
  // A cached kMissing holds only while the file is still absent, which fileIdentity reports as an
  // empty text.
  if (status_ == KeyStoreStatus::kMissing) return identity.empty();
  if (identity.empty() || identity != identity_) return false;
  // A write within the same timestamp tick as the one we read can leave
  // device, inode, size and time alike: while the modification time is not
  // clearly older than our last look at the content, compare the content.
  std::time_t now = env->now();
  long long modified = modifiedSecond(identity);
  // Modified at second 100 and checked at 102 trusts the cache, as 101 < 102; checked at 101 it
  // reads the content and compares the hash.
  if (modified >= 0 && modified + 1 < static_cast<long long>(verifiedAt_)) return true;
  std::string bytes;
  if (!env->readFile(path, &bytes).ok()) return false;
  // Compared with the hash taken when the file was opened.
  bool same = sha256(bytes) == contentHash_;
  if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
  // Moved forward only on a match, so later calls can skip the read once the time is clearly
  // older.
  if (same) verifiedAt_ = now;
  return same;
}

KeyStoreStatus KeyStoreCache::get(platform::Env* env, RdLog* log, const KeyStoreId& id,
                                  const DeviceIds& device, std::shared_ptr<const KeyStore>* store,
                                  bool reopen, bool* fromMemory) {
  if (fromMemory != nullptr) *fromMemory = false;
  const std::string path = id.path();
  // The whole lookup, opening the file included, runs under this cache's lock, so one path is
  // opened by one thread at a time.
  MutexLock lock(&mu_);
  // Read before the stat: a write that lands in between is seen next time.
  uint64_t writes = writes_.load();
  std::string identity = env->fileIdentity(path);
  // Reused only without a reopen request, with a valid entry, with no write counted since, for the
  // same host and serial, and with the file unchanged.
  if (!reopen && valid_ && writes == seenWrites_ && device.hostId == device_.hostId &&
      device.serialNumber == device_.serialNumber && unchanged(env, path, identity)) {
    *store = store_;
    if (fromMemory != nullptr) *fromMemory = true;
    return status_;
  }
  // Invalidated before the open, so a failure never leaves a stale store behind.
  valid_ = false;
  store_.reset();
  std::time_t now = env->now();
  std::string der;
  KeyStoreStatus status = KeyStore::openFile(env, log, id, device, &store_, &der);
  // Counts every real open; a store reused from memory adds nothing.
  opens_.fetch_add(1);
  if (status != KeyStoreStatus::kOk) {
    log->writeLog(std::string("Key store not opened: ") + keyStoreStatusText(code(status)));
  }
  // Only kMissing, kOk, kParseError and kNotPkcs12 are cached; kReadError and any other status
  // leave valid_ false, so the next call opens the file again.
  if (status == KeyStoreStatus::kMissing) {
    // Kept only while the file stays away (a stat that failed for another
    // reason reads it again next time).
    valid_ = identity.empty();
    seenWrites_ = writes;
    identity_.clear();
    contentHash_.clear();
    device_ = device;
    status_ = status;
  } else if (status == KeyStoreStatus::kOk || status == KeyStoreStatus::kParseError ||
             status == KeyStoreStatus::kNotPkcs12) {
    // Without an identity no later call could confirm the file, so nothing is cached.
    valid_ = !identity.empty();
    seenWrites_ = writes;
    identity_ = identity;
    // The hash of the bytes read is what unchanged compares against later.
    contentHash_ = sha256(der);
    verifiedAt_ = now;
    device_ = device;
    status_ = status;
  }
  if (!der.empty()) OPENSSL_cleanse(&der[0], der.size());
  *store = store_;
  return status;
}

KeyStoreFiles::KeyStoreFiles(platform::Env* env, RdLog* log, std::string environmentCode)
    : env_(env), log_(log), environmentCode_(std::move(environmentCode)) {}

// Environment "P" and serial "X1" give "P_X1".
std::string KeyStoreFiles::alias(const std::string& serial) const {
  return environmentCode_ + "_" + serial;
}

KeyStoreStatus KeyStoreFiles::open(const KeyStoreId& id, const DeviceIds& device,
                                   std::shared_ptr<const KeyStore>* store) {
  return KeyStoreCache::of(id.path()).get(env_, log_, id, device, store);
}

// Checks in order: the store opens, it has an alias, the part before the first '_' equals
// environmentCode_, the rest equals the serial, and, when asked, a device code of the right size
// exists. "P_X1" with environment "P" and serial "X1" passes, while "S_X1" gives
// kKeyStoreEnvMismatch.
int KeyStoreFiles::validate(const KeyStoreId& id, const DeviceIds& device, bool requireDeviceCode,
                            bool reopen) {
  log_->writeLog("Inside ValidateKeyStore");
  std::shared_ptr<const KeyStore> store;
  KeyStoreStatus status = KeyStoreCache::of(id.path()).get(env_, log_, id, device, &store, reopen);
  if (status != KeyStoreStatus::kOk) return code(status);
  const std::string& name = store->alias();
  if (name.empty()) return kKeyStoreFailed;
  size_t split = name.find('_');
  std::string environment = name.substr(0, split);
  // An alias without '_' is all environment, with an empty serial; a serial containing '_' stays
  // whole, as the split is at the first one.
  std::string aliasSerial = split == std::string::npos ? "" : name.substr(split + 1);
  if (environment != environmentCode_) {
    log_->writeLog("KEYSTORE_ENVIRONMENT_MISMATCH");
    return kKeyStoreEnvMismatch;
  }
  if (aliasSerial != device.serialNumber) {
    log_->writeLog("KEYSTORE_ALIAS_MISMATCH");
    return kKeyStoreAliasMismatch;
  }
  // A self-signed certificate (a registration stopped before the server's
  // certificate came) opens well but can never report or sign a capture.
  std::string dc;
  if (requireDeviceCode && store->deviceCode(&dc) != KeyStoreStatus::kOk) {
    log_->writeLog("KEYSTORE_NOT_ISSUED");
    return kKeyStoreNotIssued;
  }
  return kKeyStoreOk;
}

int KeyStoreFiles::ValidateKeyStore(const KeyStoreId& id, const DeviceIds& device) {
  // No device code is required, and the cached store may be used.
  return validate(id, device, false, false);
}

int KeyStoreFiles::ValidateKeyStoreAtStart(const std::string& folder, const DeviceIds& device,
                                           ServiceState* state) {
  int result = kKeyStoreOk;
  // At most three passes, each followed by a one-second pause, the last one too; only a parse
  // error leads to another pass, and state receives each pass's result.
  for (int pass = 0; pass < 3; ++pass) {
    log_->writeLog("ValidateKeyStore instanceFlag initialized");
    // A parse error may be a file caught mid-replacement: retries read it anew.
    result = validate(KeyStoreId{folder, kKeyStoreFile}, device, true, pass > 0);
    state->keyStoreStatus = result;
    log_->writeLog("ValidateKeyStore instanceFlag deleted");
    env_->sleepMs(1000);
    if (result != kKeyStoreParseError) break;
  }
  return result;
}

// Builds the PKCS#12 (library default algorithms) and replaces the file
// atomically, readable by the service's user only, so a crash or a full disk
// never leaves a half-written key store behind. The caller holds the lock.
int KeyStoreFiles::writeKeyStore(const KeyStoreId& id, const DeviceIds& device, EVP_PKEY* key,
                                 X509* cert, STACK_OF(X509) * chain) {
  // A failed derivation fails before anything is written.
  Secret password{derivePasswordLogged(log_, device)};
  if (password.value.empty()) return kKeyStoreFailed;
  std::string name = alias(device.serialNumber);
  Pkcs12Ptr p12(
      PKCS12_create(password.value.c_str(), name.c_str(), key, cert, chain, 0, 0, 0, 0, 0));
  if (!p12) return kKeyStoreFailed;
  // The first call only measures; the second writes and moves out forward, and must produce the
  // same length.
  int length = i2d_PKCS12(p12.get(), nullptr);
  if (length <= 0) return kKeyStoreFailed;
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(&der[0]);
  if (i2d_PKCS12(p12.get(), &out) != length) return kKeyStoreFailed;
  platform::Status written = env_->writeFileAtomic(id.path(), der, /*ownerOnly=*/true);
  // The cache is marked whether or not the write succeeded.
  KeyStoreCache::of(id.path()).markWritten();
  if (!written.ok()) {
    log_->writeLog("Key store not written: " + written.ToString());
    return kKeyStoreFailed;
  }
  return kKeyStoreOk;
}

int KeyStoreFiles::GenerateKeyStore(const KeyStoreId& id, const DeviceIds& device) {
  // Empty ids or file name are refused before the slow key generation.
  if (device.hostId.empty() || device.serialNumber.empty() || id.file.empty()) {
    return kKeyStoreFailed;
  }
  // A 2048-bit RSA key.
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return kKeyStoreFailed;
  X509Ptr cert = makeSelfSigned(key.get(), device.serialNumber, env_->now());
  if (!cert) {
    std::fputs("Unable to create X509 structure.\n", stderr);
    return kKeyStoreFailed;
  }
  // Key generation stays outside the lock: it is slow and touches no file.
  MutexLock lock(&keyStoreMutex());
  return writeKeyStore(id, device, key.get(), cert.get(), nullptr);
}

int KeyStoreFiles::UpdateP12(const KeyStoreId& id, const DeviceIds& device,
                             const std::string& deviceCertPem, const std::string& chainCertPem) {
  // The lock covers the read and the write, so the key written back is the one on disk.
  MutexLock lock(&keyStoreMutex());
  // Read fresh, not from the cache: the key is written back under the lock.
  std::shared_ptr<const KeyStore> opened;
  // reopen true reads the file instead of using the cache.
  KeyStoreStatus status = KeyStoreCache::of(id.path()).get(env_, log_, id, device, &opened, true);
  if (status != KeyStoreStatus::kOk) return code(status);
  X509Ptr deviceCert = readPemCertificate(deviceCertPem, kPemInputCapacity);
  X509Ptr chainCert = readPemCertificate(chainCertPem, kPemInputCapacity);
  // Each PEM text is read with a limit of kPemInputCapacity; either one unreadable fails the
  // update.
  if (!deviceCert || !chainCert) return kKeyStoreFailed;
  X509StackPtr chain(sk_X509_new_null());
  // chainCert is released only after the push succeeds; on a failure it still owns the certificate
  // and frees it.
  if (!chain || sk_X509_push(chain.get(), chainCert.get()) <= 0) return kKeyStoreFailed;
  chainCert.release();  // now owned by the stack
  // PKCS12_create refuses a certificate that was not issued for this key.
  return writeKeyStore(id, device, opened->key_.get(), deviceCert.get(), chain.get());
}

int KeyStoreFiles::ReplaceKeyStore(const std::string& folder, const std::string& fromFile,
                                   const std::string& toFile) {
  MutexLock lock(&keyStoreMutex());
  std::string der;
  // Without a source file the target is left untouched.
  if (!env_->fileExists(folder + fromFile)) return kKeyStoreMissing;
  platform::Status moved = env_->readFile(folder + fromFile, &der);
  // A copy, not a rename: the source is read and the target written atomically; the source is
  // removed only after both succeed.
  if (moved.ok()) moved = env_->writeFileAtomic(folder + toFile, der, /*ownerOnly=*/true);
  if (!der.empty()) OPENSSL_cleanse(&der[0], der.size());
  // The target's cache is marked whether or not the copy succeeded.
  KeyStoreCache::of(folder + toFile).markWritten();
  if (!moved.ok()) {
    log_->writeLog("Key store not replaced: " + moved.ToString());
    return kKeyStoreFailed;
  }
  // A failed removal of the source is only logged; the result stays kKeyStoreOk.
  removeLogged(folder + fromFile);
  KeyStoreCache::of(folder + fromFile).markWritten();
  return kKeyStoreOk;
}

bool KeyStoreFiles::removeLogged(const std::string& path) {
  platform::Status removed = env_->removeFile(path);
  // A file that was already gone is not logged, but the result is still false.
  if (!removed.ok() && !removed.IsNotFound()) {
    log_->writeLog("Key store not removed: " + removed.ToString());
  }
  return removed.ok();
}

bool KeyStoreFiles::RemoveKeyStore(const KeyStoreId& id) {
  MutexLock lock(&keyStoreMutex());
  bool removed = removeLogged(id.path());
  KeyStoreCache::of(id.path()).markWritten();
  return removed;
}

// Read through the cache; *deviceCode stays empty on every failure.
int KeyStoreFiles::get_CN(const KeyStoreId& id, const DeviceIds& device, std::string* deviceCode) {
  deviceCode->clear();
  std::shared_ptr<const KeyStore> store;
  KeyStoreStatus status = open(id, device, &store);
  if (status != KeyStoreStatus::kOk) return code(status);
  if (store->deviceCode(deviceCode) != KeyStoreStatus::kOk) {
    log_->writeLog("get Devie Code NOT OK FINAL");
    return kKeyStoreBadDeviceCode;
  }
  return kKeyStoreOk;
}

int KeyStoreFiles::get_certificate(const KeyStoreId& id, const DeviceIds& device,
                                   std::string* certificate) {
  certificate->clear();
  std::shared_ptr<const KeyStore> store;
  KeyStoreStatus status = open(id, device, &store);
  if (status != KeyStoreStatus::kOk) return code(status);
  return code(store->certificate(certificate));
}

int KeyStoreFiles::DigitalSignature_Calculate(const KeyStoreId& id, const DeviceIds& device,
                                              std::string_view data, std::string* signature) {
  signature->clear();
  std::shared_ptr<const KeyStore> store;
  KeyStoreStatus status = open(id, device, &store);
  if (status != KeyStoreStatus::kOk) return code(status);
  return code(store->sign(data, signature));
}

namespace {

int rsaParam(EVP_PKEY* key, const char* name, std::string* out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return -1;
  BignumPtr bn(raw);
  // Big-endian unsigned bytes without leading zeros: exponent 65537 gives the three bytes 01 00
  // 01.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  if (BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(&bytes[0])) !=
      static_cast<int>(bytes.size())) {
    return -1;
  }
  *out = std::move(bytes);
  return 0;
}

}  // namespace

// Modulus and exponent of the certificate's RSA public key as big-endian bytes; any failure, a key
// that is not RSA included, gives -1 with both outputs empty.
int get_Mod_Exp(std::string_view certPem, std::string* modulus, std::string* exponent) {
  modulus->clear();
  exponent->clear();
  X509Ptr cert = readPemCertificate(certPem, kCertificateCapacity);
  if (!cert) return -1;
  // A get0 pointer, owned by the certificate and freed with it.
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
