#include "lifecycle/device_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "lifecycle/init_rd.h"
#include "mgmt/registration.h"
#include "tests/support/dev_ca.h"
#include "tests/support/latch.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;
using platform::DialogAnswer;
using platform::DialogIcon;
using tavrik_api::ApiResult;
using tavrik_api::toApiResult;

constexpr char kHostId[] = "4c4c454400324a108048b4c04f4d3732";
constexpr char kSerial[] = "23410A0117";
constexpr char kBothMarkers[] =
    "Product Name: TSX4100-E3\nFirmware Options: TSX_BACKWARD_COMPATIBILITY TSX_LEGACY_USB_ID\n";

// A scripted sensor; `hold` (when set) runs inside the presence call.
class FakeSensor : public LifecycleSensor {
 public:
  ApiResult isDeviceConnected() override {
    ++calls;
    if (hold) hold();
    return connected;
  }
  ApiResult productDescriptor(std::string* text) override {
    ++calls;
    *text = descriptor;
    return descriptorResult;
  }
  ApiResult deviceModel(std::string* name) override {
    ++calls;
    ++modelReads;
    *name = model;
    return ApiResult::kOk;
  }
  ApiResult serialNumber(std::string* name) override {
    ++calls;
    *name = enumerationName;
    return serialResult;
  }

  ApiResult connected = ApiResult::kOk;
  std::string descriptor = kBothMarkers;
  ApiResult descriptorResult = ApiResult::kOk;
  std::string model = "TSX4100-E3";
  std::string enumerationName = "TSX4100E3-23410A0117_R1";
  ApiResult serialResult = ApiResult::kOk;
  int calls = 0;
  int modelReads = 0;
  std::function<void()> hold;
};

// Scripted exchanges: each call takes the next result (0 when none is left)
// and runs `onRegister` / `onTelemetry` first, where a test plays the server;
// a successful registration then runs `onRegistered` (the files it leaves).
class FakeExchanges : public ServerExchanges {
 public:
  int registerDevice(const std::string& hostId, const std::string& serial,
                     const RdConfig& config) override {
    registrations.push_back(hostId + "/" + serial + "/" + config.mi + "/" + config.environmentCode);
    if (onRegister) onRegister();
    int rc = next(&registerResults);
    if (rc == 0 && onRegistered) onRegistered();
    return rc;
  }
  int telemetryCheck(const std::string& hostId, const std::string& serial,
                     const RdConfig& config) override {
    telemetries.push_back(hostId + "/" + serial + "/" + config.mi);
    if (onTelemetry) onTelemetry();
    return next(&telemetryResults);
  }

  std::vector<int> registerResults, telemetryResults;
  std::vector<std::string> registrations, telemetries;
  std::function<void()> onRegister, onTelemetry, onRegistered;

 private:
  static int next(std::vector<int>* results) {
    if (results->empty()) return 0;
    int r = results->front();
    results->erase(results->begin());
    return r;
  }
};

class DeviceLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TAVRIK_LOG_DIR", env.logFolder().c_str(), 1);
    env.putProgramFile("ConfigSettings.ini", "RDEnviroment:0\nRDServiceLogs:1\n");
    ASSERT_EQ(initRdStart(&env, state, log), 0);
    exchanges.onRegistered = [this] { registered(); };
  }
  void TearDown() override { unsetenv("TAVRIK_LOG_DIR"); }

  std::string file(const char* name) { return env.programFolder() + name; }
  bool exists(const char* name) { return env.fileExists(file(name)); }
  // A key store as registration leaves it (with the server's certificate),
  // for this or another identity; or, not issued, as a stopped one leaves it.
  void makeKeyStore(const std::string& hostId = kHostId, const std::string& serial = kSerial,
                    const std::string& environment = "S", bool issued = true) {
    KeyStoreFiles store(&env, &log, environment);
    ASSERT_EQ(store.GenerateKeyStore(KeyStoreId{env.programFolder(), kKeyStoreFile},
                                     DeviceIds{hostId, serial}),
              0);
    if (!issued) return;
    std::string b64, pem;
    ASSERT_EQ(store.get_certificate(KeyStoreId{env.programFolder(), kKeyStoreFile},
                                    DeviceIds{hostId, serial}, &b64),
              0);
    ASSERT_EQ(base64Decode(b64, &pem), 0);
    X509Ptr selfSigned = readPemCertificate(pem, 100000);
    ASSERT_TRUE(selfSigned);
    std::string issuedPem = testing::issueDeviceCert(
        X509_get0_pubkey(selfSigned.get()), "TAVRIKDEV-3f2b8c1e-6a4d-4e7b-9c21-5d8e0f7a6b34");
    ASSERT_EQ(store.UpdateP12(KeyStoreId{env.programFolder(), kKeyStoreFile},
                              DeviceIds{hostId, serial}, issuedPem, state.flags().uidaiCert),
              0);
  }
  void storeChecksumOf(const std::string& cert) {
    ChecksumFile checksum(&env, &log);
    ASSERT_EQ(checksum.storeChecksum(cert, env.programFolder(), kChecksumFile), 0);
  }
  void registered() {
    makeKeyStore();
    storeChecksumOf(state.flags().uidaiCert);
  }
  std::string monthlyLog() {
    std::string when = ctimeText(env.now());
    std::string text;
    env.readFile(env.logFolder() + "/" + when.substr(20, 4) + "/" + when.substr(4, 3) + "_log.txt",
                 &text);
    return text;
  }
  bool logged(const std::string& line) {
    return env.readLog().find(" :" + line + "\n") != std::string::npos;
  }
  // The test clock's time as the last exchange records it (milliseconds, as text).
  std::string timestampMs() {
    std::string t, ms;
    getTimestampMs(&env, &t, &ms);
    return ms;
  }

  testing::TestEnv env;
  ServiceState state;
  RdLog log{&env};
  FakeSensor sensor;
  FakeExchanges exchanges;
  DeviceLifecycle lifecycle{&env, &state, &log, &sensor, &exchanges};
};

TEST_F(DeviceLifecycleTest, FreshInstallRegistersAndTurnsReady) {
  env.putProgramFile(kTempKeyStoreFile, "left over");
  exchanges.onRegister = [this] { EXPECT_EQ(state.device.status(), RdStatus::kNotReady); };
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  ASSERT_EQ(exchanges.registrations.size(), 1u);
  EXPECT_EQ(exchanges.registrations[0], std::string(kHostId) + "/" + kSerial + "/TSX4100E3L0SW/S");
  EXPECT_FALSE(exists(kTempKeyStoreFile));  // no checksum file yet: both stores cleared
  EXPECT_EQ(state.hostId.get(), kHostId);
  EXPECT_EQ(state.serialNumber.get(), kSerial);
  EXPECT_EQ(state.keyStoreStatus, kKeyStoreMissing);
  EXPECT_EQ(sensor.modelReads, 0);  // both markers: the model name is not read
  // 200 (checksum) + 200 (before the serial) + 1000 (key-store check) + 5000.
  EXPECT_EQ(env.sleptMs, 6400);
  std::string text = env.readLog();
  size_t at = 0;
  for (const char* line :
       {"Checksum file not found", "HostId: 4c4c4544-0032-4a10-8048-b4c04f4d3732",
        "RD Environment: S", "Serial Number: 23410A0117", "Keystore does not exist"}) {
    size_t found = text.find(std::string(" :") + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << text;
    at = found;
  }
  EXPECT_TRUE(env.testUi.shown.empty());
}

TEST_F(DeviceLifecycleTest, ModelComesFromTheNameWhenAMarkerIsMissing) {
  struct Case {
    const char* descriptor;
    const char* model;
    const char* before;
    const char* after;
    int modelReads;
  } cases[] = {
      {kBothMarkers, "QDK-E", "", "TSX4100E3L0SW", 0},
      {"TSX_LEGACY_USB_ID", "QDK-E2", "", "TSX4100E2L0SW", 1},
      {"TSX_BACKWARD_COMPATIBILITY", "TSX4100-E", "", "TSX4100EL0SW", 1},
      {"", "TSX4100-E3", "", "TSX4100E3L0SW", 1},
      {"", "TSX9999", "TSX4100E2L0SW", "TSX4100E2L0SW", 1},  // unknown: unchanged
      {"", "qdk-e2", "", "", 1},
  };
  // A serial part with a blank ends the pass right after the model.
  env.putProgramFile("certdata", "checksum");
  sensor.enumerationName = "PFX-12 34";
  for (const Case& c : cases) {
    sensor.descriptor = c.descriptor;
    sensor.model = c.model;
    sensor.modelReads = 0;
    state.modelId.set(c.before);
    state.device.foundReady();
    env.sleptMs = 0;
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kBadSerialNumber) << c.model;
    EXPECT_EQ(state.modelId.get(), c.after) << c.model;
    EXPECT_EQ(sensor.modelReads, c.modelReads) << c.model;
    EXPECT_EQ(env.sleptMs, 200 + 200 * c.modelReads) << c.model;
  }
  EXPECT_TRUE(logged("Device Model: TSX9999"));
  EXPECT_TRUE(exchanges.registrations.empty());
}

TEST_F(DeviceLifecycleTest, SensorFaultsEndThePass) {
  env.putProgramFile("certdata", "checksum");
  makeKeyStore();

  // Unplugged: not ready, and the next sensor gets its telemetry at once.
  state.exchangeDone = 1;
  state.upgradeNotice = 1;
  state.device.foundReady();
  sensor.connected = ApiResult::kNoDevice;
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoSensor);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(state.exchangeDone, 0);
  EXPECT_EQ(state.upgradeNotice, 0);
  EXPECT_EQ(env.sleptMs, 200);
  EXPECT_TRUE(logged("Error in Device Connection"));
  EXPECT_TRUE(exists(kKeyStoreFile));

  // Descriptor unreadable: logged with its code, status untouched.
  sensor.connected = ApiResult::kOk;
  sensor.descriptorResult = toApiResult(-7);  // an SDK code
  state.device.foundReady();
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoFirmwareDetails);
  EXPECT_TRUE(logged("Error in getting Device firmware Details: -7"));
  EXPECT_EQ(state.device.status(), RdStatus::kReady);

  // Serial number unreadable.
  sensor.descriptorResult = ApiResult::kOk;
  sensor.serialResult = toApiResult(-3);  // an SDK code
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoSerialNumber);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_TRUE(logged("Error in getting Device SN"));

  // No machine identifier: no sensor call at all, and a pause before the next try.
  env.machine.clear();
  sensor.calls = 0;
  env.sleptMs = 0;
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoHostId);
  EXPECT_EQ(sensor.calls, 0);
  EXPECT_GT(env.sleptMs, 0);
  EXPECT_TRUE(logged("Error in getting HostId"));
  EXPECT_TRUE(exchanges.registrations.empty());
  EXPECT_TRUE(exchanges.telemetries.empty());
}

// A read that fails once within the day must not leave the device
// "NOTREADY" until the next day's telemetry: the first good pass reports.
TEST_F(DeviceLifecycleTest, PassAfterAReadFaultReportsAndTurnsReady) {
  struct Case {
    const char* name;
    PassEnd faultEnd;
    std::function<void()> fault, mend;
  };
  std::string store;
  const Case cases[] = {
      {"serial number", PassEnd::kNoSerialNumber, [this] { sensor.serialResult = toApiResult(-3); },
       [this] { sensor.serialResult = ApiResult::kOk; }},
      {"key store", PassEnd::kQuestionDeclined,
       [&] {
         env.readFile(file(kKeyStoreFile), &store);
         env.putProgramFile(kKeyStoreFile, "this is no PKCS#12 structure");
       },
       [&] { env.putProgramFile(kKeyStoreFile, store); }},
  };
  registered();
  exchanges.onTelemetry = [this] {
    state.exchangeDone = 1;
    state.lastExchangeMs.set(timestampMs());
  };
  ASSERT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t reports = exchanges.telemetries.size();
    c.fault();
    EXPECT_EQ(lifecycle.runPass(), c.faultEnd);
    EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
    c.mend();
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
    EXPECT_EQ(exchanges.telemetries.size(), reports + 1);
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);  // and then once a day again
  }
}

TEST_F(DeviceLifecycleTest, DescriptorDecidesTheSecureCapturePath) {
  sensor.enumerationName = "PFX-12 34";  // end after the model
  sensor.descriptor = std::string(kBothMarkers) + "Security: TSX_FORCE_ENCRYPTION\n";
  lifecycle.runPass();
  EXPECT_TRUE(state.forcedEncryption);
  sensor.descriptor = kBothMarkers;
  lifecycle.runPass();
  EXPECT_FALSE(state.forcedEncryption);
}

TEST_F(DeviceLifecycleTest, MissingChecksumFileDeletesBothKeyStores) {
  registered();
  env.putProgramFile(kTempKeyStoreFile, "temp");
  state.exchangeDone = 1;
  state.lastExchangeMs.set(timestampMs());
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);  // registered, telemetry not due
  EXPECT_TRUE(exists(kKeyStoreFile));

  env.removeFile(file("certdata"));
  state.device.foundReady();
  exchanges.registerResults = {-1, -1, -1};
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistrationFailed);
  EXPECT_FALSE(exists(kKeyStoreFile));
  EXPECT_FALSE(exists(kTempKeyStoreFile));
  EXPECT_EQ(state.exchangeDone, 0);
  EXPECT_EQ(state.keyStoreStatus, kKeyStoreMissing);
  EXPECT_TRUE(logged("Checksum file not found"));
  // Three failed attempts, one box, still not ready.
  EXPECT_EQ(exchanges.registrations.size(), 3u);
  EXPECT_EQ(
      env.testUi.shown,
      (std::vector<std::string>{"Registration|Device Registration Failed!!\nPress OK to retry"}));
  EXPECT_EQ(env.testUi.icons, (std::vector<DialogIcon>{DialogIcon::kError}));
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  // The next pass starts over.
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
  EXPECT_EQ(exchanges.registrations.size(), 4u);
}

TEST_F(DeviceLifecycleTest, ForeignOrDamagedKeyStoreIsReplacedOnlyOnOk) {
  const std::string newDevice =
      "Tavrik RD Keystore Error|You have plugged in a new / different device/changed the machine "
      "with old machine keystore, which is not registered on this machine\nIf you press OK you "
      "will not be able to access old device\n and will be able to register this new device.";
  const std::string otherEnvironment =
      "Tavrik RD Keystore Error|This device is registered for Different Environment\nIf you press "
      "OK, existing keystore will be deleted and \nnew registration will happen for the same "
      "device in the current environment.";
  const std::string damaged =
      "Tavrik RD Keystore Error|The keystore on this machine is damaged and cannot be read\nIf "
      "you press OK, it will be deleted and \nthe device will be registered again.";
  std::string good;
  registered();
  env.readFile(file(kKeyStoreFile), &good);
  struct Case {
    const char* what;
    std::function<void()> make;
    int status;
    std::string question;
  } cases[] = {
      {"other machine", [this] { makeKeyStore("00000000000000000000000000000000"); },
       kKeyStoreParseError, newDevice},
      {"other sensor", [this] { makeKeyStore(kHostId, "99999A0001"); }, kKeyStoreAliasMismatch,
       newDevice},
      {"other environment", [this] { makeKeyStore(kHostId, kSerial, "P"); }, kKeyStoreEnvMismatch,
       otherEnvironment},
      {"truncated", [&] { env.putProgramFile(kKeyStoreFile, good.substr(0, good.size() / 2)); },
       kKeyStoreNotPkcs12, damaged},
      {"empty", [this] { env.putProgramFile(kKeyStoreFile, ""); }, kKeyStoreNotPkcs12, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string before;
    env.readFile(file(kKeyStoreFile), &before);
    env.testUi.shown.clear();
    env.testUi.icons.clear();
    exchanges.registrations.clear();
    state.device.foundReady();
    // Cancel, or nobody answering, keeps the old key store and asks again on
    // the next pass.
    env.testUi.answers = {DialogAnswer::kCancel, DialogAnswer::kNoAnswer};
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kQuestionDeclined);
    state.otpFlag = 1;
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kQuestionDeclined);
    EXPECT_EQ(state.keyStoreStatus, c.status);
    EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
    std::string after;
    EXPECT_TRUE(env.readFile(file(kKeyStoreFile), &after).ok());
    EXPECT_EQ(after, before);
    EXPECT_EQ(state.otpFlag, 1);
    EXPECT_TRUE(exchanges.registrations.empty());
    // Only OK replaces it: the old store goes, the token state is reset,
    // registration runs.
    env.testUi.answers = {DialogAnswer::kOk};
    exchanges.onRegister = [this] { EXPECT_FALSE(exists(kKeyStoreFile)); };
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
    exchanges.onRegister = nullptr;
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
    EXPECT_EQ(state.otpFlag, 0);
    EXPECT_EQ(exchanges.registrations.size(), 1u);
    EXPECT_EQ(env.testUi.shown, (std::vector<std::string>{c.question, c.question, c.question}));
    EXPECT_EQ(env.testUi.icons, std::vector<DialogIcon>(3, DialogIcon::kWarning));
  }
}

// A registration stopped before the server's certificate came leaves a key
// store that opens but carries no device code: it counts as missing.
TEST_F(DeviceLifecycleTest, KeyStoreWithoutTheServersCertificateRegistersAgain) {
  storeChecksumOf(state.flags().uidaiCert);
  makeKeyStore(kHostId, kSerial, "S", /*issued=*/false);
  exchanges.registerResults = {-1, -1, -1};
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistrationFailed);
  EXPECT_EQ(state.keyStoreStatus, kKeyStoreNotIssued);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_TRUE(exchanges.telemetries.empty());
  EXPECT_TRUE(logged("Keystore holds no server-issued certificate: registering again"));
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  // No question: the file held nothing the operator could lose.
  EXPECT_EQ(
      env.testUi.shown,
      (std::vector<std::string>{"Registration|Device Registration Failed!!\nPress OK to retry"}));
  state.exchangeDone = 0;
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
}

// Cancel (or no answer) in the token dialog uses up no attempt and shows no
// error box: the pass ends and the next one asks again.
TEST_F(DeviceLifecycleTest, TokenNotGivenLeavesTheQuestionOpen) {
  storeChecksumOf(state.flags().uidaiCert);
  exchanges.registerResults = {mgmt::kTokenNotGiven, mgmt::kTokenNotGiven};
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTokenPending);
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTokenPending);
  EXPECT_EQ(exchanges.registrations.size(), 2u);
  EXPECT_TRUE(env.testUi.shown.empty());
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

// Every capture checks the UIDAI certificate against "certdata": the status
// follows what the file says, not only that it exists.
TEST_F(DeviceLifecycleTest, ChecksumFileContentDecidesTheStatus) {
  registered();
  exchanges.onTelemetry = [this] {
    state.exchangeDone = 1;
    state.lastExchangeMs.set(timestampMs());
  };
  ASSERT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  ASSERT_EQ(state.device.status(), RdStatus::kReady);
  const std::string cert = state.flags().uidaiCert;
  ChecksumFile checksum(&env, &log);

  // Damaged: written again from the certificate, and still ready.
  for (const char* junk : {"checksum", "", "AAAA"}) {
    SCOPED_TRACE(junk);
    env.putProgramFile(kChecksumFile, junk);
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);
    EXPECT_EQ(checksum.validateChecksum(cert, env.programFolder(), kChecksumFile), 0);
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
  }
  EXPECT_TRUE(logged("Checksum file damaged: written again from the UIDAI certificate"));
  EXPECT_TRUE(exists(kKeyStoreFile));

  // Another certificate's record: not ready, and the file is left alone.
  storeChecksumOf(state.flags().uidaiCert + "tampered");
  std::string foreign;
  env.readFile(file(kChecksumFile), &foreign);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);
    EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  }
  std::string now;
  env.readFile(file(kChecksumFile), &now);
  EXPECT_EQ(now, foreign);
  EXPECT_TRUE(logged("Checksum file does not confirm the UIDAI certificate"));
  // A telemetry answer does not make it ready either.
  state.exchangeDone = 0;
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);

  // Put right (a key rotation, or the file put back): ready at the next pass.
  size_t reports = exchanges.telemetries.size();
  storeChecksumOf(cert);
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  EXPECT_EQ(exchanges.telemetries.size(), reports + 1);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

// Another sensor on the same port whose serial number cannot be used must not
// capture under the previous sensor's identity.
TEST_F(DeviceLifecycleTest, UnusableSerialNumberDropsThePreviousIdentity) {
  registered();
  exchanges.onTelemetry = [this] {
    state.exchangeDone = 1;
    state.lastExchangeMs.set(timestampMs());
  };
  ASSERT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  ASSERT_EQ(state.serialNumber.get(), kSerial);
  for (const char* name : {"PFX-12 34", "", "TSX4100E3-2341/0A_R1"}) {
    SCOPED_TRACE(name);
    sensor.enumerationName = name;
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kBadSerialNumber);
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kBadSerialNumber);
    EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
    EXPECT_EQ(state.serialNumber.get(), "");
    // The old sensor back: reported at once, and ready again.
    size_t reports = exchanges.telemetries.size();
    sensor.enumerationName = "TSX4100E3-23410A0117_R1";
    EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
    EXPECT_EQ(exchanges.telemetries.size(), reports + 1);
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
    EXPECT_EQ(state.serialNumber.get(), kSerial);
  }
  // Logged once for each such sensor, not at every pass.
  std::string text = env.readLog();
  size_t count = 0;
  for (size_t p = text.find(" :Device SN not usable\n"); p != std::string::npos;
       p = text.find(" :Device SN not usable\n", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

// Unplugged for many passes: one log entry when the sensor goes, one when it
// comes back, and the pass keeps its pause.
TEST_F(DeviceLifecycleTest, AbsentSensorIsLoggedOnceEachWay) {
  registered();
  ASSERT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  sensor.connected = ApiResult::kFailed;
  size_t before = env.readLog().size();
  env.sleptMs = 0;
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoSensor);
  std::string away = env.readLog().substr(before);
  EXPECT_NE(away.find(" :Error in Device Connection\n"), std::string::npos);
  // The passes after it write nothing at all.
  size_t after = env.readLog().size();
  for (int pass = 0; pass < 49; ++pass) EXPECT_EQ(lifecycle.runPass(), PassEnd::kNoSensor);
  EXPECT_EQ(env.readLog().size(), after) << env.readLog().substr(after);
  EXPECT_EQ(env.sleptMs, 50 * 200);

  sensor.connected = ApiResult::kOk;
  before = env.readLog().size();
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  std::string back = env.readLog().substr(before);
  EXPECT_NE(back.find(" :Device connected again\n"), std::string::npos);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

TEST_F(DeviceLifecycleTest, TelemetryRunsOncePerDayFromTheLastExchange) {
  registered();
  // First pass after start: telemetry at once.
  exchanges.onTelemetry = [this] {
    state.exchangeDone = 1;
    state.lastExchangeMs.set(timestampMs());
  };
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_EQ(exchanges.telemetries.size(), 1u);
  EXPECT_EQ(exchanges.telemetries[0], std::string(kHostId) + "/" + kSerial + "/TSX4100E3L0SW");
  EXPECT_NE(monthlyLog().find(" :Updates from server has been checked\n"), std::string::npos);
  std::string stored = state.lastExchangeMs.get();

  // Passes within the day leave the stored time alone and send nothing. (The
  // test clock moves 6 s per pass: 1 s in the key-store check, then 5 s.)
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);
  EXPECT_EQ(state.lastExchangeMs.get(), stored);
  auto storedAt = [this](std::time_t secondsBeforeGate) {
    state.lastExchangeMs.set(std::to_string((env.clock + 6 - secondsBeforeGate) * 1000));
  };
  storedAt(86399);  // 86,399,000 ms before the gate's test: not yet
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kGateShut);
  EXPECT_EQ(exchanges.telemetries.size(), 1u);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);

  // A day after the exchange: not ready until the exchange is done again.
  storedAt(86400);
  exchanges.onTelemetry = [this] { EXPECT_EQ(state.device.status(), RdStatus::kNotReady); };
  exchanges.telemetryResults = {-1, 0};
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  EXPECT_EQ(exchanges.telemetries.size(), 3u);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_TRUE(env.testUi.shown.empty());
}

TEST_F(DeviceLifecycleTest, FailedTelemetryShowsOneBoxAndKeepsTheStatus) {
  registered();
  state.device.foundNotReady();
  exchanges.telemetryResults = {-1, -1, -1};
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryFailed);
  EXPECT_EQ(exchanges.telemetries.size(), 3u);
  EXPECT_EQ(env.testUi.shown,
            (std::vector<std::string>{"Status Update|Status update Failed!!\nPress OK to retry"}));
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(monthlyLog().find("Updates from server has been checked"), std::string::npos);
}

TEST_F(DeviceLifecycleTest, KeyStoreDeletedByTheServerIsNotReady) {
  registered();
  // "_RDM_Reregister" (or "_RDM_RDServiceDestroy") succeeds and removes the key store.
  exchanges.onTelemetry = [this] { env.removeFile(file(kKeyStoreFile)); };
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kTelemetryDone);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  exchanges.onTelemetry = nullptr;
  exchanges.onRegister = [this] { makeKeyStore(); };
  EXPECT_EQ(lifecycle.runPass(), PassEnd::kRegistered);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

TEST_F(DeviceLifecycleTest, OtpFlagSurvivesOnlyTheSameSensor) {
  sensor.enumerationName = "PFX-12 34";  // passes end after the serial number
  lifecycle.runPass();
  state.otpFlag = 1;
  lifecycle.runPass();
  EXPECT_EQ(state.otpFlag, 1);
  sensor.enumerationName = "PFX-12 35";
  lifecycle.runPass();
  EXPECT_EQ(state.otpFlag, 0);
}

using testing::Latch;

TEST_F(DeviceLifecycleTest, RequestsWaitForDeviceCallsButNotForTheServer) {
  registered();
  Latch inDevice, releaseDevice, inExchange, releaseExchange;
  sensor.hold = [&] {
    inDevice.open();
    releaseDevice.wait();
  };
  exchanges.onTelemetry = [&] {
    inExchange.open();
    releaseExchange.wait();
  };
  auto pass = std::async(std::launch::async, [this] { return lifecycle.runPass(); });

  // Inside the presence call: a request's suspend waits until the call is over.
  inDevice.wait();
  auto suspended = std::async(std::launch::async, [this] { state.lifecycleGate.suspend(); });
  EXPECT_EQ(suspended.wait_for(100ms), std::future_status::timeout);
  releaseDevice.open();
  ASSERT_EQ(suspended.wait_for(5s), std::future_status::ready);
  // The request holds the device: the thread stops at its next checkpoint.
  for (int i = 0; i < 400 && !state.lifecycleGate.parked(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(state.lifecycleGate.parked());
  EXPECT_EQ(sensor.calls, 1);
  state.lifecycleGate.resume();

  // Inside the telemetry exchange: a request goes ahead at once.
  inExchange.wait();
  auto during = std::async(std::launch::async, [this] { state.lifecycleGate.suspend(); });
  EXPECT_EQ(during.wait_for(2s), std::future_status::ready);
  state.lifecycleGate.resume();
  releaseExchange.open();
  ASSERT_EQ(pass.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pass.get(), PassEnd::kTelemetryDone);
}

TEST_F(DeviceLifecycleTest, RequestsDoNotWaitOutTheKeyStoreCheckPause) {
  registered();
  // The only one-second pause of a registered pass follows the key-store check.
  std::atomic<bool> fired{false};
  Latch asked;
  std::future<void> suspended;
  std::future_status during = std::future_status::deferred;
  env.onSleep = [&](int64_t ms) {
    if (ms != 1000 || fired.exchange(true)) return;
    suspended = std::async(std::launch::async, [this] { state.lifecycleGate.suspend(); });
    during = suspended.wait_for(2s);
    asked.open();
  };
  auto pass = std::async(std::launch::async, [this] { return lifecycle.runPass(); });
  ASSERT_TRUE(asked.wait());
  suspended.wait();
  state.lifecycleGate.resume();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  env.onSleep = nullptr;
  EXPECT_EQ(during, std::future_status::ready);
}

}  // namespace
}  // namespace tavrik
