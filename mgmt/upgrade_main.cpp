// tavrik-rd-upgrade: the root one-shot that installs a package the service
// handed over in <state folder>/update/ ("tavrik-rd.deb", its ".sig" and,
// last, "request" naming the version). Everything in that folder was written
// by the unprivileged service, so nothing there is trusted: files are opened
// without following links, copied into a private folder of this process and
// checked again (signature, name, architecture, version newer than the
// installed one) before the package manager sees the copy. The key stores go
// only after the package is installed, so the new version registers anew;
// any failure leaves them. "request" is removed on every path and "result"
// says what happened ("installed <version>" or "failed: <reason>").
//
//   tavrik-rd-upgrade [--state-dir DIR] [--dpkg PROGRAM] [--dpkg-query PROGRAM]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/deployment.h"
#include "keystore/key_store_names.h"
#include "mgmt/deb_package.h"
#include "mgmt/deb_version.h"

namespace {

using tavrik::mgmt::checkPackage;
using tavrik::mgmt::kMaxPackageBytes;
using tavrik::mgmt::kPackageSignatureBytes;
using tavrik::mgmt::PackageError;
using tavrik::mgmt::packageErrorText;

constexpr char kPackageFile[] = "tavrik-rd.deb";
constexpr char kSignatureFile[] = "tavrik-rd.deb.sig";
constexpr char kRequestFile[] = "request";
constexpr char kResultFile[] = "result";
const char* const kKeyStores[] = {tavrik::kKeyStoreFile, tavrik::kTempKeyStoreFile};

void note(const std::string& line) {
  std::fprintf(stderr, "tavrik-rd-upgrade: %s\n", line.c_str());
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A folder only this process can enter, removed with its files at the end.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/tavrik-rd-upgrade.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    ::unlink((path_ + "/" + kPackageFile).c_str());
    ::rmdir(path_.c_str());
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens a regular file of `dir` without following a link and without
// blocking on a pipe.
int openRegular(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads at most `limit` bytes; false on error or when there are more.
bool readBounded(int fd, size_t limit, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

// Copies `name` of `dir` into a new file `to`, at most `limit` bytes.
bool copyIn(int dir, const char* name, const std::string& to, uint64_t limit) {
  Fd from(openRegular(dir, name));
  if (!from.ok()) return false;
  Fd dest(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dest.ok()) return false;
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dest.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
  return ::fsync(dest.get()) == 0;
}

// Runs `argv` without a shell, in a fixed environment; its standard output
// goes to `out` (at most 4 KB) when given. The exit status, -1 when it did
// not run or ended by a signal.
int run(const std::vector<std::string>& argv, std::string* out) {
  int pipeFds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  // Made before fork: the child only execs.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char frontend[] = "DEBIAN_FRONTEND=noninteractive";
  char* env[] = {path, frontend, nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    if (out != nullptr) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    if (out != nullptr) ::dup2(pipeFds[1], 1);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(pipeFds[1]);
    Fd reader(pipeFds[0]);
    if (!readBounded(reader.get(), 4096, out)) out->clear();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Options {
  std::string stateDir = "/var/lib/tavrik-rd";
  std::string dpkg = "/usr/bin/dpkg";
  std::string dpkgQuery = "/usr/bin/dpkg-query";
};

// The whole check and installation; "installed <version>" or the reason.
bool install(const Options& o, int stateDir, int updateDir, std::string* outcome) {
  Fd request(openRegular(updateDir, kRequestFile));
  std::string text;
  if (!request.ok() || !readBounded(request.get(), 128, &text)) {
    *outcome = "no readable request";
    return false;
  }
  std::string version = text.substr(0, text.find('\n'));
  if (!tavrik::mgmt::isValidDebVersion(version)) {
    *outcome = "request names no valid version";
    return false;
  }

  PrivateFolder folder;
  if (folder.path().empty()) {
    *outcome = "no private folder";
    return false;
  }
  std::string copy = folder.path() + "/" + kPackageFile;
  if (!copyIn(updateDir, kPackageFile, copy, kMaxPackageBytes)) {
    *outcome = "package missing, unreadable or too large";
    return false;
  }
  Fd sigFd(openRegular(updateDir, kSignatureFile));
  std::string signature;
  if (!sigFd.ok() || !readBounded(sigFd.get(), kPackageSignatureBytes, &signature)) {
    signature.clear();  // checked below as a missing signature
  }

  std::string installed;
  if (run({o.dpkgQuery, "-W", "-f=${Version}", tavrik::mgmt::kPackageName}, &installed) != 0 ||
      installed.empty()) {
    *outcome = "installed version unknown";
    return false;
  }
  PackageError e =
      checkPackage(copy, signature, tavrik::deployment().updatePublicKey, version, installed);
  if (e != PackageError::kNone) {
    *outcome = packageErrorText(e);
    return false;
  }
  note("installing " + version + " over " + installed);
  int rc = run({o.dpkg, "-i", copy}, nullptr);
  if (rc != 0) {
    *outcome = "package manager failed with status " + std::to_string(rc);
    return false;
  }
  // Installed: the new version registers anew with fresh key stores.
  for (const char* name : kKeyStores) ::unlinkat(stateDir, name, 0);
  *outcome = "installed " + version;
  return true;
}

// "result" replaced as a whole; a link planted under the temporary name is
// removed, not followed.
void writeResult(int updateDir, const std::string& line) {
  const char* tmp = "result.tmp";
  ::unlinkat(updateDir, tmp, 0);
  Fd fd(::openat(updateDir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    note("cannot write the result");
    return;
  }
  std::string text = line + "\n";
  bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd.get()) == 0 && ::renameat(updateDir, tmp, updateDir, kResultFile) == 0;
  if (!ok) note("cannot write the result");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string* target = a == "--state-dir"    ? &o.stateDir
                          : a == "--dpkg"       ? &o.dpkg
                          : a == "--dpkg-query" ? &o.dpkgQuery
                                                : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: tavrik-rd-upgrade [--state-dir DIR] [--dpkg PROGRAM] "
                   "[--dpkg-query PROGRAM]\n");
      return 2;
    }
    *target = argv[++i];
  }
  ::umask(077);
  Fd stateDir(::open(o.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stateDir.ok()) {
    note("cannot open the state folder " + o.stateDir);
    return 1;
  }
  Fd updateDir(::openat(stateDir.get(), "update", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!updateDir.ok()) {
    note("cannot open the update folder");
    return 1;
  }
  std::string outcome;
  bool ok = install(o, stateDir.get(), updateDir.get(), &outcome);
  // The request is used up whatever happened; the package goes with it.
  for (const char* name : {kRequestFile, kPackageFile, kSignatureFile}) {
    ::unlinkat(updateDir.get(), name, 0);
  }
  std::string line = ok ? outcome : "failed: " + outcome;
  note(line);
  writeResult(updateDir.get(), line);
  return ok ? 0 : 1;
}
