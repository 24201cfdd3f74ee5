// The device key store: a PKCS#12 file in the program folder holding the
// device's RSA key, its certificate (self-signed until registration, then the
// one the management server issues, whose common name carries the device
// code) and, after a key rotation, one chain certificate.
//
// The file's password is never stored: it is derived when the file is opened
// from the machine's host identifier (so a key store copied to another
// machine does not open), and the entry's alias "<environment code>_<serial
// number>" ties it to one environment and one sensor.
//
// Opening (password derivation and PKCS#12 decryption) costs tens of
// milliseconds, so a file is opened once into a KeyStore and kept by a
// process-wide cache per file (KeyStoreCache), reopened only when the file
// changed. KeyStoreFiles makes, rewrites and replaces the files; its reads go
// through the cache. Every write holds one process-wide lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto_util.h"
#include "core/mutex.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "core/rd_types.h"
#include "keystore/key_store_names.h"
#include "platform/env.h"

namespace tavrik {

// Result codes, shared with the lifecycle thread (which keeps them as ints in
// ServiceState::keyStoreStatus).
enum class KeyStoreStatus : int {
  kOk = 0,
  kFailed = -1,           // no alias, empty input, write failed
  kMissing = -120,        // "Keystore does not exist"
  kParseError = -121,     // wrong password: other machine, or damaged
  kReadError = -122,      // could not be read in three attempts
  kAliasMismatch = -123,  // made for another serial number
  kNotPkcs12 = -124,      // the file is no PKCS#12 structure
  kEnvMismatch = -125,    // made for another environment
  kNotIssued = -126,      // the certificate is still the self-signed one
  kBadDeviceCode = -127,  // certificate carries no 36-character code
};
constexpr int code(KeyStoreStatus status) {
  return static_cast<int>(status);
}
// A short text for a result code (any int: unknown codes get one too).
const char* keyStoreStatusText(int code);

constexpr int kKeyStoreOk = code(KeyStoreStatus::kOk);
constexpr int kKeyStoreFailed = code(KeyStoreStatus::kFailed);
constexpr int kKeyStoreMissing = code(KeyStoreStatus::kMissing);
constexpr int kKeyStoreParseError = code(KeyStoreStatus::kParseError);
constexpr int kKeyStoreReadError = code(KeyStoreStatus::kReadError);
constexpr int kKeyStoreAliasMismatch = code(KeyStoreStatus::kAliasMismatch);
constexpr int kKeyStoreNotPkcs12 = code(KeyStoreStatus::kNotPkcs12);
constexpr int kKeyStoreEnvMismatch = code(KeyStoreStatus::kEnvMismatch);
constexpr int kKeyStoreNotIssued = code(KeyStoreStatus::kNotIssued);
constexpr int kKeyStoreBadDeviceCode = code(KeyStoreStatus::kBadDeviceCode);

// Capacity of the callers' certificate buffer (Base64 of the PEM text).
constexpr size_t kCertificateCapacity = 2500;
// Length of the device code in a server-issued certificate's common name,
// after 10 characters of prefix.
constexpr size_t kDeviceCodeSize = 36;

// The key-store password for a host identifier and serial number: 28 Base64
// characters, or empty when the derivation failed. `pbkdf2Result`, when
// given, gets the key-derivation call's result (1 on success) for the log.
std::string deriveKeyStorePassword(std::string_view hostId, std::string_view serial,
                                   int* pbkdf2Result = nullptr);

// Where a key store lives: folder (ending in '/') and file name. The device
// it is bound to is a DeviceIds (host identifier, serial number): two types,
// so a folder can no longer be passed where a serial number belongs.
struct KeyStoreId {
  std::string folder;
  std::string file;
  std::string path() const { return folder + file; }
};

// An opened key store: the parsed key and certificate, immutable, safe to use
// from any number of threads at once.
class KeyStore {
 public:
  // Reads and decrypts id.path() with the password of `device`. kOk with
  // *store set, else the failure (-120..-122, -124) and *store null. Logs each
  // step (never the password).
  static KeyStoreStatus Open(platform::Env* env, RdLog* log, const KeyStoreId& id,
                             const DeviceIds& device, std::shared_ptr<const KeyStore>* store);

  // Signs `data` with the device key: RSA PKCS#1 v1.5 with SHA-256 over the
  // data (the standard SHA256withRSA form). `signature` gets the raw bytes.
  KeyStoreStatus sign(std::string_view data, std::string* signature) const;
  // The certificate's common name without its first 10 characters: kOk, or
  // kBadDeviceCode (and an empty code) when that is not 36 characters long.
  KeyStoreStatus deviceCode(std::string* code) const;
  // The certificate as Base64 of its PEM text: kOk, or kFailed when it would
  // not fit the callers' 2500-byte buffer.
  KeyStoreStatus certificate(std::string* base64Pem) const;
  // The entry's alias, "<environment code>_<serial number>" (empty if none).
  const std::string& alias() const { return alias_; }
  const DeviceIds& device() const { return device_; }

 private:
  friend class KeyStoreCache;
  friend class KeyStoreFiles;
  KeyStore() = default;
  // Open's work; `der` gets the bytes read (the cache hashes them).
  static KeyStoreStatus openFile(platform::Env* env, RdLog* log, const KeyStoreId& id,
                                 const DeviceIds& device, std::shared_ptr<const KeyStore>* store,
                                 std::string* der);

  EvpPkeyPtr key_;
  X509Ptr cert_;
  DeviceIds device_;
  std::string alias_;
  std::string deviceCode_;  // as read; checked by deviceCode()
  std::string certificate_;
  bool certificateFits_ = false;
};

// The one opened key store of one file, for the whole process: the capture
// path, device queries, the operator status and the lifecycle all read
// through it. A read costs a stat of the file; the file is reopened only when
// its identity (device, inode, size, modification time) changed, when it may
// have been rewritten within one timestamp tick and its content hash differs,
// after this process wrote it (KeyStoreFiles marks every write), or for
// another device. A missing file drops the opened store.
class KeyStoreCache {
 public:
  // The cache of one file path; lives as long as the process.
  static KeyStoreCache& of(const std::string& path);

  // The opened store, or why there is none. `reopen` forces a fresh open (the
  // lifecycle's retries after a parse error). A failed read (-120, -122) is
  // never kept; a file that is no PKCS#12 or does not open (-124, -121) is
  // kept until the file changes, so a damaged store costs no derivation per
  // request. `fromMemory`, when given, tells whether the answer came without
  // reading the file.
  KeyStoreStatus get(platform::Env* env, RdLog* log, const KeyStoreId& id, const DeviceIds& device,
                     std::shared_ptr<const KeyStore>* store, bool reopen = false,
                     bool* fromMemory = nullptr) EXCLUDES(mu_);

  // Called after this process wrote or removed the file.
  void markWritten() { writes_.fetch_add(1); }

  // How often the file was opened (read and decrypted) so far.
  uint64_t opens() const { return opens_.load(); }

 private:
  KeyStoreCache() = default;
  bool unchanged(platform::Env* env, const std::string& path, const std::string& identity)
      REQUIRES(mu_);

  Mutex mu_;
  // What the last open saw and gave.
  bool valid_ GUARDED_BY(mu_) = false;
  uint64_t seenWrites_ GUARDED_BY(mu_) = 0;
  std::string identity_ GUARDED_BY(mu_);
  std::string contentHash_ GUARDED_BY(mu_);
  std::time_t verifiedAt_ GUARDED_BY(mu_) = 0;
  DeviceIds device_ GUARDED_BY(mu_);
  KeyStoreStatus status_ GUARDED_BY(mu_) = KeyStoreStatus::kMissing;
  std::shared_ptr<const KeyStore> store_ GUARDED_BY(mu_);

  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> opens_{0};
};

// Makes, checks and rewrites key-store files. Reads go through KeyStoreCache.
class KeyStoreFiles {
 public:
  // `environmentCode` is RdConfig::environmentCode ("S", "PP", "P" or "").
  KeyStoreFiles(platform::Env* env, RdLog* log, std::string environmentCode);

  // The opened store of `id` for `device`, from the shared cache.
  KeyStoreStatus open(const KeyStoreId& id, const DeviceIds& device,
                      std::shared_ptr<const KeyStore>* store);

  // Checks that the key store opens with this machine's password and was made
  // for this environment and serial number: 0, -1, -120..-125.
  int ValidateKeyStore(const KeyStoreId& id, const DeviceIds& device);

  // The lifecycle's check of folder + "tsxDevice.p12": retries a parse error
  // (-121) twice, a second apart and reopening the file, stores each result
  // in state->keyStoreStatus and returns the last one. A key store that
  // passes every other check but whose certificate carries no device code (a
  // registration that never finished) gives -126. Costs a stat when the file
  // did not change.
  int ValidateKeyStoreAtStart(const std::string& folder, const DeviceIds& device,
                              ServiceState* state);

  // Writes a new key store: a new 2048-bit RSA key and a self-signed
  // certificate whose common name is the serial number. 0 or -1.
  int GenerateKeyStore(const KeyStoreId& id, const DeviceIds& device);

  // Replaces the key store's certificate with `deviceCertPem` (which must be
  // issued for the stored key) and its chain with `chainCertPem`, keeping the
  // key. 0, -1 or a read/parse code.
  int UpdateP12(const KeyStoreId& id, const DeviceIds& device, const std::string& deviceCertPem,
                const std::string& chainCertPem);

  // Replaces folder + toFile with folder + fromFile (atomically) and removes
  // fromFile. 0, -120 when fromFile is missing, or -1.
  int ReplaceKeyStore(const std::string& folder, const std::string& fromFile,
                      const std::string& toFile);

  // Removes the file; the opened store is dropped with it.
  bool RemoveKeyStore(const KeyStoreId& id);

  // The device code (see KeyStore::deviceCode): 0, -127 or a read/parse code.
  int get_CN(const KeyStoreId& id, const DeviceIds& device, std::string* deviceCode);

  // The certificate as Base64 of its PEM text (fits the callers' 2500-byte
  // buffer, else -1), or a read/parse code.
  int get_certificate(const KeyStoreId& id, const DeviceIds& device, std::string* certificate);

  // Signs `data` with the device key (see KeyStore::sign).
  int DigitalSignature_Calculate(const KeyStoreId& id, const DeviceIds& device,
                                 std::string_view data, std::string* signature);

 private:
  int validate(const KeyStoreId& id, const DeviceIds& device, bool requireDeviceCode, bool reopen);
  // Removes a file; a failure other than a missing file is logged.
  bool removeLogged(const std::string& path);
  int writeKeyStore(const KeyStoreId& id, const DeviceIds& device, EVP_PKEY* key, X509* cert,
                    STACK_OF(X509) * chain);
  std::string alias(const std::string& serial) const;

  platform::Env* env_;
  RdLog* log_;
  std::string environmentCode_;
};

// Modulus and public exponent of the RSA key in a PEM certificate (at most
// 2500 characters), as unsigned big-endian bytes. 0, or -1 when the text is
// no certificate with an RSA key.
int get_Mod_Exp(std::string_view certPem, std::string* modulus, std::string* exponent);

}  // namespace tavrik
