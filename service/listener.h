// The loopback listener of the RD API: binds 127.0.0.1 at the first free port
// of a range and serves plain HTTP or HTTPS, one request per connection.
//
// A few reader threads (one per processor, the caller of serve() among them)
// accept connections and read them without blocking, all at once, until each
// holds a whole request: the TLS handshake and the request share one deadline
// from the moment of accept, so a client sending a byte a second, or stalling
// its handshake, is cut when that deadline passes and never holds a thread
// meanwhile. Requests that never wait for the device (discovery, preflights,
// other methods) are answered by the reader at once; the rest go to a bounded
// pool of workers, which run the handler and write the answer. The handler
// must therefore answer RDSERVICE without blocking.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"
#include "service/listener_request.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrik {

// Answers one RD API request: `method` is one of the three RD methods, which
// decides what is answered (routeRdCall); `path` is the request's path.
// `firstVariant` is true when the "SrNoTag" setting is "1". `rdHost` is the
// host this request's answers name: the bound "127.0.0.1:<port>", or in HTTPS
// mode the request's own "Host: " value. Preflights never reach it.
using RequestHandler = std::function<std::string(const std::string& method, const std::string& path,
                                                 const std::string& body, bool firstVariant,
                                                 const std::string& rdHost)>;

struct ListenerOptions {
  // From accept on, the TLS handshake and the whole request must arrive within
  // this time; what came by then is used (nothing came: closed unanswered).
  int readTimeoutMs = 5000;
  // Longer requests are refused (connection closed, one log line).
  size_t maxRequestBytes = 64 * 1024;
  // Threads accepting, reading and answering discovery (0: one per
  // processor, at most 4).
  int readers = 0;
  // Workers answering device requests at once (DEVICEINFO and CAPTURE
  // handler calls run on them).
  int workers = 16;
  // Connections open at once (being read, queued or answered); while that
  // many are open, further clients wait in the listen queue.
  int maxOpen = 4096;
  int backlog = 512;
};

class Listener {
 public:
  Listener(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
           ListenerOptions options = ListenerOptions());
  // Stops serving; serve() has already waited for its workers.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // HTTPS set-up: loads "server.key" and "server.crt" (the certificate, then
  // the rest of its chain) from `folder` and creates the TLS context (TLS 1.2
  // or later, forward-secret AEAD suites only). 0, or -1 after logging the
  // cause, with a short reason in *problem. Without it the listener serves
  // plain HTTP.
  int setUpTls(const std::string& folder, std::string* problem = nullptr);

  // Binds the first free port of [firstPort, lastPort] on 127.0.0.1 and sets
  // rdHost. The bound port, -1 when no socket can be made, -2 when no port of
  // the range can be bound.
  int openListener(int firstPort, int lastPort);

  // Accepts and reads connections on the calling thread, with the workers
  // alongside. Returns 0 when accept fails for good or after stop(), once
  // every worker has finished its request.
  int serve();
  // Thread-safe; makes serve() return.
  void stop();

  ListenerMode mode() const {
    return tls_ == nullptr ? ListenerMode::kPlain : ListenerMode::kHttps;
  }

 private:
  class Connection;
  struct Pending;
  class Reader;

  void work();
  void read();
  // A whole request read by a reader: answered there or queued for a worker.
  void handOver(std::unique_ptr<Connection> conn, std::string text);
  // Answers and logs; `quick`: answered by a reader.
  void respond(Connection& conn, const RdRequest& request, bool quick);
  // True when an answer went out and the connection was closed.
  bool answer(Connection& conn, const RdRequest& request);
  void connectionDone() EXCLUDES(mu_);
  void wake();

  platform::Env* env_;
  ServiceState& state_;
  RdLog& log_;
  RequestHandler handler_;
  ListenerOptions options_;
  SSL_CTX* tls_ = nullptr;
  // The listening socket: set by openListener() before serve(), read by the
  // readers, closed with the listener.
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd: stop() and finished workers wake the readers

  // Requests read whole and waiting for a worker, and the count of open
  // connections (being read, queued or answered).
  struct Ready {
    std::unique_ptr<Connection> conn;
    RdRequest request;
  };
  Mutex mu_;
  CondVar cv_;  // a request was queued, or stopping
  std::deque<Ready> ready_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrik
