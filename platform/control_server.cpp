/*
 * Serves the service's side of the control socket. start binds a Unix stream socket that anyone
 * may connect to and runs an accept thread. Each peer is checked by its kernel credentials and
 * against a cap on active connections, then served on a detached thread that reads one line under
 * a deadline and writes the answer from handle. handle parses the line and builds answers from the
 * OperatorUi and the StatusProvider. The destructor wakes the accept thread through a pipe, joins
 * it, and waits on cv_ until active_ reaches zero, since detached threads still use this object.
 */
#include "platform/control_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tavrik::platform {
namespace {

// Loops over partial sends and stops silently on an error or, with MSG_DONTWAIT, on a full socket
// buffer; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendAll(int fd, const std::string& text, int flags) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Looked up on each check, so a change in the group database applies without a restart; an unknown
// group gives nullopt.
std::optional<gid_t> operatorGroupId() {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(kOperatorGroup, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

// The groups the peer's user belongs to by the user database.
std::vector<gid_t> groupsOfUser(uid_t uid, gid_t gid) {
  // An unknown user gives an empty list. getgrouplist returns -1 when 64 entries are too few and
  // sets n to the count needed; the buffer is resized and the call repeated, and counts above
  // 65536 are refused.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) {
    if (n <= 0 || n > 65536) return {};
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) return {};
  }
  // Trimmed to the count actually filled.
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace

ControlServer::ControlServer(OperatorUi* ui, StatusProvider status)
    : ControlServer(ui, std::move(status), Options{}) {}

ControlServer::ControlServer(OperatorUi* ui, StatusProvider status, Options options)
    : ui_(ui), status_(std::move(status)), options_(options) {}

ControlServer::~ControlServer() {
  // One byte on the stop pipe wakes the accept thread's poll.
  if (stopPipe_[1] >= 0) {
    char x = 1;
    ssize_t ignored = ::write(stopPipe_[1], &x, 1);
    (void)ignored;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Detached serving threads capture this; waiting for active_ == 0 keeps mu_, cv_ and ui_ alive
    // until each thread has finished.
    cv_.wait(lock, [this] { return active_ == 0; });
  }
  // Closed only after the join, so the accept thread never polls a closed descriptor.
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
}

bool ControlServer::start(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  // Only an existing socket file is removed; a file of another type stays, and bind then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Anyone may connect; the credential check after accept decides who is
  // served (see the header).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // Saved because close may change errno.
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  listenFd_ = fd;
  // Started only after listenFd_ and stopPipe_ are set, since the loop polls both.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void ControlServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the stop pipe ends the loop, even with connections waiting.
    if (fds[1].revents != 0) return;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or a peer gone before accept: keep serving.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Refusals are written without waiting: a peer that reads nothing must
    // not hold this thread.
    if (!peerAllowed(c)) {
      sendAll(c, controlErrorAnswer(ControlError::kNotAllowed), MSG_DONTWAIT);
      ::close(c);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted and incremented under the lock the finishing threads use to decrement, so at most
      // maxClients are served at once.
      if (active_ >= options_.maxClients) {
        sendAll(c, controlErrorAnswer(ControlError::kBusy), MSG_DONTWAIT);
        ::close(c);
        continue;
      }
      ++active_;
    }
    std::thread([this, c] {
      serveClient(c);
      ::close(c);
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
      cv_.notify_all();  // under the lock: the destructor may be waiting to free cv_
    }).detach();
  }
}

bool ControlServer::peerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  std::optional<gid_t> group = operatorGroupId();
  if (!group) return false;
  return controlPeerAllowed(cred.uid, cred.gid, groupsOfUser(cred.uid, cred.gid), ::geteuid(),
                            group);
}

void ControlServer::serveClient(int fd) {
  // Also a send timeout, so a peer that does not read cannot hold the answer longer: 2000 ms gives
  // {2, 0}, 2500 ms gives {2, 500000}.
  timeval tv{options_.readTimeoutMs / 1000, (options_.readTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // One deadline for the whole line, so a peer trickling a byte at a time still times out.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.readTimeoutMs);
  std::string line;
  char buf[512];
  ControlError error = ControlError::kNone;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      error = ControlError::kTimedOut;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error = ControlError::kTimedOut;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return;  // hung up without asking anything
      break;                     // the last line may come without its line feed
    }
    line.append(buf, static_cast<size_t>(n));
    size_t end = line.find('\n');
    if (end != std::string::npos) {
      // Bytes after the first line feed are discarded.
      line.resize(end);
      break;
    }
    // Checked after appending, so the line may run past the cap by part of a chunk before it is
    // refused.
    if (line.size() >= kMaxControlRequest) {
      error = ControlError::kTooLong;
      break;
    }
  }
  sendAll(fd, error != ControlError::kNone ? controlErrorAnswer(error) : handle(line), 0);
}

std::string ControlServer::handle(const std::string& line) {
  ControlRequest request;
  ControlError error = parseControlRequest(line, &request);
  if (error != ControlError::kNone) return controlErrorAnswer(error);
  switch (request.verb) {
    case ControlVerb::kStatus: {
      // Provider members come before question and messages; empty output adds no comma, so the
      // object stays valid JSON.
      std::string members = status_ ? status_() : std::string();
      return "{\"ok\":true," + (members.empty() ? std::string() : members + ",") +
             "\"question\":" + ui_->questionJson() + ",\"messages\":" + ui_->messagesJson() + "}\n";
    }
    case ControlVerb::kMessages:
      return "{\"ok\":true,\"question\":" + ui_->questionJson() +
             ",\"messages\":" + ui_->messagesJson() + "}\n";
    case ControlVerb::kAnswer:
      error = ui_->answer(request.questionId, request.word);
      break;
    case ControlVerb::kToken:
      error = ui_->answerToken(request.questionId, request.token);
      break;
  }
  // ANSWER and TOKEN carry only success or the refusal the OperatorUi reported.
  return error == ControlError::kNone ? controlOkAnswer() : controlErrorAnswer(error);
}

}  // namespace tavrik::platform
