// Telemetry and the server's commands against the simulator, on a device
// registered by the fixture.
#include "mgmt/telemetry.h"

#include <gtest/gtest.h>

#include "keystore/key_store.h"
#include "mgmt/upgrade.h"
#include "tests/mgmt/sim_fixture.h"

namespace tavrik::testing {
namespace {

using mgmt::Telemetry_Check;

class TelemetryTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    registerOnce();
    state_.lastExchangeMs.set("earlier");
    state_.exchangeDone = 0;
    state_.status.set("READY");
  }
  int check() { return Telemetry_Check(ctx_, files_, hostId_, serial_, config_); }
  std::string monthlyLog() {
    std::string all;
    // The test clock sits in March 2024.
    env_.readFile(env_.logFolder() + "/2024/Mar_log.txt", &all);
    return all;
  }
  bool logHas(const std::string& text) { return env_.readLog().find(text) != std::string::npos; }
  bool exchangeStored() {
    return state_.exchangeDone == 1 && state_.lastExchangeMs.get() != "earlier";
  }
};

TEST_F(TelemetryTest, NoCommandsStoresTheExchange) {
  control("commands: none\n");
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(exchangeStored());
  auto tel = requestsTo("/telemetry");
  std::string body = jsonString(tel.back(), "body");
  EXPECT_NE(body.find("\"eventSouce\": \"RDService\", \"eventType\": \"_RDM_DeviceConnected\""),
            std::string::npos);
}

TEST_F(TelemetryTest, RotateKeyCertifiesTheSameKeyAgain) {
  control("commands: rotate\n");
  EXPECT_EQ(check(), 0) << env_.readLog();
  EXPECT_TRUE(exchangeStored());
  EXPECT_NE(monthlyLog().find("Key Rotation Has been Done Successfully"), std::string::npos);
  auto posts = requestsTo("/keyrotation");
  ASSERT_EQ(posts.size(), 4u);  // registration's POST and PUT, then these
  // The offered modulus is the one certified at registration.
  auto modulus = [&](const std::string& r) {
    std::string body = jsonString(r, "body");
    size_t at = body.find("newDeviceKeyModulas\": \"");
    return body.substr(at, body.find('"', at + 25) - at);
  };
  EXPECT_EQ(modulus(posts[0]), modulus(posts[2]));
  KeyStore store(&env_, &log_, config_.environmentCode);
  std::string dc;
  EXPECT_EQ(store.get_CN(files_.folder, "tsxDevice.p12", hostId_, serial_, &dc), 0);
}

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

TEST_F(TelemetryTest, DisplayStillRunsTheHostCommandDestroy) {
  control("commands: display+destroy\n");
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
  EXPECT_TRUE(exchangeStored());
}

TEST_F(TelemetryTest, BadSignatureRefusesTheCommand) {
  control("commands: rotate\nfail: badsig\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Device Commands Digital Signature validation failed"));
  EXPECT_EQ(state_.status.get(), "NOTREADY");
  EXPECT_EQ(requestsTo("/keyrotation").size(), 2u);
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  EXPECT_FALSE(exchangeStored());
}

TEST_F(TelemetryTest, FailedRequestLogsTheReason) {
  control("fail: 500\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("postToServer_Telemetry: Simulated server failure"));
  EXPECT_TRUE(logHas("Tavrik RD Registration Error: Simulated server failure"));
  EXPECT_EQ(state_.status.get(), "NOTREADY");
}

TEST_F(TelemetryTest, UpgradeWritesAndStartsTheUpdaterThenEndsTheProcess) {
  control("commands: upgrade\nupgrade_version: 2.0.7\n");
  int code = -1;
  try {
    check();
    ADD_FAILURE() << "the upgrade returned " << env_.readLog();
  } catch (const ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0);
  std::string updater = env_.updateFolder() + "/TavrikRdUpdater.exe";
  std::string bytes;
  ASSERT_TRUE(env_.readFile(updater, &bytes));
  EXPECT_TRUE(mgmt::isIntactUpdater(bytes));
  ASSERT_EQ(env_.started.size(), 1u);
  EXPECT_EQ(env_.started[0], "/bin/sh '" + updater + "'");
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
  EXPECT_NE(monthlyLog().find("Upgraded version 2.0.7 of RD Service is now available. Going to "
                              "update.."),
            std::string::npos);
}

TEST_F(TelemetryTest, CorruptedDownloadIsNotWritten) {
  control("commands: upgrade\nupgrade_payload: corrupt\n");
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(env_.fileExists(env_.updateFolder() + "/TavrikRdUpdater.exe"));
  EXPECT_TRUE(env_.started.empty());
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  EXPECT_TRUE(logHas("Update failed because binary from server is corrupted!!"));
  EXPECT_NE(monthlyLog().find("Update failed because binary from server is corrupted!!"),
            std::string::npos);
  EXPECT_TRUE(exchangeStored());
}

TEST_F(TelemetryTest, FailedDownloadDeletesTheKeyStores) {
  control("commands: upgrade\nupgrade_payload: missing\n");
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(logHas("Unable to update Tavrik RD with Error: -110"));
  EXPECT_FALSE(programFileExists("tsxDevice.p12"));
  EXPECT_TRUE(env_.started.empty());
}

TEST_F(TelemetryTest, BadUpgradeSignatureIsRefused) {
  control("commands: upgrade\nfail: badsig\nfail_on: /telemetry\n");
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Host Commands Digital Signature validation failed"));
  EXPECT_TRUE(requestsTo("/update/").empty());
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
}

TEST_F(TelemetryTest, MissingKeyStoreFailsBeforeAnyRequest) {
  env_.removeFile(programFile("tsxDevice.p12"));
  size_t before = requests().size();
  EXPECT_EQ(check(), -1);
  EXPECT_TRUE(logHas("Telemetry - Error in Fetching DC"));
  EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace tavrik::testing
