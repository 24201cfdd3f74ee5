#include "core/rd_log.h"

#include "platform/local_time.h"

#include <cstdio>
#include <ctime>

namespace tavrik {

RdLog::RdLog(platform::Env* env) : env_(env) {}

void RdLog::setFlag(const std::string& flag) {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = flag;
}

std::string RdLog::flag() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

std::string ctimeText(std::time_t t) {
  std::tm tm = platform::toLocalTime(t);
  // Fixed English abbreviations, as ctime prints them whatever the locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                1900 + tm.tm_year);
  return buf;
}

std::string RdLog::entry(const std::string& message) const {
  return ctimeText(env_->now()) + "\n :" + message + "\n";
}

std::string RdLog::generalLogPath() const { return env_->logFolder() + "/RDLogs.txt"; }

void RdLog::writeLog(const std::string& message, const std::string& flag) {
  if (flag == "0") return;
  std::string dir = env_->logFolder();
  std::lock_guard<std::mutex> lock(mu_);
  env_->createDir(dir);
  env_->appendFile(dir + "/RDLogs.txt", entry(message));
}

void RdLog::writeLog(const std::string& message) { writeLog(message, flag()); }

void RdLog::writeMonthlyLog(const std::string& message) {
  std::string when = ctimeText(env_->now());
  std::string year = when.substr(when.rfind(' ') + 1, 4);
  std::string month = when.substr(4, 3);
  std::string dir = env_->logFolder();
  std::lock_guard<std::mutex> lock(mu_);
  env_->createDir(dir);
  env_->createDir(dir + "/" + year);
  env_->appendFile(dir + "/" + year + "/" + month + "_log.txt", when + "\n :" + message + "\n");
}

RdLog& rdLog() {
  static RdLog* log = new RdLog(platform::Env::Default());  // lives as long as any thread
  return *log;
}

void writeLog(const std::string& message) { rdLog().writeLog(message); }

std::string getTimestamp(platform::Env* env) {
  std::time_t t = env->now();
  std::tm tm = platform::toLocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

void getTimestampMs(platform::Env* env, std::string* localTime, std::string* epochMs) {
  std::time_t t = env->now();
  std::tm tm = platform::toLocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  *localTime = buf;
  *epochMs = std::to_string(static_cast<unsigned long long>(t) * 1000ULL);
}

}  // namespace tavrik
