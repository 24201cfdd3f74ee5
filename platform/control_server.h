// The control socket: a Unix stream socket in the run folder through which
// the operator's programs read the service's state and answer its questions.
// Each connection sends one request line and gets one answer (see
// control_protocol.h). The peer's credentials decide who may use it; file
// modes do not, because the service's own user cannot hand the socket to the
// operators' group it is no member of.
//
// Bounded on every side: a request line is capped, a peer has a few seconds
// to send it, only a few connections are served at once, and the answers are
// built from state under short locks, so no peer can stall the lifecycle or
// the listener.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/control_protocol.h"
#include "platform/operator_ui.h"

namespace tavrik::platform {

// Members of the status object (JSON without its braces), rendered by the
// service: platform knows nothing of its state.
using StatusProvider = std::function<std::string()>;

// Group whose members may use the socket besides root and the service's user.
constexpr char kOperatorGroup[] = "tavrik-rd-admin";

class ControlServer {
 public:
  struct Options {
    int maxClients = 4;
    int readTimeoutMs = 2000;
  };

  ControlServer(OperatorUi* ui, StatusProvider status);
  ControlServer(OperatorUi* ui, StatusProvider status, Options options);
  // Stops accepting and waits for the connections being served.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (a socket left there by an earlier run is replaced: the
  // caller holds the instance lock) and serves on a thread of its own.
  // False with errno set when the socket cannot be made.
  bool start(const std::string& path);

  // The answer line to one request line.
  std::string handle(const std::string& line);

 private:
  void acceptLoop();
  void serveClient(int fd);
  bool peerAllowed(int fd);

  OperatorUi* ui_;
  StatusProvider status_;
  Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace tavrik::platform
