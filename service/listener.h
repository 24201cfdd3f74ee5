// The loopback listener of the RD API: binds 127.0.0.1 at the first free port
// of a range and serves plain HTTP or HTTPS. Each accepted connection gets its
// own thread, which reads one request, answers it and closes the connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"
#include "service/listener_request.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrik {

// Answers one RD API request. `firstVariant` is true when the "SrNoTag"
// setting is "1". `rdHost` is the host this request's answers name: the bound
// "127.0.0.1:<port>", or in HTTPS mode the request's own "Host: " value.
using RequestHandler = std::function<std::string(const std::string& path, const std::string& body,
                                                 bool firstVariant, const std::string& rdHost)>;

struct ListenerOptions {
  // A request must arrive whole within this time; what came by then is used.
  int readTimeoutMs = 5000;
  // Longer requests are refused (connection closed, one log line).
  size_t maxRequestBytes = 64 * 1024;
  // Connection threads alive at once; further clients wait in the listen queue.
  int maxConnections = 64;
  int backlog = 128;
};

// Outcome of reading one request.
struct ReceivedRequest {
  std::string text;
  bool tooLarge = false;
};

class Listener {
 public:
  Listener(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
           ListenerOptions options = ListenerOptions());
  // Stops accepting and waits until every connection thread has finished.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // HTTPS set-up: loads "server.key" and "server.crt" (the certificate, then
  // the rest of its chain) from `folder` and creates the TLS context. 0, or
  // -1 after logging the cause, with a short reason in *problem. Without it
  // the listener serves plain HTTP.
  int setUpTls(const std::string& folder, std::string* problem = nullptr);

  // Binds the first free port of [firstPort, lastPort] on 127.0.0.1 and sets
  // rdHost. The bound port, -1 when no socket can be made, -2 when no port of
  // the range can be bound.
  int openListener(int firstPort, int lastPort);

  // Accept loop on the calling thread. Returns 0 when accept fails for good or
  // after stop().
  int serve();
  // Thread-safe; makes serve() return.
  void stop();

  ListenerMode mode() const {
    return tls_ == nullptr ? ListenerMode::kPlain : ListenerMode::kHttps;
  }

 private:
  class Connection;

  void serveConnection(int fd);
  void answer(Connection& conn, const std::string& text);
  ReceivedRequest receiveRequest(Connection& conn);
  bool waitForSlot();
  void connectionDone();

  platform::Env* env_;
  ServiceState& state_;
  RdLog& log_;
  RequestHandler handler_;
  ListenerOptions options_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrik
