/*
 * Connects to the service's Unix stream control socket, sends one request line and reads until the
 * service closes the connection, then keeps only the first line of what arrived. controlSocketPath
 * builds the socket's path from the run folder. controlCall turns connection failures, timeouts
 * and oversized or unterminated answers into ControlClientError values, with one deadline covering
 * the whole read.
 */
#include "platform/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavrik::platform {
namespace {

// Closes the descriptor on every path.
struct Fd {
  int fd;
  // Runs when controlCall returns by any path, so the socket is never left open.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// 1 MiB cap on collected answer bytes; past it the call gives up with kNoAnswer instead of growing
// without bound.
constexpr size_t kMaxAnswer = 1 << 20;

}  // namespace

std::string controlSocketPath(const std::string& runFolder) {
  std::string dir = runFolder;
  // Only one trailing slash is dropped, so "run/" and "run" both give "run/control.sock".
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/control.sock";
}

ControlClientError controlCall(const std::string& path, const std::string& line,
                               std::string* answer, int timeoutMs) {
  answer->clear();
  sockaddr_un addr{};
  // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
  // more cannot be addressed.
  if (path.size() >= sizeof addr.sun_path) return ControlClientError::kNotRunning;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return ControlClientError::kNoAnswer;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EACCES or EPERM means the folder or socket file is closed to this user; any other failure
    // (no file, no listener) counts as not running.
    return errno == EACCES || errno == EPERM ? ControlClientError::kNoAccess
                                             : ControlClientError::kNotRunning;
  }
  // Fixed once after connecting, so timeoutMs bounds the total wait across all reads, not each
  // poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string request = line + "\n";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a refusal closes early: its answer is still there to read
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    // Recomputed each round, so a poll interrupted by EINTR resumes with only the time still left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return ControlClientError::kNoAnswer;
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ControlClientError::kNoAnswer;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error stops collecting; the result then depends on whether a line
    // feed arrived.
    if (n <= 0) break;
    answer->append(buf, static_cast<size_t>(n));
    if (answer->size() > kMaxAnswer) return ControlClientError::kNoAnswer;
  }
  // An answer with no line feed is incomplete; anything after the first line is dropped.
  size_t end = answer->find('\n');
  if (end == std::string::npos) return ControlClientError::kNoAnswer;
  answer->resize(end);
  return ControlClientError::kNone;
}

}  // namespace tavrik::platform
