// Telemetry and the server's commands against the simulator, on a device
// registered by the fixture.
#include "mgmt/telemetry.h"

#include <gtest/gtest.h>

#include <ctime>

#include "keystore/key_store.h"
#include "mgmt/deb_package.h"
#include "mgmt/upgrade.h"
#include "tests/mgmt/sim_fixture.h"

namespace tavrik::testing {
namespace {

using mgmt::Telemetry_Check;

// Every test starts from a device the fixture has just registered. SetUp then plants sentinel
// exchange values and a ready status, so each test can see whether a check stored the exchange or
// changed the status.
class TelemetryTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    registerOnce();
    // "earlier" and 0 are sentinels: exchangeStored() is true only after a successful check has
    // overwritten both, and the reregister test checks that they survive unchanged.
    state_.lastExchangeMs.set("earlier");
    state_.exchangeDone = 0;
    // Starting ready lets the failure tests observe the check turning the device to kNotReady.
    state_.device.foundReady();
  }
  // Runs one telemetry exchange with the fixture's context, files, ids and settings; the tests
  // expect 0 on success and -1 when the exchange itself fails, even when a command was refused.
  int check() { return Telemetry_Check(ctx_, files_, hostId_, serial_, config_); }
  // The readFile status is ignored, so a missing monthly log gives an empty string and any find()
  // on it fails.
  std::string monthlyLog() {
    std::string all;
    // The test clock sits in March 2024.
    env_.readFile(env_.logFolder() + "/2024/Mar_log.txt", &all);
    return all;
  }
  // Searches the service log kept by the test environment, which is separate from the monthly log
  // file read above.
  bool logHas(const std::string& text) { return env_.readLog().find(text) != std::string::npos; }
  bool exchangeStored() {
    return state_.exchangeDone == 1 && state_.lastExchangeMs.get() != "earlier";
  }
};

// With no commands, the check succeeds and stores the exchange, and the last telemetry request's
// body carries the device-connected event.
TEST_F(TelemetryTest, NoCommandsStoresTheExchange) {
  control("commands: none\n");
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(exchangeStored());
  auto tel = requestsTo("/telemetry");
  // The simulator logs each request as one JSON line whose "body" field holds the text the device
  // sent.
  std::string body = jsonString(tel.back(), "body");
  EXPECT_NE(body.find("\"eventSouce\": \"RDService\", \"eventType\": \"_RDM_DeviceConnected\""),
            std::string::npos);
}

TEST_F(TelemetryTest, RotateKeyCertifiesTheSameKeyAgain) {
  control("commands: rotate\n");
  EXPECT_EQ(check(), 0) << env_.readLog();
  EXPECT_TRUE(exchangeStored());
  EXPECT_NE(monthlyLog().find("Key Rotation Has been Done Successfully"), std::string::npos);
  // Registration already made one POST and one PUT, so posts[2] is the rotation's POST and
  // posts[3] its PUT.
  auto posts = requestsTo("/keyrotation");
  ASSERT_EQ(posts.size(), 4u);  // registration's POST and PUT, then these
  // The offered modulus is the one certified at registration.
  auto modulus = [&](const std::string& r) {
    std::string body = jsonString(r, "body");
    size_t at = body.find("newDeviceKeyModulas\": \"");
    return body.substr(at, body.find('"', at + 25) - at);
  };
  EXPECT_EQ(modulus(posts[0]), modulus(posts[2]));
  // Reading the CN back shows that the store written by the rotation still opens for this host and
  // serial.
  KeyStoreFiles store(&env_, &log_, config_.environmentCode);
  std::string dc;
  EXPECT_EQ(
      store.get_CN(KeyStoreId{files_.folder, "tsxDevice.p12"}, DeviceIds{hostId_, serial_}, &dc),
      0);
}

// A reregister command deletes the key store and leaves both exchange sentinels untouched. The
// "+rotate" after it is ignored, so only registration's two rotation requests appear.
TEST_F(TelemetryTest, ReregisterDeletesTheKeyStoreAndKeepsTheExchangeTime) {
  control("commands: reregister+rotate\n");
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
  EXPECT_EQ(state_.lastExchangeMs.get(), "earlier");
  EXPECT_EQ(state_.exchangeDone, 0);
  EXPECT_NE(monthlyLog().find("Device has been De-registered. Going to Re-register the device"),
            std::string::npos);
  EXPECT_EQ(requestsTo("/keyrotation").size(), 2u) << "only the first command counts";
}

// A display command before destroy does not stop destroy: the key store is removed, and the
// exchange is still stored.
TEST_F(TelemetryTest, DisplayStillRunsTheHostCommandDestroy) {
  control("commands: display+destroy\n");
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
  EXPECT_TRUE(exchangeStored());
}

// The simulator's bad signature on the telemetry answer makes the check fail. No command runs, the
// key store stays, and the exchange is not stored.
TEST_F(TelemetryTest, BadSignatureRefusesTheCommand) {
  control("commands: rotate\nfail: badsig\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Device Commands Digital Signature validation failed"));
  EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(requestsTo("/keyrotation").size(), 2u);
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  EXPECT_FALSE(exchangeStored());
}

// The simulator's failure text reaches both the transport's log line and the registration error
// line.
TEST_F(TelemetryTest, FailedRequestLogsTheReason) {
  control("fail: 500\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("postToServer_Telemetry: Simulated server failure"));
  EXPECT_TRUE(logHas("Tavrik RD Registration Error: Simulated server failure"));
  EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
}

// An accepted upgrade leaves a request file with the version, the package and its 256-byte
// signature in the update folder.
TEST_F(TelemetryTest, UpgradeHandsTheCheckedPackageOver) {
  control("commands: upgrade\nupgrade_version: 2.0.7\n");
  EXPECT_EQ(check(), 0) << env_.readLog();
  std::string folder = env_.updateFolder() + "/";
  std::string request, signature;
  ASSERT_TRUE(env_.readFile(folder + "request", &request).ok()) << env_.readLog();
  EXPECT_EQ(request, "2.0.7\n");
  ASSERT_TRUE(env_.readFile(folder + "tavrik-rd.deb.sig", &signature).ok());
  EXPECT_EQ(signature.size(), 256u);
  mgmt::DebControl fields;
  ASSERT_EQ(mgmt::readDebControl(folder + "tavrik-rd.deb", &fields), mgmt::PackageError::kNone);
  EXPECT_EQ(fields.version, "2.0.7");
  // Nothing else changes: the installer does the rest.
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  EXPECT_EQ(state_.device.status(), RdStatus::kReady);
  EXPECT_TRUE(exchangeStored());
  EXPECT_NE(monthlyLog().find("Upgraded version 2.0.7 of RD Service is now available. Going to "
                              "update.."),
            std::string::npos);
  EXPECT_TRUE(logHas("Update to version 2.0.7 handed over for installation"));
  // The package is fetched first and then its signature, whose path is the package path plus
  // ".sig".
  auto downloads = requestsTo("/update/");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(jsonString(downloads[1], "path"), jsonString(downloads[0], "path") + ".sig");

  // The same command again while the request waits: nothing is downloaded.
  control("commands: upgrade\nupgrade_version: 2.0.7\n");
  // The request file from the first run is still there, so the repeated command downloads nothing
  // and leaves the package in place.
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(requestsTo("/update/").size(), 2u);
  EXPECT_TRUE(env_.fileExists(folder + "tavrik-rd.deb"));
}

// Each case changes one detail of an upgrade command, and the check still returns 0. The download
// count shows how far each case got: 0 when refused before fetching, 1 when the package is missing
// so no signature is fetched, and 2 when both are fetched and then rejected.
TEST_F(TelemetryTest, RefusedUpgradesLeaveEverythingAsItWas) {
  // Running version 1.0.5 (the settings' rdsVer).
  struct Case {
    const char* scenario;
    const char* logLine;
    size_t downloads;
  } cases[] = {
      {"upgrade_payload: tampered\n", "Update refused: package signature invalid", 2},
      {"upgrade_payload: badsig\n", "Update refused: package signature invalid", 2},
      {"upgrade_payload: unsigned\n", "Unable to update Tavrik RD with Error: -110", 2},
      {"upgrade_payload: missing\n", "Unable to update Tavrik RD with Error: -110", 1},
      {"upgrade_scheme: http\n", "Update refused: the download is not https", 0},
      {"upgrade_version: 1.0.5\n", "Update refused: version 1.0.5 is not newer than 1.0.5", 0},
      {"upgrade_version: 1.0.4\n", "Update refused: version 1.0.4 is not newer than 1.0.5", 0},
      {"package_version: 2.0.3\n", "Update refused: package version is not the one asked for", 2},
      {"package_name: other-pkg\n", "Update refused: package is not tavrik-rd", 2},
      {"package_arch: nosucharch\n", "Update refused: package is for another architecture", 2},
      {"command_device: DEV-OTHER\n",
       "Host Command _RDM_RDServiceUpgrade refused: command names "
       "another device",
       0},
  };
  // Snapshots of the key store and the settings, compared after every case to show that a refusal
  // left them byte for byte unchanged.
  std::string keyStore;
  ASSERT_TRUE(env_.readFile(programFile("tsxDevice.p12"), &keyStore).ok());
  std::string settings;
  ASSERT_TRUE(env_.readFile(programFile("ConfigSettings.ini"), &settings).ok());
  for (const auto& c : cases) {
    // The request log grows across the cases of this test, so each case counts only its own
    // downloads.
    size_t before = requestsTo("/update/").size();
    control(std::string("commands: upgrade\n") + c.scenario);
    EXPECT_EQ(check(), 0) << c.scenario;
    EXPECT_TRUE(logHas(c.logLine)) << c.scenario << env_.readLog();
    EXPECT_EQ(requestsTo("/update/").size() - before, c.downloads) << c.scenario;
    // No part of the hand-over may remain in the update folder after a refusal.
    for (const char* name : {"request", "tavrik-rd.deb", "tavrik-rd.deb.sig"}) {
      EXPECT_FALSE(env_.fileExists(env_.updateFolder() + "/" + name)) << c.scenario << name;
    }
    std::string now;
    EXPECT_TRUE(env_.readFile(programFile("tsxDevice.p12"), &now).ok() && now == keyStore)
        << c.scenario;
    EXPECT_TRUE(env_.readFile(programFile("ConfigSettings.ini"), &now).ok() && now == settings)
        << c.scenario;
    EXPECT_EQ(state_.device.status(), RdStatus::kReady) << c.scenario;
  }
}

// Reregister and destroy commands that name another device or are 25 hours old are refused without
// touching the key store. One 23 hours old is acted on.
TEST_F(TelemetryTest, ReplayedCommandsOfAnotherDeviceOrOldOnesAreRefused) {
  state_.lastExchangeMs.set("earlier");
  // With the real time, the age the device computes matches the simulator's stated hours instead
  // of the gap to the test clock's March 2024.
  env_.clock = std::time(nullptr);  // the simulator dates commands by the real clock
  for (const char* scenario : {"commands: reregister\ncommand_device: DEV-OTHER\n",
                               "commands: destroy\ncommand_device: "
                               "DEV-OTHER\n",
                               "commands: reregister\ncommand_age_hours: 25\n",
                               "commands: destroy\ncommand_age_hours: 25\n"}) {
    control(scenario);
    EXPECT_EQ(check(), 0) << scenario;
    EXPECT_TRUE(programFileExists("tsxDevice.p12")) << scenario;
    EXPECT_EQ(state_.device.status(), RdStatus::kReady) << scenario;
  }
  EXPECT_TRUE(logHas("Telemetry - Device Command refused: command names another device"));
  EXPECT_TRUE(logHas("Telemetry - Device Command refused: command is older than a day"));
  EXPECT_TRUE(logHas("_RDM_RDServiceDestroy refused: command names another device"));
  EXPECT_TRUE(logHas("_RDM_RDServiceDestroy refused: command is older than a day"));
  // A day old at most is still acted on.
  control("commands: reregister\ncommand_age_hours: 23\n");
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
}

// Even with every other check passing, destroy is refused when the settings turn server
// certificate checking off.
TEST_F(TelemetryTest, DestroyNeedsAVerifiedServer) {
  config_.validateCertificate = 1;  // server certificate not checked
  control("commands: destroy\n");
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  EXPECT_TRUE(logHas("_RDM_RDServiceDestroy refused: unsigned command from an unverified server"));
  EXPECT_EQ(state_.device.status(), RdStatus::kReady);
}

// The simulator signs the commands over a digest instead; the reregister command is still accepted
// and deletes the key store.
TEST_F(TelemetryTest, CommandsSignedOverTheDigestAreAccepted) {
  control("commands: reregister\nsignature_digest: 1\n");
  EXPECT_EQ(check(), 0) << env_.readLog();
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
}

// A bad signature on the upgrade answer fails the check before anything is downloaded.
TEST_F(TelemetryTest, BadUpgradeSignatureIsRefused) {
  control("commands: upgrade\nfail: badsig\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Host Commands Digital Signature validation failed"));
  EXPECT_TRUE(requestsTo("/update/").empty());
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
}

// Without the key store, the check fails at reading the DC, and the simulator's request count does
// not change.
TEST_F(TelemetryTest, MissingKeyStoreFailsBeforeAnyRequest) {
  env_.removeFile(programFile("tsxDevice.p12"));
  size_t before = requests().size();
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Error in Fetching DC"));
  EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace tavrik::testing
