// RdLog: the general log "RDLogs.txt" (switched off by the log flag "0") and
// the monthly log "<year>/<Mon>_log.txt" (always written), both in the
// platform's log folder. An entry is the ctime text of now (24 characters and
// its newline), " :", the message and "\n". Entries are written whole under
// one lock, so several threads never interleave.
#pragma once

#include <mutex>
#include <string>

#include "platform/env.h"

namespace tavrik {

class RdLog {
 public:
  explicit RdLog(platform::Env* env);

  // The process-wide log flag ("RDServiceLogs" value; empty until read).
  void setFlag(const std::string& flag);
  std::string flag() const;

  // Appends to the general log unless `flag` is exactly "0".
  void writeLog(const std::string& message, const std::string& flag);
  // Same with the process-wide flag: what every caller in the service uses.
  void writeLog(const std::string& message);
  void writeMonthlyLog(const std::string& message);

  // Path of the general log file, for tools and tests.
  std::string generalLogPath() const;

 private:
  std::string entry(const std::string& message) const;

  platform::Env* env_;
  mutable std::mutex mu_;
  std::string flag_;
};

// The process-wide log, bound to platform::Env::Default().
RdLog& rdLog();
// Shorthand for rdLog().writeLog(message).
void writeLog(const std::string& message);

// Local time as "%Y-%m-%dT%H:%M:%S".
std::string getTimestamp(platform::Env* env);
// The same text and the milliseconds since the epoch as whole seconds * 1000.
void getTimestampMs(platform::Env* env, std::string* localTime, std::string* epochMs);
// ctime form of a time, 24 characters without the newline.
std::string ctimeText(std::time_t t);

}  // namespace tavrik
