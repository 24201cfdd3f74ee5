/*
 * Tests KeyStoreFiles, which generates a PKCS#12 key store per device, protects it with a password
 * derived from host id and serial, and validates it, reads its certificate and common name, signs
 * with its key, installs server-issued certificates, replaces it and removes it. Results are
 * KeyStoreStatus numbers, and the tests also check the log lines that explain them. Generating a
 * key is slow, so SetUpTestSuite makes three stores once and install copies their bytes into each
 * test's program folder. Special environments freeze file identity, fail reads or writes, or count
 * concurrent readers. KeyStoreCacheTest checks that an opened store is reused while its file is
 * unchanged and reopened once it changes.
 */
#include "keystore/key_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/deployment.h"
#include "tests/support/dev_ca.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

const std::string kSerial = "TSX2024000123";
// Issued certificates carry this code after the "TAVRIKDEV_" prefix in their common name, and
// get_CN returns the part after the prefix.
const std::string kDeviceCode = "3f2b8c1e-6a4d-4e7b-9c21-5d8e0f7a6b34";

using testing::issueDeviceCert;

// Returns an empty pointer when the text is no certificate; tests check it with ASSERT_TRUE.
X509Ptr certFromPem(const std::string& pem) {
  return readPemCertificate(pem, 100000);
}

// A test environment that can make every key store look the same to a stat
// (device, inode, size and time alike), as a rewrite within one timestamp
// tick can.
class FrozenIdentityEnv : public testing::TestEnv {
 public:
  std::string fileIdentity(const std::string& path) override {
    // Key store paths get the frozen identity only while one is set; every other file, and every
    // file when frozen is empty, keeps its real identity.
    if (frozen.empty() || path.find(".p12") == std::string::npos) {
      return TestEnv::fileIdentity(path);
    }
    // A missing file still reports an empty identity, so deletions stay visible while identity is
    // frozen.
    return fileExists(path) ? frozen : "";
  }
  // Empty means no freezing: every key store reports its real identity.
  std::string frozen;
};

// Generating a 2048-bit key is the slow step: one key store per environment
// for the whole suite, copied into each test's program folder.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "PP-rotated": the same device with another key, as after a rotation.
    for (const char* environment : {"PP", "S", "PP-rotated"}) {
      testing::TestEnv env;
      RdLog log(&env);
      // Only the first two characters name the environment, so "PP-rotated" is a second PP store
      // with another key.
      KeyStoreFiles store(&env, &log, std::string(environment).substr(0, 2));
      ASSERT_EQ(store.GenerateKeyStore(KeyStoreId{env.programFolder(), kKeyStoreFile},
                                       DeviceIds{env.machine, kSerial}),
                0);
      ASSERT_TRUE(
          env.readFile(env.programFolder() + kKeyStoreFile, &generated()[environment]).ok());
    }
  }
  static std::map<std::string, std::string>& generated() {
    // A function-local static, so all tests of the suite see the same map after SetUpTestSuite
    // fills it.
    static std::map<std::string, std::string> files;
    return files;
  }

  void install(const std::string& environment = "PP", const std::string& name = kKeyStoreFile) {
    // Writes the chosen store's bytes into this test's own folder, replacing any file already
    // there under that name.
    env.putProgramFile(name, generated()[environment]);
  }
  std::string fileBytes() {
    std::string bytes;
    env.readFile(folder() + kKeyStoreFile, &bytes);
    return bytes;
  }
  std::string folder() { return env.programFolder(); }
  std::string certificatePem() {
    std::string b64;
    EXPECT_EQ(store.get_certificate(KeyStoreId{folder(), kKeyStoreFile},
                                    DeviceIds{env.machine, kSerial}, &b64),
              0);
    std::string pem;
    EXPECT_EQ(base64Decode(b64, &pem), 0);
    return pem;
  }

  // frozen stays empty unless a test sets it, so by default env behaves like a plain TestEnv.
  FrozenIdentityEnv env;
  RdLog log{&env};
  // This store checks files as made for environment PP.
  KeyStoreFiles store{&env, &log, "PP"};
};

// The lifecycle and the exchanges decide on these numbers and the log shows
// them; the texts are what a failed open logs.
TEST(KeyStoreStatusTest, StatusesKeepTheirNumbersAndTexts) {
  using S = KeyStoreStatus;
  const struct {
    S status;
    int number;
    const char* text;
  } known[] = {
      {S::kOk, 0, "OK"},
      {S::kFailed, -1, "key store operation failed"},
      {S::kMissing, -120, "Keystore does not exist"},
      {S::kParseError, -121, "key store does not open on this machine or is damaged"},
      {S::kReadError, -122, "key store could not be read"},
      {S::kAliasMismatch, -123, "key store made for another serial number"},
      {S::kNotPkcs12, -124, "key store is no PKCS#12 structure"},
      {S::kEnvMismatch, -125, "key store made for another environment"},
      {S::kNotIssued, -126, "key store holds no server-issued certificate"},
      {S::kBadDeviceCode, -127, "certificate carries no device code"},
  };
  for (const auto& k : known) {
    // code gives a status its number, and keyStoreStatusText maps a number back to its text.
    EXPECT_EQ(code(k.status), k.number);
    EXPECT_STREQ(keyStoreStatusText(k.number), k.text) << k.number;
  }
  // A number outside the table gets the generic text instead of failing.
  EXPECT_STREQ(keyStoreStatusText(-128), "unknown key store result");
}

TEST_F(KeyStoreTest, FreshKeyStoreValidatesAndHoldsSelfSignedCertificate) {
  testing::TestEnv fresh;
  RdLog freshLog(&fresh);
  KeyStoreFiles s(&fresh, &freshLog, "PP");
  // Generated under the temporary name so the fixture's installed copy is not touched.
  ASSERT_EQ(s.GenerateKeyStore(KeyStoreId{fresh.programFolder(), kTempKeyStoreFile},
                               DeviceIds{fresh.machine, kSerial}),
            0);
  struct stat st;
  ASSERT_EQ(::stat((fresh.programFolder() + kTempKeyStoreFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.ValidateKeyStore(KeyStoreId{fresh.programFolder(), kTempKeyStoreFile},
                               DeviceIds{fresh.machine, kSerial}),
            0);

  install();
  X509Ptr cert = certFromPem(certificatePem());
  ASSERT_TRUE(cert);
  char subject[200];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof(subject));
  EXPECT_EQ(std::string(subject), "/C=CA/O=Tavrik/CN=" + kSerial);
  // The subject equals the issuer and the certificate verifies with its own public key, so it is
  // self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  // Valid for exactly 365 days, with no leftover seconds.
  EXPECT_EQ(days, 365);
  EXPECT_EQ(seconds, 0);

  // Before registration the common name is the bare serial number: no device code.
  std::string code = "stale";
  // -127 is kBadDeviceCode, and the stale output value is cleared.
  EXPECT_EQ(
      store.get_CN(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}, &code),
      -127);
  EXPECT_TRUE(code.empty());
  std::string text = env.readLog();
  EXPECT_NE(text.find("get Devie Code NOT OK FINAL"), std::string::npos);
  // The password is derived when the file is opened, after it was read, and
  // said so; reads of the opened store derive nothing.
  size_t read = text.rfind(":Inside readKeystore\n");
  ASSERT_NE(read, std::string::npos);
  size_t derived = text.find(":genpassResult: 1\n", read);
  EXPECT_LT(derived, text.find(":Inside PKCS12_parse_\n", read));
  // Only log lines added after this point are checked, so earlier derivations do not count.
  std::string before = env.readLog();
  EXPECT_EQ(
      store.get_CN(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}, &code),
      -127);
  // The second get_CN reuses the already opened store, so no password is derived.
  EXPECT_EQ(env.readLog().substr(before.size()).find("genpassResult"), std::string::npos);
}

TEST_F(KeyStoreTest, ValidationFailures) {
  struct Case {
    const char* what;
    const char* environmentOfFile;
    const char* checkedEnvironment;
    std::string hostId;
    std::string serial;
    int expected;
    const char* logText;
  };
  testing::TestEnv other;
  const std::vector<Case> cases = {
      {"another machine", "PP", "PP", "0b7e3b2a-9f41-4c55-8d1e-22aa5c7e9d10", kSerial, -121,
       "KEYSTORE_PARSE_ERROR with ErrString: "},
      {"another sensor", "PP", "PP", other.machine, "TSX2024000999", -123,
       "KEYSTORE_ALIAS_MISMATCH"},
      {"another environment", "S", "P", other.machine, kSerial, -125,
       "KEYSTORE_ENVIRONMENT_MISMATCH"},
  };
  for (const auto& c : cases) {
    testing::TestEnv caseEnv;
    RdLog caseLog(&caseEnv);
    // Each case works in its own environment, so no earlier case leaves a file or an opened store
    // behind.
    caseEnv.putProgramFile(kKeyStoreFile, generated()[c.environmentOfFile]);
    KeyStoreFiles s(&caseEnv, &caseLog, c.checkedEnvironment);
    EXPECT_EQ(s.ValidateKeyStore(KeyStoreId{caseEnv.programFolder(), kKeyStoreFile},
                                 DeviceIds{c.hostId, c.serial}),
              c.expected)
        << c.what;
    EXPECT_NE(caseEnv.readLog().find(c.logText), std::string::npos) << c.what;
  }
  // Every reader reports the parse error the same way.
  install();
  std::string out;
  // Readers other than ValidateKeyStore give the same -121 for a foreign host id.
  EXPECT_EQ(store.get_CN(KeyStoreId{folder(), kKeyStoreFile},
                         DeviceIds{"other-machine-id-0000000000000000", kSerial}, &out),
            -121);
  EXPECT_EQ(store.DigitalSignature_Calculate(KeyStoreId{folder(), kKeyStoreFile},
                                             DeviceIds{"other-machine-id-000000000", kSerial},
                                             "data", &out),
            -121);
  // After the failed signature call the output is empty, not a partial value.
  EXPECT_TRUE(out.empty());
}

TEST_F(KeyStoreTest, MissingOrForeignFile) {
  std::string out;
  EXPECT_EQ(
      store.ValidateKeyStore(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}),
      -120);
  EXPECT_EQ(store.get_certificate(KeyStoreId{folder(), kKeyStoreFile},
                                  DeviceIds{env.machine, kSerial}, &out),
            -120);
  std::string text = env.readLog();
  EXPECT_NE(text.find("Keystore does not exist"), std::string::npos);
  EXPECT_EQ(text.find("Read Keystore attempt"), std::string::npos);

  // Bytes that are no PKCS#12 structure give -124 from validation, from reading the common name
  // and from UpdateP12.
  env.putProgramFile(kKeyStoreFile, "this is no PKCS#12 structure");
  EXPECT_EQ(
      store.ValidateKeyStore(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}),
      -124);
  EXPECT_EQ(
      store.get_CN(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}, &out),
      -124);
  EXPECT_EQ(store.UpdateP12(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial},
                            "x", "y"),
            -124);
}

// An environment whose reads of key stores fail, or that watches how many
// threads are inside a key-store read at once.
class KeyStoreReadEnv : public testing::TestEnv {
 public:
  platform::Status readFile(const std::string& p, std::string* c) override {
    // Only key store reads are intercepted; other files are read normally.
    if (p.find(".p12") == std::string::npos) return TestEnv::readFile(p, c);
    if (failReads) return platform::Status::FromErrno(p, EIO);
    int now = ++inside;
    // Raises maxInside to the number of threads inside a read right now. compare_exchange_weak
    // reloads seen after each failure, and the loop ends once the stored maximum is at least now.
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    // The pause keeps each read open long enough that an unserialised second reader would overlap
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    platform::Status read = TestEnv::readFile(p, c);
    --inside;
    return read;
  }
  platform::Status writeFileAtomic(const std::string& p, const std::string& c, bool o) override {
    // With failWrites set, every atomic write reports a full disk, so existing files stay
    // unchanged.
    if (failWrites) return platform::Status::FromErrno(p, ENOSPC);
    return TestEnv::writeFileAtomic(p, c, o);
  }
  bool failReads = false;
  bool failWrites = false;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
};

TEST_F(KeyStoreTest, UnreadableFileAfterThreeAttempts) {
  KeyStoreReadEnv readEnv;
  RdLog readLog(&readEnv);
  readEnv.putProgramFile(kKeyStoreFile, generated()["PP"]);
  readEnv.failReads = true;
  KeyStoreFiles s(&readEnv, &readLog, "PP");
  // Three failed reads give -122.
  EXPECT_EQ(s.ValidateKeyStore(KeyStoreId{readEnv.programFolder(), kKeyStoreFile},
                               DeviceIds{readEnv.machine, kSerial}),
            -122);
  std::string text = readEnv.readLog();
  for (const char* line :
       {"Read Keystore attempt: 0", "Read Keystore attempt: 1", "Read Keystore attempt: 2",
        "Read Keystore failed after 3 attempts", "tsxDevice.p12: Input/output error"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(KeyStoreTest, StartupCheckRetriesOnlyParseErrors) {
  ServiceState state;
  install();
  // Still the self-signed certificate: a registration that never finished.
  EXPECT_EQ(store.ValidateKeyStoreAtStart(folder(), DeviceIds{env.machine, kSerial}, &state),
            kKeyStoreNotIssued);
  EXPECT_EQ(state.keyStoreStatus.load(), kKeyStoreNotIssued);
  EXPECT_EQ(env.sleptMs, 1000);

  X509Ptr selfSigned = certFromPem(certificatePem());
  ASSERT_TRUE(selfSigned);
  ASSERT_EQ(store.UpdateP12(
                KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial},
                issueDeviceCert(X509_get0_pubkey(selfSigned.get()), "TAVRIKDEV_" + kDeviceCode),
                deployment().uidaiCertPP),
            0);
  env.sleptMs = 0;
  // Once the certificate is issued, the startup check passes in one 1000 ms pass.
  EXPECT_EQ(store.ValidateKeyStoreAtStart(folder(), DeviceIds{env.machine, kSerial}, &state), 0);
  EXPECT_EQ(state.keyStoreStatus.load(), 0);
  EXPECT_EQ(env.sleptMs, 1000);

  env.sleptMs = 0;
  std::string before = env.readLog();
  // A foreign host id gives a parse error, which is retried: three passes, 3000 ms and three pass
  // lines in the log.
  EXPECT_EQ(store.ValidateKeyStoreAtStart(
                folder(), DeviceIds{"another-machine-0000000000000000", kSerial}, &state),
            -121);
  EXPECT_EQ(state.keyStoreStatus.load(), -121);
  EXPECT_EQ(env.sleptMs, 3000);
  std::string passes = env.readLog().substr(before.size());
  size_t count = 0;
  for (size_t p = passes.find("ValidateKeyStore instanceFlag initialized"); p != std::string::npos;
       p = passes.find("ValidateKeyStore instanceFlag initialized", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);

  env.sleptMs = 0;
  // A serial mismatch is not retried: one pass of 1000 ms.
  EXPECT_EQ(store.ValidateKeyStoreAtStart(folder(), DeviceIds{env.machine, "TSX-OTHER"}, &state),
            -123);
  EXPECT_EQ(state.keyStoreStatus.load(), -123);
  EXPECT_EQ(env.sleptMs, 1000);
}

TEST_F(KeyStoreTest, UpdateP12InstallsServerCertificateAndKeepsKey) {
  install();
  X509Ptr selfSigned = certFromPem(certificatePem());
  ASSERT_TRUE(selfSigned);
  std::string deviceCert =
      issueDeviceCert(X509_get0_pubkey(selfSigned.get()), "TAVRIKDEV_" + kDeviceCode);
  const std::string& chain = deployment().uidaiCertPP;
  // Installs the server certificate together with one chain certificate, keeping the existing key.
  ASSERT_EQ(store.UpdateP12(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial},
                            deviceCert, chain),
            0);

  struct stat st;
  ASSERT_EQ(::stat((folder() + kKeyStoreFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      store.ValidateKeyStore(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}),
      0);
  std::string code;
  EXPECT_EQ(
      store.get_CN(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial}, &code), 0);
  EXPECT_EQ(code, kDeviceCode);
  X509Ptr installed = certFromPem(certificatePem());
  ASSERT_TRUE(installed);
  X509Ptr expected = certFromPem(deviceCert);
  EXPECT_EQ(X509_cmp(installed.get(), expected.get()), 0);

  // The chain certificate went in beside it.
  const std::string der = fileBytes();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &bytes, static_cast<long>(der.size())));
  ASSERT_TRUE(p12);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  std::string password = deriveKeyStorePassword(env.machine, kSerial);
  EXPECT_EQ(password.size(), 28u);
  ASSERT_EQ(PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca), 1);
  // The owner objects free what PKCS12_parse returned, even when a later assertion ends the test.
  EvpPkeyPtr keyOwner(key);
  X509Ptr certOwner(cert);
  X509StackPtr caOwner(ca);
  ASSERT_EQ(sk_X509_num(ca), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(ca, 0), certFromPem(chain).get()), 0);
  // The private key is still the one from the self-signed store.
  EXPECT_EQ(EVP_PKEY_eq(key, X509_get0_pubkey(selfSigned.get())), 1);
}

TEST_F(KeyStoreTest, UpdateP12RefusesUnusableCertificatesAndLeavesTheFile) {
  install();
  const std::string before = fileBytes();
  // A key other than the store's own, so a certificate issued for it cannot be installed.
  EvpPkeyPtr otherKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(otherKey);
  std::string foreign = issueDeviceCert(otherKey.get(), "TAVRIKDEV_" + kDeviceCode);
  X509Ptr own = certFromPem(certificatePem());
  std::string good = issueDeviceCert(X509_get0_pubkey(own.get()), "TAVRIKDEV_" + kDeviceCode);
  const std::string& chain = deployment().uidaiCertPP;
  struct Case {
    const char* what;
    std::string device;
    std::string chain;
  } cases[] = {
      {"certificate for another key", foreign, chain},
      {"no device certificate", "", chain},
      {"no chain certificate", good, ""},
      {"device certificate beyond 3000 characters", std::string(2900, '\n') + good, chain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.UpdateP12(KeyStoreId{folder(), kKeyStoreFile}, DeviceIds{env.machine, kSerial},
                              c.device, c.chain),
              -1)
        << c.what;
    // Every refused update leaves the file byte for byte as it was.
    EXPECT_EQ(fileBytes(), before) << c.what;
  }

  // A failed write keeps the old key store as it was.
  KeyStoreReadEnv writeEnv;
  RdLog writeLog(&writeEnv);
  writeEnv.putProgramFile(kKeyStoreFile, before);
  writeEnv.failWrites = true;
  KeyStoreFiles s(&writeEnv, &writeLog, "PP");
  // With writes failing, both updating and generating return -1, and the old file survives both.
  EXPECT_EQ(s.UpdateP12(KeyStoreId{writeEnv.programFolder(), kKeyStoreFile},
                        DeviceIds{writeEnv.machine, kSerial}, good, chain),
            -1);
  EXPECT_EQ(s.GenerateKeyStore(KeyStoreId{writeEnv.programFolder(), kKeyStoreFile},
                               DeviceIds{writeEnv.machine, kSerial}),
            -1);
  std::string after;
  ASSERT_TRUE(writeEnv.readFile(writeEnv.programFolder() + kKeyStoreFile, &after).ok());
  EXPECT_EQ(after, before);
  // The log gives the reason: the path, then the errno text.
  EXPECT_NE(writeEnv.readLog().find("Key store not written: IO error: " + writeEnv.programFolder() +
                                    kKeyStoreFile + ": No space left on device"),
            std::string::npos)
      << writeEnv.readLog();
}

TEST_F(KeyStoreTest, SignatureVerifiesWithCertificateKey) {
  install();
  X509Ptr cert = certFromPem(certificatePem());
  ASSERT_TRUE(cert);
  std::string data = "model" + kDeviceCode + "1709647629000";
  std::string signature;
  ASSERT_EQ(store.DigitalSignature_Calculate(KeyStoreId{folder(), kKeyStoreFile},
                                             DeviceIds{env.machine, kSerial}, data, &signature),
            0);
  // 256 bytes, the size of a 2048-bit RSA modulus.
  EXPECT_EQ(signature.size(), 256u);
  // RSA PKCS#1 v1.5 with SHA-256 over the data, verifiable by any standard verifier.
  auto verifies = [&](const std::string& message) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                   X509_get0_pubkey(cert.get())),
              1);
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  };
  EXPECT_TRUE(verifies(data));
  // The data is signed as given, so a signature check over its digest instead fails, as does one
  // over data with one byte added.
  EXPECT_FALSE(verifies(sha256(data)));
  EXPECT_FALSE(verifies(data + "x"));
}

TEST_F(KeyStoreTest, ModulusAndExponentOfCertificate) {
  install();
  std::string pem = certificatePem();
  std::string modulus, exponent;
  // get_Mod_Exp takes PEM text, not the Base64 form that get_certificate returns.
  ASSERT_EQ(get_Mod_Exp(pem, &modulus, &exponent), 0);
  EXPECT_EQ(modulus.size(), 256u);
  EXPECT_NE(modulus[0], '\0');  // unsigned big-endian, no leading zero
  // The exponent is 65537 as three big-endian bytes.
  EXPECT_EQ(exponent, std::string("\x01\x00\x01", 3));
  // The same key as the signature uses.
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(certFromPem(pem).get()), "n", &n), 1);
  std::string expected(BN_num_bytes(n), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(&expected[0]));
  BN_free(n);
  // The modulus matches the certificate's key as read through OpenSSL.
  EXPECT_EQ(modulus, expected);

  for (const std::string& bad :
       {std::string(), std::string("no certificate"), std::string(2400, '\n') + pem}) {
    modulus = "stale";
    EXPECT_EQ(get_Mod_Exp(bad, &modulus, &exponent), -1);
    EXPECT_TRUE(modulus.empty());
  }
}

TEST_F(KeyStoreTest, ConcurrentCallersAreSerialised) {
  KeyStoreReadEnv watchEnv;
  RdLog watchLog(&watchEnv);
  watchEnv.putProgramFile(kKeyStoreFile, generated()["PP"]);
  KeyStoreFiles s(&watchEnv, &watchLog, "PP");
  const std::string dir = watchEnv.programFolder();
  const std::string host = watchEnv.machine;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each make three calls, cycling through the four operations by (t + i) % 4, so
    // every operation runs in several threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        std::string out;
        int rc = 0;
        switch ((t + i) % 4) {
          case 0:
            rc = s.ValidateKeyStore(KeyStoreId{dir, kKeyStoreFile}, DeviceIds{host, kSerial});
            break;
          case 1:
            rc = s.get_certificate(KeyStoreId{dir, kKeyStoreFile}, DeviceIds{host, kSerial}, &out);
            break;
          case 2:
            rc = s.DigitalSignature_Calculate(KeyStoreId{dir, kKeyStoreFile},
                                              DeviceIds{host, kSerial}, "abc", &out);
            break;
          case 3:
            // The store is still self-signed, so -127 is the expected result and counts as
            // success.
            rc = s.get_CN(KeyStoreId{dir, kKeyStoreFile}, DeviceIds{host, kSerial}, &out) == -127
                     ? 0
                     : -1;
            break;
        }
        if (rc != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // At most one thread was ever inside a key store read.
  EXPECT_EQ(watchEnv.maxInside.load(), 1);
}

// Pinned for every installed key store: a derivation that changed would lock
// each device out of its own key. Only the first 28 bytes of host identifier
// + serial number salt it (zero-padded when shorter).
TEST(KeyStorePasswordTest, DerivationIsFixedForInstalledKeyStores) {
  struct Case {
    const char* hostId;
    const char* serial;
    const char* password;
  } cases[] = {
      // A machine identifier fills the salt: the serial number adds nothing.
      {"4c4c4544-0032-4a10-8048-b4c04f4d3732", "TSX4100E3-23410A0117",
       "3SAbAkiBB05HabOTcumYYB94UXM="},
      {"4c4c4544-0032-4a10-8048-b4c04f4d3732", "OTHER", "3SAbAkiBB05HabOTcumYYB94UXM="},
      {"host-7", "SN42", "GP/G3r2sxNXLoZK2redVR7DbkUw="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deriveKeyStorePassword(c.hostId, c.serial), c.password) << c.hostId << c.serial;
  }
}

class KeyStoreCacheTest : public KeyStoreTest {
 protected:
  KeyStoreId id() { return KeyStoreId{folder(), kKeyStoreFile}; }
  DeviceIds device() { return DeviceIds{env.machine, kSerial}; }
  // KeyStoreCache::of returns the cache entry for a path; opens counts how many times that file
  // was opened.
  uint64_t opens() { return KeyStoreCache::of(id().path()).opens(); }
  // The certificate (Base64 of PEM) the key store hands out now.
  std::string certificate() {
    std::string b64;
    EXPECT_EQ(store.get_certificate(id(), device(), &b64), 0);
    return b64;
  }
  // Whether `signature` over `data` verifies with the key of `certB64`.
  static bool signedBy(const std::string& certB64, const std::string& data,
                       const std::string& signature) {
    // Any failure to decode, parse or verify counts as not signed.
    std::string pem;
    if (base64Decode(certB64, &pem) != 0) return false;
    X509Ptr cert = certFromPem(pem);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return cert &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                X509_get0_pubkey(cert.get())) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
  }
  std::string sign(const std::string& data) {
    std::string signature;
    EXPECT_EQ(store.DigitalSignature_Calculate(id(), device(), data, &signature), 0);
    return signature;
  }
};

TEST_F(KeyStoreCacheTest, AnUnchangedFileIsOpenedOnceForEveryReader) {
  install();
  const std::string cert = certificate();
  // Everything after this point must be served from the store already opened for the certificate
  // above.
  const uint64_t opened = opens();
  const std::string before = env.readLog();
  ServiceState state;
  std::string code;
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(store.ValidateKeyStoreAtStart(folder(), device(), &state), kKeyStoreNotIssued);
    EXPECT_EQ(store.ValidateKeyStore(id(), device()), 0);
    EXPECT_EQ(store.get_CN(id(), device(), &code), kKeyStoreBadDeviceCode);
    EXPECT_EQ(certificate(), cert);
    EXPECT_TRUE(signedBy(cert, "data", sign("data")));
  }
  EXPECT_EQ(opens(), opened);
  const std::string passes = env.readLog().substr(before.size());
  // No read and no password derivation happen again during the three passes.
  EXPECT_EQ(passes.find("Inside readKeystore"), std::string::npos);
  EXPECT_EQ(passes.find("genpassResult"), std::string::npos);
  // The lifecycle's passes still say what they check.
  EXPECT_NE(passes.find("ValidateKeyStore instanceFlag initialized"), std::string::npos);
  EXPECT_NE(passes.find("KEYSTORE_NOT_ISSUED"), std::string::npos);
}

// Another process rotates the key store: the next read opens the new file.
TEST_F(KeyStoreCacheTest, AFileChangedByAnotherProcessIsOpenedAgain) {
  struct Case {
    const char* how;
    std::string identity;  // "" = the file's real identity
  } cases[] = {
      {"replaced by a rename", ""},
      // Device, inode, size and a time as recent as our read: only the
      // content tells.
      {"rewritten with the same identity", "1:2:3:" + std::to_string(env.now()) + ".0"},
  };
  for (const Case& c : cases) {
    // The first case uses the real identity; the second freezes it so the rotated file looks
    // unchanged.
    env.frozen = c.identity;
    install();
    const std::string oldCert = certificate();
    const uint64_t opened = opens();
    install("PP-rotated");
    const std::string newCert = certificate();
    EXPECT_NE(newCert, oldCert) << c.how;
    // Exactly one more open: the rotated file is opened once, and later reads reuse it.
    EXPECT_EQ(opens(), opened + 1) << c.how;
    EXPECT_TRUE(signedBy(newCert, "data", sign("data"))) << c.how;
  }
}

// The service's own writes reopen the store even when a stat could not tell
// (an old time on an unchanged identity skips the content check).
TEST_F(KeyStoreCacheTest, TheServicesOwnWritesAreSeenAtOnce) {
  // An identity with an old time: a stat alone would call the file unchanged and skip the content
  // check.
  env.frozen = "1:2:3:1000000000.0";
  install();
  std::string code;
  EXPECT_EQ(store.get_CN(id(), device(), &code), kKeyStoreBadDeviceCode);

  // Registration installs the server's certificate.
  X509Ptr selfSigned = certFromPem(certificatePem());
  ASSERT_TRUE(selfSigned);
  ASSERT_EQ(store.UpdateP12(
                id(), device(),
                issueDeviceCert(X509_get0_pubkey(selfSigned.get()), "TAVRIKDEV_" + kDeviceCode),
                deployment().uidaiCertPP),
            0);
  // After UpdateP12 the next read already sees the issued certificate.
  EXPECT_EQ(store.get_CN(id(), device(), &code), 0);
  EXPECT_EQ(code, kDeviceCode);

  // Key rotation: a new key store replaces the old one.
  const KeyStoreId offered{folder(), kNewKeyStoreFile};
  ASSERT_EQ(store.GenerateKeyStore(offered, device()), 0);
  std::string offeredCert;
  ASSERT_EQ(store.get_certificate(offered, device(), &offeredCert), 0);
  ASSERT_NE(offeredCert, certificate());
  // ReplaceKeyStore moves the new store over the old name. The next read hands out its certificate
  // and signs with its key, and the old path no longer exists.
  ASSERT_EQ(store.ReplaceKeyStore(folder(), kNewKeyStoreFile, kKeyStoreFile), 0);
  EXPECT_EQ(certificate(), offeredCert);
  EXPECT_TRUE(signedBy(offeredCert, "data", sign("data")));
  EXPECT_EQ(store.get_certificate(offered, device(), &offeredCert), kKeyStoreMissing);
}

TEST_F(KeyStoreCacheTest, ADeletedFileIsGone) {
  struct Case {
    const char* by;
    std::function<void()> remove;
  } cases[] = {
      {"the service", [this] { EXPECT_TRUE(store.RemoveKeyStore(id())); }},
      {"another process",
       [this] { EXPECT_TRUE(testing::TestEnv::real()->removeFile(id().path()).ok()); }},
  };
  for (const Case& c : cases) {
    install();
    const std::string cert = certificate();
    c.remove();
    std::string out = "stale";
    // A removed file is Missing for every reader, even though a store was opened earlier, and the
    // output is cleared.
    EXPECT_EQ(store.DigitalSignature_Calculate(id(), device(), "data", &out), kKeyStoreMissing)
        << c.by;
    EXPECT_TRUE(out.empty()) << c.by;
    EXPECT_EQ(store.get_certificate(id(), device(), &out), kKeyStoreMissing) << c.by;
    EXPECT_EQ(store.ValidateKeyStore(id(), device()), kKeyStoreMissing) << c.by;
    // Put back, it opens again.
    install();
    EXPECT_EQ(certificate(), cert) << c.by;
  }
}

// Capture threads sign with the one opened store while another process
// rotates its file back and forth; every signature is made by one of the two
// keys, and the last file is the one in use at the end.
TEST_F(KeyStoreCacheTest, ConcurrentSignersWhileTheFileIsRotated) {
  install();
  // Installs and reads both stores once, so certA and certB are known before the threads start.
  const std::string certA = certificate();
  install("PP-rotated");
  const std::string certB = certificate();
  std::atomic<bool> rotated{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each signer makes at least 20 signatures and keeps going until the rotation thread has
      // finished.
      for (int i = 0; i < 20 || !rotated; ++i) {
        const std::string data = "finger " + std::to_string(t) + "/" + std::to_string(i);
        std::string signature;
        if (store.DigitalSignature_Calculate(id(), device(), data, &signature) != 0 ||
            !(signedBy(certA, data, signature) || signedBy(certB, data, signature))) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // Ten installs alternate between the two stores; the last one (i = 9, odd) is PP-rotated.
      install(i % 2 == 0 ? "PP" : "PP-rotated");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    rotated = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // At the end the store in use is the last file installed, so its certificate is certB.
  EXPECT_EQ(certificate(), certB);
}

}  // namespace
}  // namespace tavrik
