#include "core/rd_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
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
  std::regex form(
      R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n :Inside initServer\n)");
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
                           &monthly)
                  .ok());
  EXPECT_NE(monthly.find(" :monthly\n"), std::string::npos);
}

TEST(RdLog, ConcurrentWritersNeverInterleave) {
  testing::TestEnv env;
  RdLog log(&env);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        log.writeLog("thread" + std::to_string(t) + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  std::string text = env.readLog();
  std::regex entry(
      R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n :thread\dx{300}\n)");
  size_t count = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
       it != std::sregex_iterator(); ++it)
    ++count;
  EXPECT_EQ(count, 1600u);
  EXPECT_EQ(text.size(), 1600u * (25 + 2 + 7 + 300 + 1));
}

// Every file of a log in rotation order, oldest first.
std::string rotatedText(testing::TestEnv& env, const std::string& path, int keep) {
  std::string all;
  for (int i = keep + 1; i >= 0; --i) {
    std::string name = i == 0 ? path : path + "." + std::to_string(i);
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;
    EXPECT_LE(i, keep) << "more rotated files than kept: " << name;
    EXPECT_LE(static_cast<uint64_t>(st.st_size), 4096u) << name;
    std::string text;
    EXPECT_TRUE(env.readFile(name, &text).ok());
    all += text;
  }
  return all;
}

// Many threads writing past the cap many times over: every file stays under
// it, at most `keep` old files remain, and what remains is whole entries in
// each thread's order, the newest last.
TEST(RdLog, CappedFilesRotateWithEntriesWholeAndInOrder) {
  testing::TestEnv env;
  RdLog log(&env, LogLimits{4096, 3});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string m =
            "t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(60, 'x');
        log.writeLog(m);
        log.writeMonthlyLog(m);
      }
    });
  for (auto& th : threads) th.join();

  std::string when = ctimeText(env.now());
  for (std::string path :
       {env.logFolder() + "/RDLogs.txt",
        env.logFolder() + "/" + when.substr(20, 4) + "/" + when.substr(4, 3) + "_log.txt"}) {
    SCOPED_TRACE(path);
    std::string text = rotatedText(env, path, 3);
    std::regex entry(
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n :t(\d) n(\d+) x{60}\n)");
    int last[4] = {-1, -1, -1, -1};
    size_t covered = 0, count = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
      int t = std::stoi((*it)[1]);
      int n = std::stoi((*it)[2]);
      EXPECT_GT(n, last[t]);
      last[t] = n;
      covered += it->length();
      ++count;
    }
    EXPECT_EQ(covered, text.size());  // nothing but whole entries
    EXPECT_GT(count, 100u);           // three full old files and the current one
    // The newest entry is kept: the last write of the thread that ended last.
    EXPECT_NE(text.rfind(" n299 "), std::string::npos);
    EXPECT_EQ(text.size() - text.rfind(" n299 "), 6 + 60 + 1u);
  }
}

TEST(RdLog, OneEntryLongerThanTheCapIsCut) {
  testing::TestEnv env;
  RdLog log(&env, LogLimits{1024, 1});
  log.writeLog("before");
  log.writeLog(std::string(5000, 'y'));
  std::string text = env.readLog();
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.back(), '\n');
  std::string old;
  ASSERT_TRUE(env.readFile(env.logFolder() + "/RDLogs.txt.1", &old).ok());
  EXPECT_NE(old.find(" :before\n"), std::string::npos);
}

TEST(RdLog, FilesAndFoldersAreForOwnerAndGroupOnly) {
  testing::TestEnv env;
  ::umask(022);
  ::chmod(env.logFolder().c_str(), 0755);  // as an older version made it
  RdLog log(&env);
  log.writeLog("general");
  log.writeMonthlyLog("monthly");
  std::string when = ctimeText(env.now());
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {env.logFolder(), 0750},
      {env.logFolder() + "/RDLogs.txt", 0640},
      {env.logFolder() + "/" + when.substr(20, 4), 0750},
      {env.logFolder() + "/" + when.substr(20, 4) + "/" + when.substr(4, 3) + "_log.txt", 0640},
  };
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

// A folder or file another user could have placed or can change is not
// written: the entry goes to standard error and the target stays untouched.
TEST(RdLog, UnsafeFolderOrFileIsNotWritten) {
  testing::TestEnv env;
  const std::string dir = env.logFolder();
  const std::string elsewhere = env.root + "/elsewhere";
  const std::string victim = env.root + "/victim";
  // Each arranges one hazard; false when this run cannot (not root).
  struct Case {
    const char* name;
    std::function<bool()> arrange;
  } cases[] = {
      {"folder is a symbolic link",
       [&] {
         ::rmdir(dir.c_str());
         ::mkdir(elsewhere.c_str(), 0750);
         return ::symlink(elsewhere.c_str(), dir.c_str()) == 0;
       }},
      {"folder writable by others", [&] { return ::chmod(dir.c_str(), 0777) == 0; }},
      {"folder owned by another user",
       [&] { return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0; }},
      {"log file is a symbolic link",
       [&] { return ::symlink(victim.c_str(), (dir + "/RDLogs.txt").c_str()) == 0; }},
      {"log file is a second name of another file",
       [&] { return ::link(victim.c_str(), (dir + "/RDLogs.txt").c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' '" + elsewhere + "'").c_str()), 0);
    ::mkdir(dir.c_str(), 0750);
    ASSERT_TRUE(env.writeFileAtomic(victim, "untouched", false).ok());
    if (!c.arrange()) {
      std::cerr << "not checked here (needs root): " << c.name << "\n";
      continue;
    }
    RdLog log(&env);
    ::testing::internal::CaptureStderr();
    log.writeLog("secretless entry");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" :secretless entry\n"), std::string::npos);
    std::string text;
    EXPECT_TRUE(env.readFile(victim, &text).ok());
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(env.fileExists(elsewhere + "/RDLogs.txt"));
  }
}

// The file stays open between entries; what others do to it or its folder
// meanwhile is noticed at the next check (here: every entry).
TEST(RdLog, ChangesWhileTheFileIsOpenAreNoticedAtTheNextCheck) {
  testing::TestEnv env;
  const std::string dir = env.logFolder();
  const std::string path = dir + "/RDLogs.txt";
  const std::string victim = env.root + "/victim";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool toFile;  // the entry lands in a fresh RDLogs.txt (else on standard error)
  } cases[] = {
      {"file moved away", [&] { ::rename(path.c_str(), (dir + "/moved.txt").c_str()); }, true},
      {"file removed", [&] { ::unlink(path.c_str()); }, true},
      {"file replaced by a symbolic link",
       [&] {
         ::unlink(path.c_str());
         ::symlink(victim.c_str(), path.c_str());
       },
       false},
      {"folder made writable by others", [&] { ::chmod(dir.c_str(), 0777); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    ASSERT_TRUE(env.writeFileAtomic(victim, "untouched", false).ok());
    RdLog log(&env, LogLimits{10 * 1024 * 1024, 3, 0});
    log.writeLog("first");
    ASSERT_NE(env.readLog().find(" :first\n"), std::string::npos);
    c.arrange();
    ::testing::internal::CaptureStderr();
    log.writeLog("second");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string text;
    EXPECT_TRUE(env.readFile(victim, &text).ok());
    EXPECT_EQ(text, "untouched");
    if (c.toFile) {
      EXPECT_TRUE(env.readFile(path, &text).ok());
      EXPECT_EQ(text.find(" :first\n"), std::string::npos);
      EXPECT_NE(text.find(" :second\n"), std::string::npos);
    } else {
      EXPECT_NE(err.find(" :second\n"), std::string::npos);
    }
  }
}

// Between checks the open file is used as it is: an entry costs one write.
TEST(RdLog, OpenFileIsTrustedUntilTheNextCheck) {
  testing::TestEnv env;
  const std::string path = env.logFolder() + "/RDLogs.txt";
  RdLog log(&env, LogLimits{10 * 1024 * 1024, 3, 3600 * 1000});
  log.writeLog("first");
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  log.writeLog("second");
  std::string text;
  EXPECT_TRUE(env.readFile(path + ".moved", &text).ok());
  EXPECT_NE(text.find(" :second\n"), std::string::npos);
  EXPECT_FALSE(env.fileExists(path));
}

// A log file whose first append waits at a gate and then does what the test
// says: the state of another thread's write, held still.
class GatedEnv : public testing::TestEnv {
 public:
  enum class Then { kWrite, kThrow };
  explicit GatedEnv(Then then) : then_(then) {}

  std::unique_ptr<platform::LogFile> openLogFile(const std::string& path) override {
    struct Gated : platform::LogFile {
      GatedEnv* env;
      std::unique_ptr<platform::LogFile> file;
      platform::LogAppend append(const std::string& text, uint64_t maxBytes) override {
        std::unique_lock<std::mutex> lock(env->gateMu_);
        if (!env->held_) {
          env->held_ = true;
          env->gateCv_.notify_all();
          env->gateCv_.wait(lock, [this] { return env->open_; });
          if (env->then_ == Then::kThrow) throw std::runtime_error("write failed");
        }
        return file->append(text, maxBytes);
      }
      bool stillAt(const std::string& p) override { return file->stillAt(p); }
    };
    auto g = std::make_unique<Gated>();
    g->env = this;
    g->file = testing::TestEnv::openLogFile(path);
    return g;
  }
  void awaitHeld() {
    std::unique_lock<std::mutex> lock(gateMu_);
    gateCv_.wait(lock, [this] { return held_; });
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(gateMu_);
    open_ = true;
    gateCv_.notify_all();
  }

 private:
  const Then then_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool held_ = false, open_ = false;
};

// While one thread writes, an answered request's entries are queued without
// waiting and go out, in order, before the next entry that must be written.
// If that write throws instead, they still go out with the next entry.
TEST(RdLog, QueuedWhileAnotherWritesAndWrittenInOrder) {
  for (GatedEnv::Then then : {GatedEnv::Then::kWrite, GatedEnv::Then::kThrow}) {
    SCOPED_TRACE(then == GatedEnv::Then::kWrite ? "write" : "throw");
    GatedEnv env(then);
    RdLog log(&env);
    std::thread writer([&] {
      try {
        log.writeLog("first");
      } catch (const std::runtime_error&) {
      }
    });
    env.awaitHeld();
    auto quick = std::async(std::launch::async, [&] { log.writeLogs({"quick1", "quick2"}); });
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a quick answer's entries waited for another thread's write";
    env.openGate();
    writer.join();
    log.writeLog("last");
    std::string text = env.readLog();
    size_t q1 = text.find(" :quick1\n"), q2 = text.find(" :quick2\n"), last = text.find(" :last\n");
    ASSERT_NE(q1, std::string::npos) << text;
    EXPECT_LT(q1, q2);
    EXPECT_LT(q2, last);
    size_t first = text.find(" :first\n");
    if (then == GatedEnv::Then::kWrite)
      EXPECT_LT(first, q1) << text;
    else
      EXPECT_EQ(first, std::string::npos) << text;
  }
}

// An answered request's entries wait for the next entry that must be
// written, for 64 KiB of them, for flush() or for the end of the log, and
// always go out in order.
TEST(RdLog, DeferredEntriesGoOutWithTheNextWriteOrWhenEnough) {
  testing::TestEnv env;
  auto count = [&](const std::string& what) {
    std::string text = env.readLog();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  {
    RdLog log(&env, LogLimits{10 * 1024 * 1024, 3, 1000, 3600 * 1000});
    log.writeLogs({"answered1", "closed1"});
    EXPECT_EQ(count(" :answered1\n"), 0u);  // nothing due yet: one write serves many
    log.writeLog("device request");
    std::string text = env.readLog();
    EXPECT_LT(text.find(" :answered1\n"), text.find(" :closed1\n"));
    EXPECT_LT(text.find(" :closed1\n"), text.find(" :device request\n")) << text;

    // 64 KiB gathered go out at once, in order.
    for (int i = 0; i < 700; ++i)
      log.writeLogs({"bulk" + std::to_string(i) + std::string(60, 'x')});
    EXPECT_GE(count(std::string(60, 'x')), 600u);
    log.flush();
    EXPECT_EQ(count(std::string(60, 'x')), 700u);
    text = env.readLog();
    EXPECT_LT(text.find(" :bulk698x"), text.find(" :bulk699x"));

    log.writeLogs({"at the end"});
  }
  EXPECT_EQ(count(" :at the end\n"), 1u);  // written by the destructor
}

// With nothing else to write, deferred entries go out after deferMs.
TEST(RdLog, DeferredEntriesGoOutByThemselves) {
  testing::TestEnv env;
  RdLog log(&env, LogLimits{10 * 1024 * 1024, 3, 1000, 20});
  log.writeLogs({"answered", "closed"});
  std::string text;
  for (int i = 0; i < 200 && text.find(" :closed\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = env.readLog();
  }
  EXPECT_LT(text.find(" :answered\n"), text.find(" :closed\n"));
  EXPECT_NE(text.find(" :closed\n"), std::string::npos) << "not written within 2 s";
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
