// Registration against the management-server simulator.
#include "mgmt/registration.h"

#include <gtest/gtest.h>

#include "core/deployment.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "tests/mgmt/sim_fixture.h"

namespace tavrik::testing {
namespace {

using mgmt::registerDevice;

// Adds a count of the message boxes and prompts the test UI recorded, matched by prefix.
class RegistrationTest : public SimulatorTest {
 protected:
  int countShown(const std::string& prefix) {
    int n = 0;
    // rfind(prefix, 0) == 0 tests for a prefix, and the bool adds 0 or 1 to n.
    for (const auto& s : env_.testUi.shown) n += s.rfind(prefix, 0) == 0;
    return n;
  }
};

// A whitelisted device sends one registration carrying the placeholder token. It then sends
// telemetry until the simulator orders a rotation, rotates, and ends with the server's certificate
// in the key store and a checksum file.
TEST_F(RegistrationTest, WhitelistedDeviceEndsWithServerCertificateAndChecksum) {
  // With rotate_after: 2 the test expects three telemetry requests and two key-rotation requests.
  control("whitelisted: 1\nrotate_after: 2\n");
  ASSERT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), 0) << env_.readLog();

  // One registration with the placeholder, then telemetry until the rotation.
  auto reg = requestsTo("/registration");
  ASSERT_EQ(reg.size(), 1u);
  std::string data = jsonString(reg[0], "registerDeviceData");
  // The payload is compared as exact text, including the space after "serialNo": and its absence
  // after "idHash":, so the layout must stay byte for byte.
  EXPECT_EQ(data.rfind("{\"serialNo\": \"" + serial_ + "\", \"idHash\":\"", 0), 0u) << data;
  EXPECT_NE(data.find("\"oneTimeToken\": \"RGI-3258-2390-916\""), std::string::npos);
  // The timestamp is a bare number ending in 000, and hostId must be the last key.
  EXPECT_NE(data.find("000, \"complianceLevel\": \"L0\", \"hostId\": \"" + hostId_ + "\"}"),
            std::string::npos)
      << "timestamp must be a bare number ending in 000: " << data;
  EXPECT_EQ(requestsTo("/telemetry").size(), 3u);
  EXPECT_EQ(requestsTo("/keyrotation").size(), 2u);
  std::string code = jsonString(reg[0], "deviceCode");
  // The simulator's device code is 36 characters long.
  ASSERT_EQ(code.size(), 36u);

  // The key store holds the server's certificate for the device code.
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
  // The temporary key store must be gone once the new one is in place.
  EXPECT_FALSE(programFileExists("tsxDevice_temp.p12"));
  KeyStoreFiles store(&env_, &log_, config_.environmentCode);
  // Both the store's validation and its CN read must succeed, and the CN must be the device code
  // the server assigned.
  EXPECT_EQ(store.ValidateKeyStore(KeyStoreId{files_.folder, "tsxDevice.p12"},
                                   DeviceIds{hostId_, serial_}),
            0);
  std::string dc;
  ASSERT_EQ(
      store.get_CN(KeyStoreId{files_.folder, "tsxDevice.p12"}, DeviceIds{hostId_, serial_}, &dc),
      0);
  EXPECT_EQ(dc, code);
  // "certdata" confirms the environment's UIDAI certificate the server sent.
  ChecksumFile checksum(&env_, &log_);
  EXPECT_EQ(checksum.validateChecksum(deployment().uidaiCertS, files_.folder, "certdata"), 0);

  // No token prompt appears on the whitelisted path.
  EXPECT_EQ(countShown("token|"), 0);
  EXPECT_EQ(countShown("Tavrik RD Registration Result|Device has been Registered Successfully"), 1);
  EXPECT_EQ(state_.exchangeDone, 1);
  EXPECT_FALSE(state_.lastExchangeMs.get().empty());
  EXPECT_EQ(state_.otpFlag, 0);
  EXPECT_EQ(state_.placeholderFlag, 0);
}

// On the first call the device is not whitelisted: one message box, both flags set, and the call
// returns -1. The second call prompts, the server refuses the token, and the failure is only
// logged. The third call prompts again and succeeds with the right token.
TEST_F(RegistrationTest, NotWhitelistedAsksForTheTokenOnTheNextCall) {
  control("whitelisted: 0\ntoken: OTP-5521\n");
  EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), -1);
  EXPECT_EQ(countShown("Tavrik RD Registration Error|Your Device is not Whitelisted in "
                       "Management Server.\n Press OK to Register the Device Manually by "
                       "Entering the OTP "),
            1);
  EXPECT_EQ(state_.otpFlag, 1);
  EXPECT_EQ(state_.whitelistNotice, 1);
  EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
  EXPECT_FALSE(programFileExists("tsxDevice_temp.p12"));

  // A typed token the server refuses only logs: no second message box.
  env_.testUi.tokens = {"WRONG-1"};
  EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), -1);
  EXPECT_EQ(countShown("Tavrik RD Registration Error|"), 1);
  EXPECT_NE(env_.readLog().find("Tavrik RD Registration Error: Device is not whitelisted"),
            std::string::npos);
  EXPECT_EQ(state_.otpFlag, 1);

  env_.testUi.tokens = {"OTP-5521"};
  ASSERT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), 0) << env_.readLog();
  // Two prompts: one on the second call and one on the third; the first call only showed the
  // message box.
  EXPECT_EQ(countShown("token|To register your device\nPlease enter mandatory One Time Token"), 2);
  auto reg = requestsTo("/registration");
  // Three registrations in all; the third one carries the typed token.
  ASSERT_EQ(reg.size(), 3u);
  EXPECT_NE(jsonString(reg[2], "registerDeviceData").find("\"oneTimeToken\": \"OTP-5521\""),
            std::string::npos);
  EXPECT_EQ(state_.otpFlag, 0);
  EXPECT_TRUE(programFileExists("tsxDevice.p12"));
}

// Cancel, no answer or an empty token: nothing reaches the server, and the
// question stays open for the next call without counting as a failure.
TEST_F(RegistrationTest, TokenNotGivenKeepsTheQuestionOpen) {
  // otpFlag = 1 makes registerDevice prompt first. No token is queued, so the prompt gives no
  // answer, whichever value whitelistNotice has.
  state_.otpFlag = 1;
  for (int whitelistNotice : {1, 0}) {
    state_.whitelistNotice = whitelistNotice;
    EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), mgmt::kTokenNotGiven);
    EXPECT_EQ(state_.otpFlag, 1);
  }
  // An empty typed token is treated the same as no answer.
  env_.testUi.tokens = {""};
  EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), mgmt::kTokenNotGiven);
  EXPECT_EQ(state_.otpFlag, 1);
  EXPECT_EQ(countShown("token|"), 3);
  // No request reached the simulator in any of the three calls.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(programFileExists("tsxDevice_temp.p12"));
  EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
}

// A registration that fails anywhere after the server assigned the device code
// (or is stopped there) leaves the key store exactly as it was: the new key
// replaces it only once its certificate is installed and confirmed.
TEST_F(RegistrationTest, FailuresOnTheWayLeaveTheKeyStoreAsItWas) {
  // Each scenario fails at a different step after the code was assigned.
  const char* scenarios[] = {
      "rotate_after: never\n",                  // twenty rounds, no rotation
      "fail: 500\nfail_on: /telemetry\n",       // telemetry refused
      "fail: badsig\nfail_on: /telemetry\n",    // rotation order unsigned
      "fail: 500\nfail_on: /keyrotation\n",     // POST refused
      "fail: 500\nfail_on: /keyrotation/\n",    // PUT refused
      "fail: badsig\nfail_on: /keyrotation\n",  // POST answer unsigned
  };
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    // The key store is reset to known text before each scenario, so a change in any one scenario
    // is caught.
    env_.putProgramFile("tsxDevice.p12", "the key store from before");
    control(std::string("whitelisted: 1\n") + scenario);
    EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), -1);
    std::string bytes;
    EXPECT_TRUE(env_.readFile(files_.folder + "tsxDevice.p12", &bytes).ok());
    EXPECT_EQ(bytes, "the key store from before");
    EXPECT_FALSE(programFileExists("tsxDevice_temp.p12"));
    EXPECT_FALSE(programFileExists("tsxDevice_new.p12"));
    EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
  }
  // The simulator log is cleared only in SetUp, so the six scenarios add up to six registrations,
  // one each.
  EXPECT_EQ(requestsTo("/registration").size(), 6u);
}

TEST_F(RegistrationTest, WrongReplyTagIsAFailedDecryption) {
  // A bad reply tag on the registration answer is logged as a failed decryption, and no telemetry
  // follows.
  control("whitelisted: 1\nfail: badsig\nfail_on: /registration\n");
  EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), -1);
  std::string log = env_.readLog();
  EXPECT_NE(log.find("Registration - AES_DECRYPT_FAILED"), std::string::npos);
  EXPECT_NE(log.find("uid_get_aes_decrypted_data_Telemetry failed"), std::string::npos);
  EXPECT_TRUE(requestsTo("/telemetry").empty());
  EXPECT_FALSE(programFileExists("tsxDevice_temp.p12"));
  EXPECT_EQ(state_.device.status(), RdStatus::kNotReady);
}

TEST_F(RegistrationTest, ServerFailureLogsTheServerMessage) {
  control("whitelisted: 1\nfail: 500\nfail_on: /registration\n");
  EXPECT_EQ(registerDevice(ctx_, files_, hostId_, serial_, config_), -1);
  std::string log = env_.readLog();
  // The server's failure message appears in both log lines, and nothing is shown to the user.
  EXPECT_NE(log.find("postToServer registration: Simulated server failure"), std::string::npos);
  EXPECT_NE(log.find("Tavrik RD Registration Error: Simulated server failure"), std::string::npos);
  EXPECT_TRUE(env_.testUi.shown.empty());
}

}  // namespace
}  // namespace tavrik::testing
