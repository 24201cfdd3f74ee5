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

RdLog::~RdLog() {
  std::thread flusher;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    deferred_.signalAll();
    flusher.swap(flusher_);
  }
  if (flusher.joinable()) flusher.join();
  flush();
}

void RdLog::setFlag(const std::string& flag) {
  silenced_ = flag == "0";
}

std::string ctimeText(std::time_t t) {
  // Entries come many to a second: the text of the last second is kept.
  thread_local std::time_t lastTime = -1;
  thread_local std::string lastText;
  if (t == lastTime) return lastText;
  std::tm tm = platform::toLocalTime(t);
  // Fixed English abbreviations, as ctime prints them whatever the locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                1900 + tm.tm_year);
  lastTime = t;
  lastText = buf;
  return lastText;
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

std::string RdLog::folder(int64_t now) {
  if (folder_.empty() || now - folderAt_ >= limits_.recheckMs) {
    folder_ = env_->logFolder();
    folderAt_ = now;
  }
  return folder_;
}

platform::LogFile* RdLog::file(OpenLog& log, const std::string& parent, const std::string& folder,
                               const std::string& name, int64_t now) {
  std::string path = folder + "/" + name;
  if (log.file && log.path == path) {
    if (now - log.checkedAt < limits_.recheckMs) return log.file.get();
    if (env_->logFolderUsable(folder) && log.file->stillAt(path)) {
      log.checkedAt = now;
      return log.file.get();
    }
  }
  log.file.reset();
  // The parent folder is checked before anything is made inside it.
  if ((!parent.empty() && !env_->logFolderUsable(parent)) || !env_->logFolderUsable(folder))
    return nullptr;
  log.file = env_->openLogFile(path);
  log.path = path;
  log.checkedAt = now;
  return log.file.get();
}

void RdLog::append(OpenLog& log, const std::string& parent, const std::string& folder,
                   const std::string& name, const std::string& text) {
  int64_t now = env_->monotonicMs();
  platform::LogFile* f = file(log, parent, folder, name, now);
  platform::LogAppend r = f ? f->append(text, limits_.maxBytes) : platform::LogAppend::kFailed;
  if (r == platform::LogAppend::kFull) {
    log.file.reset();
    std::string path = folder + "/" + name;
    if (limits_.keep == 0) {
      env_->removeFile(path);
    } else {
      for (int i = limits_.keep - 1; i >= 1; --i)
        env_->renameFile(path + "." + std::to_string(i), path + "." + std::to_string(i + 1));
      env_->renameFile(path, path + ".1");
    }
    f = file(log, parent, folder, name, now);
    r = f ? f->append(text, limits_.maxBytes) : platform::LogAppend::kFailed;
  }
  if (r == platform::LogAppend::kWritten) return;
  log.file.reset();  // the next entry opens and checks everything again
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {
// Deferred entries go out at once when this much has gathered.
constexpr uint64_t kDeferBytes = 64 * 1024;
}  // namespace

void RdLog::submit(Entry entry, Wait wait) {
  std::vector<Entry> batch;
  uint64_t upTo = 0;
  {
    MutexLock lock(&mu_);
    const uint64_t mine = ++queued_;
    queuedBytes_ += entry.text.size();
    queue_.push_back(std::move(entry));
    if (wait == Wait::kLater) {
      if (queuedBytes_ < kDeferBytes && limits_.deferMs > 0 && !stopping_) {
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flusherLoop(); });
        if (queue_.size() == 1) deferred_.signalAll();
        return;
      }
      if (writing_) return;  // the thread writing takes it along
    } else {
      while (writing_ && written_ < mine) writeDone_.wait(&mu_);
      if (written_ >= mine) return;
    }
    writing_ = true;
    batch.swap(queue_);
    queuedBytes_ = 0;
    upTo = queued_;
  }
  writeQueue(std::move(batch), upTo);
}

void RdLog::flush() {
  std::vector<Entry> batch;
  uint64_t upTo = 0;
  {
    MutexLock lock(&mu_);
    const uint64_t all = queued_;
    while (writing_ && written_ < all) writeDone_.wait(&mu_);
    if (written_ >= all || queue_.empty()) return;
    writing_ = true;
    batch.swap(queue_);
    queuedBytes_ = 0;
    upTo = queued_;
  }
  writeQueue(std::move(batch), upTo);
}

void RdLog::writeQueue(std::vector<Entry> batch, uint64_t upTo) {
  // However the write ends (even by an exception), the next writer goes on;
  // what is still queued then goes with the next entry.
  struct Done {
    RdLog* log;
    bool stopped = false;
    ~Done() {
      if (stopped) return;
      MutexLock lock(&log->mu_);
      log->writing_ = false;
      log->writeDone_.signalAll();
    }
  } done{this};
  for (;;) {
    {
      MutexLock files(&fileMu_);
      writeBatch(batch);
    }
    MutexLock lock(&mu_);
    written_ = upTo;
    writeDone_.signalAll();
    // Stop only with the queue empty: deferred entries may have nobody else
    // to write them.
    if (queue_.empty()) {
      writing_ = false;
      done.stopped = true;
      return;
    }
    batch.clear();
    batch.swap(queue_);
    queuedBytes_ = 0;
    upTo = queued_;
  }
}

void RdLog::flusherLoop() {
  for (;;) {
    std::vector<Entry> batch;
    uint64_t upTo = 0;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && queue_.empty()) deferred_.wait(&mu_);
      if (stopping_) return;  // the destructor writes what is left
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.deferMs);
      while (!stopping_ && deferred_.waitUntil(&mu_, due)) {
      }
      if (stopping_) return;
      // Empty: a writer took them; writing: it takes them before it stops.
      if (queue_.empty() || writing_) continue;
      writing_ = true;
      batch.swap(queue_);
      queuedBytes_ = 0;
      upTo = queued_;
    }
    writeQueue(std::move(batch), upTo);
  }
}

void RdLog::writeBatch(const std::vector<Entry>& batch) {
  std::string dir = folder(env_->monotonicMs());
  for (size_t i = 0; i < batch.size();) {
    const Entry& e = batch[i];
    if (!e.month.empty()) {
      // The year folder is only made inside a folder fit for logs.
      append(monthly_, dir, dir + "/" + e.year, e.month + "_log.txt", e.text);
      ++i;
      continue;
    }
    // Consecutive general entries go out in one write when they fit;
    // otherwise one by one, so the cap and rotation fall between entries.
    size_t end = i + 1;
    while (end < batch.size() && batch[end].month.empty()) ++end;
    if (end - i > 1) {
      // One buffer kept for every batch: no large block is made and freed
      // for each (unless one batch was unusually large).
      joined_.clear();
      if (joined_.capacity() > 4 * kDeferBytes) std::string().swap(joined_);
      for (size_t k = i; k < end; ++k) joined_ += batch[k].text;
      platform::LogFile* f = file(general_, std::string(), dir, "RDLogs.txt", env_->monotonicMs());
      if (f != nullptr && f->append(joined_, limits_.maxBytes) == platform::LogAppend::kWritten) {
        i = end;
        continue;
      }
    }
    for (; i < end; ++i) append(general_, std::string(), dir, "RDLogs.txt", batch[i].text);
  }
}

void RdLog::writeLog(const std::string& message, const std::string& flag) {
  if (flag == "0") return;
  submit(Entry{entry(ctimeText(env_->now()), message), std::string(), std::string()}, Wait::kYes);
}

void RdLog::writeLog(const std::string& message) {
  if (silenced_) return;
  submit(Entry{entry(ctimeText(env_->now()), message), std::string(), std::string()}, Wait::kYes);
}

void RdLog::writeLogs(std::initializer_list<std::string> messages) {
  if (silenced_) return;
  std::string when = ctimeText(env_->now());
  std::string joined;
  for (const std::string& m : messages) joined += entry(when, m);
  if (joined.size() <= limits_.maxBytes) {
    submit(Entry{std::move(joined), std::string(), std::string()}, Wait::kLater);
    return;
  }
  for (const std::string& m : messages)
    submit(Entry{entry(when, m), std::string(), std::string()}, Wait::kYes);
}

void RdLog::writeMonthlyLog(const std::string& message) {
  std::string when = ctimeText(env_->now());
  std::string year = when.substr(when.rfind(' ') + 1, 4);
  std::string month = when.substr(4, 3);
  submit(Entry{entry(when, message), year, month}, Wait::kYes);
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
