// The device key store: a PKCS#12 file in the program folder holding the
// device's RSA key, its certificate (self-signed until registration, then the
// one the management server issues, whose common name carries the device
// code) and, after a key rotation, one chain certificate.
//
// The file's password is never stored: it is derived for every operation from
// the machine's host identifier (so a key store copied to another machine
// does not open), and the entry's alias "<environment code>_<serial number>"
// ties it to one environment and one sensor.
//
// Every operation that touches the file holds one process-wide lock, so the
// lifecycle thread, request handlers and server exchanges never interleave.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto_util.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"

namespace tavrik {

// Result codes, shared with the lifecycle thread.
constexpr int kKeyStoreOk = 0;
constexpr int kKeyStoreFailed = -1;           // no alias, empty input, write failed
constexpr int kKeyStoreMissing = -120;        // "Keystore does not exist"
constexpr int kKeyStoreParseError = -121;     // wrong password: other machine, or damaged
constexpr int kKeyStoreReadError = -122;      // could not be read in three attempts
constexpr int kKeyStoreAliasMismatch = -123;  // made for another serial number
constexpr int kKeyStoreNotPkcs12 = -124;      // the file is no PKCS#12 structure
constexpr int kKeyStoreEnvMismatch = -125;    // made for another environment
constexpr int kKeyStoreNotIssued = -126;      // the certificate is still the self-signed one
constexpr int kKeyStoreBadDeviceCode = -127;  // certificate carries no 36-character code

// File names in the program folder.
constexpr char kKeyStoreFile[] = "tsxDevice.p12";
constexpr char kTempKeyStoreFile[] = "tsxDevice_temp.p12";
// The new key of a registration until its certificate is issued and confirmed;
// only then does it replace the key store.
constexpr char kNewKeyStoreFile[] = "tsxDevice_new.p12";
constexpr char kUidaiPublicCertFile[] = "uidai_public.crt";

// Capacity of the callers' certificate buffer (Base64 of the PEM text).
constexpr size_t kCertificateCapacity = 2500;
// Length of the device code in a server-issued certificate's common name,
// after 10 characters of prefix.
constexpr size_t kDeviceCodeSize = 36;

// The key-store password for a host identifier and serial number: 28 Base64
// characters. Exposed for tests and tools.
std::string deriveKeyStorePassword(std::string_view hostId, std::string_view serial);

class KeyStore {
 public:
  // `environmentCode` is RdConfig::environmentCode ("S", "PP", "P" or "").
  KeyStore(platform::Env* env, RdLog* log, std::string environmentCode);

  // Reads and decodes folder + fileName. Returns 0 (with *p12 null when the
  // bytes are no PKCS#12 structure), -120 or -122. Takes no lock.
  int readKeystore(Pkcs12Ptr* p12, const std::string& folder, const std::string& fileName);

  // Checks that the key store opens with this machine's password and was made
  // for this environment and serial number: 0, -1, -120..-125.
  int ValidateKeyStore(const std::string& hostId, const std::string& serial,
                       const std::string& folder, const std::string& fileName);

  // The lifecycle's check of "tsxDevice.p12": retries a parse error (-121)
  // twice, a second apart, stores each result in state->keyStoreStatus and
  // returns the last one. A key store that passes every other check but whose
  // certificate carries no device code (a registration that never finished)
  // gives -126.
  int ValidateKeyStoreAtStart(const std::string& hostId, const std::string& serial,
                              const std::string& folder, ServiceState* state);

  // Writes a new key store: a new 2048-bit RSA key and a self-signed
  // certificate whose common name is the serial number. 0 or -1.
  int GenerateKeyStore(const std::string& hostId, const std::string& serial,
                       const std::string& folder, const std::string& fileName);

  // Replaces the key store's certificate with `deviceCertPem` (which must be
  // issued for the stored key) and its chain with `chainCertPem`, keeping the
  // key. 0, -1 or a read/parse code.
  int UpdateP12(const std::string& hostId, const std::string& serial, const std::string& folder,
                const std::string& fileName, const std::string& deviceCertPem,
                const std::string& chainCertPem);

  // Replaces folder + toFile with folder + fromFile (atomically) and removes
  // fromFile. 0, -120 when fromFile is missing, or -1.
  int ReplaceKeyStore(const std::string& folder, const std::string& fromFile,
                      const std::string& toFile);

  // The device code: the certificate's common name without its first 10
  // characters (at most 49). 0, -127 when it is not 36 characters long, or a
  // read/parse code.
  int get_CN(const std::string& folder, const std::string& fileName, const std::string& hostId,
             const std::string& serial, std::string* deviceCode);

  // The certificate as Base64 of its PEM text (fits the callers' 2500-byte
  // buffer, else -1).
  int get_certificate(const std::string& folder, const std::string& fileName,
                      const std::string& hostId, const std::string& serial,
                      std::string* certificate);

  // Signs `data` with the device key: RSA PKCS#1 v1.5 with SHA-256 over the
  // data (the standard SHA256withRSA form). `signature` gets the raw bytes.
  int DigitalSignature_Calculate(const std::string& folder, const std::string& fileName,
                                 const std::string& hostId, const std::string& serial,
                                 std::string_view data, std::string* signature);

 private:
  struct Opened;
  int openLocked(const std::string& hostId, const std::string& serial, const std::string& folder,
                 const std::string& fileName, Opened* opened);
  int openWith(const std::string& password, const std::string& folder, const std::string& fileName,
               Opened* opened);
  int parse(PKCS12* p12, const std::string& password, Opened* opened);
  int validateLocked(const std::string& hostId, const std::string& serial,
                     const std::string& folder, const std::string& fileName,
                     bool requireDeviceCode);
  int writeKeyStore(const std::string& hostId, const std::string& serial, const std::string& path,
                    EVP_PKEY* key, X509* cert, STACK_OF(X509) * chain);
  std::string derivePassword(const std::string& hostId, const std::string& serial);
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
