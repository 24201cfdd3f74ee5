/*
 * Sends one datagram to the service manager's socket, building the Unix address from
 * $NOTIFY_SOCKET itself; each call opens and closes its own socket, so calls share no state.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavrik::platform {

bool notifyServiceManager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  size_t len = std::strlen(name);
  sockaddr_un addr{};
  if (len < 2 || len >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: no terminator, length counts
  // A path's length counts its closing NUL and an abstract name's does not: "/run/n" gives the
  // path offset plus 7.
  socklen_t addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), addrLen);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace tavrik::platform
