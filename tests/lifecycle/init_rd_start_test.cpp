/*
 * Checks how the service start reads ConfigSettings.ini into a ServiceState. A readable file
 * leaves the device not ready, clears the OTP flag and stores the environment and flag settings,
 * and RDServiceLogs:0 stops general logging after the first entry. An unreadable file makes initRD
 * return -1 after showing the error box repeatedly.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lifecycle/init_rd.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

class InitRdStartTest : public ::testing::Test {
 protected:
  // readConfig reports a missing file through the process log: keep it here.
  void SetUp() override { setenv("TAVRIK_LOG_DIR", env.logFolder().c_str(), 1); }
  void TearDown() override { unsetenv("TAVRIK_LOG_DIR"); }

  testing::TestEnv env;
  ServiceState state;
  RdLog log{&env};
};

// RDEnviroment:1 is expected to come out as environment code "PP" and SrNoTag:1 as serial tag "1".
// otpFlag is set to 1 first, so its reset to 0 can be seen.
TEST_F(InitRdStartTest, StoresSettingsAndAppliesTheLogFlag) {
  env.putProgramFile("ConfigSettings.ini", "RDEnviroment:1\nRDServiceLogs:0\nSrNoTag:1\n");
  state.otpFlag = 1;
  EXPECT_EQ(initRdStart(&env, state, log), 0);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(state.otpFlag, 0);
  EXPECT_EQ(state.config().environmentCode, "PP");
  EXPECT_EQ(state.flags().serialTag, "1");
  EXPECT_FALSE(state.flags().uidaiCert.empty());
  // Written before the settings were read, then the general log is off.
  log.writeLog("after the settings");
  std::string text = env.readLog();
  EXPECT_NE(text.find(" :Inside initRD\n"), std::string::npos);
  EXPECT_EQ(text.find("after the settings"), std::string::npos);
  // A readable file shows no dialog at all.
  EXPECT_TRUE(env.testUi.shown.empty());
}

TEST_F(InitRdStartTest, UnreadableSettingsShowTheBoxUntilOk) {
  // Only two answers are queued while three showings are expected. The third showing therefore
  // takes whatever the test UI answers once its queue is empty, and that answer ends the repeat.
  env.testUi.answers = {platform::DialogAnswer::kCancel, platform::DialogAnswer::kCancel};
  EXPECT_EQ(initRD(&env, state, log), -1);
  std::string box =
      "Tavrik RD Error|Unable to read Tavrik Config Settings\nApplication will now exit";
  EXPECT_EQ(env.testUi.shown, (std::vector<std::string>{box, box, box}));
  EXPECT_EQ(env.testUi.icons,
            std::vector<platform::DialogIcon>(3, platform::DialogIcon::kInformation));
  // When the file cannot be read, nothing from the settings is stored.
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_TRUE(state.config().dpId.empty());
  std::string text = env.readLog();
  EXPECT_NE(text.find(" :Error in Reading Config File!!\n"), std::string::npos);
  EXPECT_NE(text.find(" :Config File Read Error\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrik
