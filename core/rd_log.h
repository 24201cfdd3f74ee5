// RdLog: the general log "RDLogs.txt" (switched off by the log flag "0") and
// the monthly log "<year>/<Mon>_log.txt" (always written), both in the
// platform's log folder. An entry is the ctime text of now (24 characters and
// its newline), " :", the message and "\n". Entries are written whole under
// one lock, so several threads never interleave.
//
// Each file is capped: an entry that would take it past the cap first moves
// it to "<name>.1" (and ".1" to ".2" and so on; the oldest is dropped), so
// the folder never holds more than (keep + 1) files of at most maxBytes for
// each log. Files are readable by owner and group only and never written
// through a symbolic link; a folder that is missing, a symbolic link or
// writable by other users is not used, and the entry goes to standard error.
//
// A file stays open between entries, so an entry costs one write. The folder,
// and whether the file still bears its name (someone may have moved or
// removed it), are checked again after `recheckMs`, and after any failure.
// Entries go through one queue in arrival order: one thread at a time
// writes what is queued, in as few writes as fit, until the queue is empty.
// A caller of writeLog waits until its entry is written (by itself or the
// thread writing then), so what a request logs before it goes on is on file
// together with everything logged before it. The entries of an answered
// request (writeLogs) may wait up to `deferMs` to go out with others, or
// until 64 KiB have gathered or the next writeLog writes the queue: under
// load that is one write for hundreds of requests. flush() and the
// destructor write what waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "platform/env.h"

namespace tavrik {

struct LogLimits {
  uint64_t maxBytes = 10 * 1024 * 1024;  // per file
  int keep = 3;                          // rotated files kept: "<name>.1" .. "<name>.<keep>"
  int64_t recheckMs = 1000;              // an open file is trusted this long (0: every entry)
  int64_t deferMs = 100;  // an answered request's entries may wait this long (0: never)
};

class RdLog {
 public:
  explicit RdLog(platform::Env* env, LogLimits limits = LogLimits());
  // Writes what waits.
  ~RdLog();
  RdLog(const RdLog&) = delete;
  RdLog& operator=(const RdLog&) = delete;

  // The process-wide log flag ("RDServiceLogs" value; empty until read).
  void setFlag(const std::string& flag);

  // Appends to the general log unless `flag` is exactly "0".
  void writeLog(const std::string& message, const std::string& flag) EXCLUDES(mu_, fileMu_);
  // Same with the process-wide flag: what every caller in the service uses.
  void writeLog(const std::string& message) EXCLUDES(mu_, fileMu_);
  // The entries of a request already answered, kept together (they stay in
  // one file even across a rotation). Returns at once: they are written
  // within deferMs, in order (see above).
  void writeLogs(std::initializer_list<std::string> messages) EXCLUDES(mu_, fileMu_);
  void writeMonthlyLog(const std::string& message) EXCLUDES(mu_, fileMu_);
  // Returns once everything queued so far is written (before the process
  // ends on a signal, for one).
  void flush() EXCLUDES(mu_, fileMu_);

  // Path of the general log file, for tools and tests.
  std::string generalLogPath() const;

 private:
  // One log file kept open between entries.
  struct OpenLog {
    std::string path;
    std::unique_ptr<platform::LogFile> file;
    int64_t checkedAt = 0;
  };

  // An entry on its way to a file: the general log, or a month's file.
  struct Entry {
    std::string text;
    std::string year;   // monthly entries: "<year>/<Mon>_log.txt"
    std::string month;  // empty for the general log
  };

  std::string entry(const std::string& when, const std::string& message) const;
  enum class Wait { kYes, kLater };
  // Queues an entry; kYes returns once it is written, kLater at once (see
  // above). A thread that finds nobody writing when an entry must go out
  // writes the queue until it is empty.
  void submit(Entry entry, Wait wait) EXCLUDES(mu_, fileMu_);
  // Writes `batch`, then whatever was queued meanwhile, until the queue is
  // empty. Only by the thread that set writing_.
  void writeQueue(std::vector<Entry> batch, uint64_t upTo) EXCLUDES(mu_, fileMu_);
  // Writes deferred entries when they are due; started with the first.
  void flusherLoop() EXCLUDES(mu_, fileMu_);
  void writeBatch(const std::vector<Entry>& batch) REQUIRES(fileMu_);
  // The log folder, looked up again after recheckMs.
  std::string folder(int64_t now) REQUIRES(fileMu_);
  // The open file for `folder`/`name`, opened or checked again when due;
  // `parent` (when not empty) must be fit for logs before `folder` is made
  // in it. Null when the file may not be written.
  platform::LogFile* file(OpenLog& log, const std::string& parent, const std::string& folder,
                          const std::string& name, int64_t now) REQUIRES(fileMu_);
  // Appends one entry with the cap and rotation; falls back to standard
  // error.
  void append(OpenLog& log, const std::string& parent, const std::string& folder,
              const std::string& name, const std::string& text) REQUIRES(fileMu_);

  platform::Env* env_;
  LogLimits limits_;
  mutable Mutex mu_;
  std::atomic<bool> silenced_{false};  // the log flag is "0"
  // Entries not yet taken by a writer; entries are numbered as queued, and
  // all up to written_ are in their files (or on standard error).
  std::vector<Entry> queue_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  uint64_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;  // a thread is writing a batch
  CondVar writeDone_;                     // a batch was written
  CondVar deferred_;                      // a deferred entry waits, or stop
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread flusher_ GUARDED_BY(mu_);
  // The files; held only by the thread writing the queue.
  Mutex fileMu_;  // taken before mu_ when both are held
  std::string folder_ GUARDED_BY(fileMu_);
  int64_t folderAt_ GUARDED_BY(fileMu_) = 0;
  OpenLog general_ GUARDED_BY(fileMu_);
  OpenLog monthly_ GUARDED_BY(fileMu_);
  std::string joined_ GUARDED_BY(fileMu_);  // a batch's entries, joined for one write
};

// The process-wide log, bound to platform::Env::Default(). Its file cap is
// 10 MB unless $TAVRIK_LOG_MAX_BYTES (tests) sets a smaller one.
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
