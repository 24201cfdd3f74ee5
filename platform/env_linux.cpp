// Linux implementation of the platform layer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/operator_ui.h"

namespace tavrik::platform {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// A per-user state folder under $HOME, so a developer's run of a flat folder
// still logs somewhere of its own. The caller makes sure $HOME is set.
std::string userStateFolder(const std::string& leaf) {
  std::string home = envOr("HOME", "");
  std::string base = envOr("XDG_STATE_HOME", home + "/.local/state");
  ::mkdir((home + "/.local").c_str(), 0750);
  ::mkdir(base.c_str(), 0750);
  ::mkdir((base + "/tavrik-rd").c_str(), 0750);
  return base + "/tavrik-rd/" + leaf;
}

class PosixLogFile : public LogFile {
 public:
  PosixLogFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixLogFile() override { ::close(fd_); }
  PosixLogFile(const PosixLogFile&) = delete;
  PosixLogFile& operator=(const PosixLogFile&) = delete;

  LogAppend append(const std::string& contents, uint64_t maxBytes) override {
    // The size is our own count between checks (stillAt reads it again): an
    // entry then costs one write.
    if (size_ > 0 && size_ + contents.size() > maxBytes) return LogAppend::kFull;
    // One write call per entry keeps entries whole even across processes.
    ssize_t w = ::write(fd_, contents.data(), contents.size());
    if (w > 0) size_ += static_cast<uint64_t>(w);
    return w == static_cast<ssize_t>(contents.size()) ? LogAppend::kWritten : LogAppend::kFailed;
  }

  bool stillAt(const std::string& path) override {
    struct stat open, named;
    if (::fstat(fd_, &open) != 0 || open.st_nlink != 1 || ::lstat(path.c_str(), &named) != 0 ||
        open.st_dev != named.st_dev || open.st_ino != named.st_ino)
      return false;
    size_ = static_cast<uint64_t>(open.st_size);  // another process may append too
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

class LinuxEnv : public Env {
 public:
  LinuxEnv() {
    const char* scale = std::getenv("TAVRIK_TIME_SCALE");
    if (scale != nullptr) {
      double s = std::atof(scale);
      if (s >= 0.0 && s <= 1.0) timeScale_ = s;
    }
  }

  std::time_t now() override { return std::time(nullptr); }

  void sleepMs(int64_t ms) override {
    if (ms <= 0) return;
    auto scaled = static_cast<int64_t>(static_cast<double>(ms) * timeScale_);
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
  }

  int64_t monotonicMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  std::string programFolder() override {
    // Looked up once: the executable's folder cannot change under a running
    // process (an upgrade replacing the file leaves the link "... (deleted)").
    static const std::string folder = [] {
      std::vector<char> buf(4096);
      ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
      if (n <= 0) return std::string("./");
      std::string path(buf.data(), static_cast<size_t>(n));
      auto slash = path.rfind('/');
      return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }();
    return folder;
  }

  std::string configFolder() override {
    return withSlash(placed("TAVRIK_CONFIG_DIR", "CONFIGURATION_DIRECTORY", "/etc/tavrik-rd"));
  }

  std::string stateFolder() override {
    return withSlash(placed("TAVRIK_STATE_DIR", "STATE_DIRECTORY", "/var/lib/tavrik-rd"));
  }

  std::string logFolder() override {
    std::string chosen = chosenDir("TAVRIK_LOG_DIR", "LOGS_DIRECTORY");
    if (!chosen.empty()) return chosen;
    if (!flatLayout()) return "/var/log/tavrik-rd";
    // Never created from here: only the package makes the system folder.
    if (::access("/var/log/tavrik-rd", W_OK) == 0) return "/var/log/tavrik-rd";
    // A user without a home gets no log folder (the log goes to standard
    // error), never one under a folder every user can write.
    if (std::getenv("HOME") == nullptr || *std::getenv("HOME") == '\0') return {};
    return userStateFolder("log");
  }

  std::string runFolder() override {
    std::string chosen = chosenDir("TAVRIK_RUN_DIR", "RUNTIME_DIRECTORY");
    if (!chosen.empty()) return chosen;
    if (!flatLayout()) return "/run/tavrik-rd";
    // A flat folder keeps its lock beside its logs: one instance per log
    // folder, which tests redirect per run; without a log folder, in itself.
    std::string log = logFolder();
    if (!log.empty()) return log;
    std::string prog = programFolder();
    return prog.substr(0, prog.size() - 1);
  }

  std::string updateFolder() override {
    const char* v = std::getenv("TAVRIK_UPDATE_DIR");
    if (v != nullptr && *v != '\0') return v;
    return stateFolder() + "update";
  }

  bool fileExists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  Status readFile(const std::string& path, std::string* contents) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno(path, errno);
    std::string data;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Status failed = Status::FromErrno(path, errno);
        ::close(fd);
        return failed;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *contents = std::move(data);
    return Status::OK();
  }

  Status writeFileAtomic(const std::string& path, const std::string& contents,
                         bool ownerOnly) override {
    std::string tmpl = path + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return Status::FromErrno(path, errno);
    int err = ::fchmod(fd, ownerOnly ? 0600 : 0644) == 0 ? 0 : errno;
    size_t done = 0;
    while (err == 0 && done < contents.size()) {
      ssize_t w = ::write(fd, contents.data() + done, contents.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
      } else if (w == 0) {
        err = EIO;
      } else {
        done += static_cast<size_t>(w);
      }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(name.data(), path.c_str()) != 0) err = errno;
    if (err == 0) return Status::OK();
    ::unlink(name.data());
    return Status::FromErrno(path, err);
  }

  Status removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Status::OK();
    return Status::FromErrno(path, errno);
  }

  bool logFolderUsable(const std::string& folder) override {
    if (folder.empty()) return false;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(folder.c_str(), flags);
    if (fd < 0 && errno == ENOENT && ::mkdir(folder.c_str(), 0750) == 0)
      fd = ::open(folder.c_str(), flags);
    if (fd < 0) return false;  // missing, not a folder, or a symbolic link
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
              (st.st_mode & S_IWOTH) == 0;
    // Ours and open to others for reading: close it to them.
    if (ok && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXO) != 0)
      ::fchmod(fd, st.st_mode & 07770);
    ::close(fd);
    return ok;
  }

  std::unique_ptr<LogFile> openLogFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    struct stat st;
    // A regular file with no second name: a hard link planted here must not
    // make us write into some other file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return nullptr;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 0137) != 0) ::fchmod(fd, 0640);
    return std::make_unique<PosixLogFile>(fd, static_cast<uint64_t>(st.st_size));
  }

  bool renameFile(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  Status createDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) == 0) return Status::OK();
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::OK();
    }
    return Status::FromErrno(path, err == EEXIST ? ENOTDIR : err);
  }

  std::string fileIdentity(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    char text[96];
    std::snprintf(text, sizeof text, "%ju:%ju:%jd:%jd.%09ld", static_cast<uintmax_t>(st.st_dev),
                  static_cast<uintmax_t>(st.st_ino), static_cast<intmax_t>(st.st_size),
                  static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return text;
  }

  std::unique_ptr<InstanceLock> acquireInstanceLock(const std::string& name) override {
    // Owner-only and never through a link: another user can neither take the
    // lock nor point it at a file of ours.
    std::string dir = runFolder();
    createDir(dir);
    std::string path = dir + "/" + name + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<FlockInstanceLock>(fd);
  }

  Status machineId(std::string* id) override {
    std::string path = envOr("TAVRIK_MACHINE_ID_FILE", "/etc/machine-id");
    std::string text;
    Status read = readFile(path, &text);
    if (!read.ok()) return read;
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.empty()) return Status::Invalid(path, "empty");
    *id = text;
    return Status::OK();
  }

  void beep() override {
    // A terminal bell where the service has a terminal; nothing otherwise.
    int fd = ::open("/dev/tty", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, "\a", 1);
    (void)ignored;
    ::close(fd);
  }

  // No desktop dialogs here: the operator answers over the control socket.
  UserInterface& ui() override { return processOperatorUi(); }

  [[noreturn]] void exitProcess(int code) override {
    std::fflush(nullptr);
    ::_exit(code);
  }

 private:
  // The settings file beside the executable marks a flat program folder.
  bool flatLayout() {
    struct stat st;
    return ::stat((programFolder() + "ConfigSettings.ini").c_str(), &st) == 0;
  }

  // Our own variable first; systemd's only for an installed package, so a
  // flat folder started from a unit keeps its files together.
  std::string chosenDir(const char* ours, const char* systemds) {
    std::string v = envOr(ours, "");
    if (!v.empty() || flatLayout()) return v;
    v = envOr(systemds, "");
    // systemd lists several folders separated by ':' when a unit names several.
    return v.substr(0, v.find(':'));
  }

  std::string placed(const char* ours, const char* systemds, const char* system) {
    std::string chosen = chosenDir(ours, systemds);
    if (!chosen.empty()) return chosen;
    return flatLayout() ? programFolder() : system;
  }

  static std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
  }

  double timeScale_ = 1.0;
};

}  // namespace

Env* Env::Default() {
  static Env* env = new LinuxEnv();  // never destroyed: threads may outlive main
  return env;
}

}  // namespace tavrik::platform
