#include "core/rd_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace tavrik {
namespace {

TEST(RdLog, EntryIsCtimeThenMessage) {
  testing::TestEnv env;
  RdLog log(&env);
  log.writeLog("Inside initServer");
  std::string text = env.readLog();
  std::regex form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n :Inside initServer\n)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(RdLog, FlagZeroSilencesGeneralLogButNotMonthly) {
  testing::TestEnv env;
  RdLog log(&env);
  log.writeLog("before");
  log.setFlag("0");
  log.writeLog("after");
  log.writeLog("explicit flag", "1");
  log.writeMonthlyLog("monthly");
  std::string text = env.readLog();
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("explicit flag"), std::string::npos);
  std::string when = ctimeText(env.now());
  std::string monthly;
  ASSERT_TRUE(env.readFile(env.logFolder() + "/" + when.substr(20, 4) + "/" + when.substr(4, 3) +
                               "_log.txt",
                           &monthly));
  EXPECT_NE(monthly.find(" :monthly\n"), std::string::npos);
}

TEST(RdLog, ConcurrentWritersNeverInterleave) {
  testing::TestEnv env;
  RdLog log(&env);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.writeLog("thread" + std::to_string(t) + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  std::string text = env.readLog();
  std::regex entry(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n :thread\dx{300}\n)");
  size_t count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) ++count;
  EXPECT_EQ(count, 1600u);
  EXPECT_EQ(text.size(), 1600u * (25 + 2 + 7 + 300 + 1));
}

TEST(Timestamps, LocalFormsAndWholeSecondMillis) {
  testing::TestEnv env;
  setenv("TZ", "UTC", 1);
  tzset();
  std::string local, ms;
  getTimestampMs(&env, &local, &ms);
  EXPECT_EQ(local, "2024-03-05T14:07:09");
  EXPECT_EQ(getTimestamp(&env), local);
  EXPECT_EQ(ms, "1709647629000");
}

}  // namespace
}  // namespace tavrik
