#include "core/rd_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/local_time.h"

namespace tavrik {

RdLog::RdLog(platform::Env* env, LogLimits limits) : env_(env), limits_(limits) {
  // An entry needs room for its time line and a little text.
  if (limits_.maxBytes < 256) limits_.maxBytes = 256;
  if (limits_.keep < 0) limits_.keep = 0;
}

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

std::string RdLog::entry(const std::string& when, const std::string& message) const {
  std::string text = when + "\n :" + message + "\n";
  if (text.size() > limits_.maxBytes) {
    // Never more than one file's worth: the cap holds even for one entry.
    text.resize(static_cast<size_t>(limits_.maxBytes) - 1);
    text += "\n";
  }
  return text;
}

std::string RdLog::generalLogPath() const {
  return env_->logFolder() + "/RDLogs.txt";
}

void RdLog::append(const std::string& folder, const std::string& file, const std::string& text) {
  if (env_->logFolderUsable(folder)) {
    std::string path = folder + "/" + file;
    platform::LogAppend r = env_->appendLogFile(path, text, limits_.maxBytes);
    if (r == platform::LogAppend::kFull) {
      if (limits_.keep == 0) {
        env_->removeFile(path);
      } else {
        for (int i = limits_.keep - 1; i >= 1; --i)
          env_->renameFile(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
        env_->renameFile(path, path + ".1");
      }
      r = env_->appendLogFile(path, text, limits_.maxBytes);
    }
    if (r == platform::LogAppend::kWritten) return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void RdLog::writeLog(const std::string& message, const std::string& flag) {
  if (flag == "0") return;
  std::string text = entry(ctimeText(env_->now()), message);
  std::string dir = env_->logFolder();
  std::lock_guard<std::mutex> lock(mu_);
  append(dir, "RDLogs.txt", text);
}

void RdLog::writeLog(const std::string& message) {
  writeLog(message, flag());
}

void RdLog::writeMonthlyLog(const std::string& message) {
  std::string when = ctimeText(env_->now());
  std::string year = when.substr(when.rfind(' ') + 1, 4);
  std::string month = when.substr(4, 3);
  std::string text = entry(when, message);
  std::string dir = env_->logFolder();
  std::lock_guard<std::mutex> lock(mu_);
  // The year folder is only made inside a folder fit for logs.
  if (env_->logFolderUsable(dir)) {
    append(dir + "/" + year, month + "_log.txt", text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

RdLog& rdLog() {
  static RdLog* log = [] {
    LogLimits limits;
    const char* cap = std::getenv("TAVRIK_LOG_MAX_BYTES");
    if (cap != nullptr) {
      unsigned long long v = std::strtoull(cap, nullptr, 10);
      if (v > 0 && v < limits.maxBytes) limits.maxBytes = v;
    }
    return new RdLog(platform::Env::Default(), limits);  // lives as long as any thread
  }();
  return *log;
}

void writeLog(const std::string& message) {
  rdLog().writeLog(message);
}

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
