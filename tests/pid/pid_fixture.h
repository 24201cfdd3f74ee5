// A program folder ready for captures: settings of the "S" environment, a
// key store holding a device certificate issued by the dev CA, the checksum
// file of the UIDAI certificate, and a scripted sensor. Also opens PidBuildResults
// the way the authentication server would (dev UIDAI private key).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <deque>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/deployment.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "pid/capture_device.h"
#include "pid/envelope.h"
#include "pid/pid_builder.h"
#include "tests/support/dev_ca.h"
#include "tests/support/test_env.h"

namespace tavrik::pid::testing {

constexpr char kHostId[] = "4c4c4544-0032-4a10-8048-b4c04f4d3732";
constexpr char kSerial[] = "TSX4100E3-23410A0117_R1";
constexpr char kDeviceCode[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kDeviceKey[] = "0123456789abcdeffedcba987654321089abcdef01234567";

// A sensor that plays back scripted captures.
class FakeDevice : public CaptureDevice {
 public:
  struct Capture {
    int result = 0;
    std::string bytes;
    int quality = 0;
  };
  int captureSample(int timeoutSec, int* qualityClass, int* qualityScore) override {
    return next(timeoutSec, qualityClass, qualityScore, false);
  }
  int captureEncryptFinger(int timeoutSec, const std::string& keyText, int* qualityClass,
                           int* qualityScore) override {
    keyTexts.push_back(keyText);
    return next(timeoutSec, qualityClass, qualityScore, true);
  }
  int capturedTemplate(std::string* bytes) override {
    *bytes = pending;
    return 0;
  }
  int productDescriptor(std::string* text) override {
    ++descriptorCalls;
    *text = descriptor;
    return descriptorResult;
  }
  int kcv(std::string* bytes) override {
    *bytes = kcvBytes;
    return kcvResult;
  }

  std::deque<Capture> captures;
  std::vector<int> timeouts;
  std::vector<std::string> keyTexts;
  int plainCalls = 0, secureCalls = 0, descriptorCalls = 0;
  std::string descriptor = "Product Name: TSX4100E3\r\nTSX_FORCE_ENCRYPTION\r\n";
  int descriptorResult = 0;
  std::string kcvBytes;
  int kcvResult = 0;

 private:
  int next(int timeout, int* qualityClass, int* qualityScore, bool secure) {
    (secure ? secureCalls : plainCalls)++;
    timeouts.push_back(timeout);
    if (captures.empty()) return -19;
    Capture c = captures.front();
    captures.pop_front();
    pending = c.bytes;
    *qualityClass = 1;
    *qualityScore = c.quality;
    return c.result;
  }
  std::string pending;
};

// A template of `minutiae` minutiae: 30 header bytes and 6 per minutia.
inline std::string fmrTemplate(int minutiae, char fill = 'm') {
  std::string t = "FMR";
  t.push_back('\0');
  t.resize(30, 'h');
  t.append(static_cast<size_t>(minutiae) * 6, fill);
  return t;
}

// What the authentication server recovers from a result.
struct OpenedPid {
  std::string ts;
  std::string pid;  // XML text or protocol-buffer bytes
};

class PidBuildFixture : public ::testing::Test {
 protected:
  // Key generation is slow: one key store for the whole suite, copied into
  // every test's program folder.
  static void SetUpTestSuite();
  static void TearDownTestSuite() { keyStoreFile().clear(); }
  static std::string& keyStoreFile() {
    static std::string bytes;
    return bytes;
  }

  void SetUp() override {
    log.setFlag("1");
    RdConfig config;
    config.environmentCode = "S";
    config.dpId = "Tavrik.Quillon";
    config.rdsId = "ZNRL.WIN.001";
    config.rdsVer = "1.0.5";
    config.deviceKey = kDeviceKey;
    ConfigFlags flags;
    flags.uidaiCert = deployment().uidaiCertS;
    state.setSettings(config, flags);
    state.modelId.set("TSX4100E3");
    env.putProgramFile(kKeyStoreFile, keyStoreFile());
    ASSERT_EQ(0, checksum.storeChecksum(flags.uidaiCert, env.programFolder(), kChecksumFile));
    ctx.env = &env;
    ctx.log = &log;
    ctx.state = &state;
    ctx.device = &device;
    ids.hostId = kHostId;
    ids.serialNumber = kSerial;
  }

  CaptureRequest bioRequest(int fingers) {
    CaptureRequest r;
    r.fCount = std::to_string(fingers);
    r.fType = "0";
    r.iCount = "0";
    r.pCount = "0";
    r.pidVer = "2.0";
    r.timeout = "10";
    r.wantsBio = true;
    for (int i = 0; i < fingers && i < 11; ++i) r.posh[i] = "UNKNOWN";
    return r;
  }

  // Decrypts skey, data and hmac as the server would; fails the test on any
  // mismatch.
  OpenedPid open(const PidBuildResult& r);

  // Verifies a bs against the certificate in r.mc.
  bool verifyBs(const PidBuildResult& r, const std::string& tmpl, const std::string& ts,
                const std::string& bs);

  std::string logText() { return env.readLog(); }

  tavrik::testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  KeyStoreFiles keyStore{&env, &log, "S"};
  ChecksumFile checksum{&env, &log};
  FakeDevice device;
  PidBuildContext ctx;
  DeviceIds ids;
};

}  // namespace tavrik::pid::testing
