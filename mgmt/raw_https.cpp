/*
 * Performs one HTTPS request over a raw socket with OpenSSL. It resolves the host, connects while
 * blocking, switches to non-blocking mode, sets up TLS and handshakes. It then writes the request
 * once and reads until the server closes, falls silent or the buffer fills. Every wait goes
 * through waitFor, bounded by a per-step time and by one deadline for the whole exchange, while
 * SIGPIPE stays blocked. The result is 0 or an error code, with the bytes in received.
 */
#include "mgmt/raw_https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "mgmt/server_error.h"

namespace tavrik::mgmt {

namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const {
    // Best-effort close_notify on a finished session; the socket is non-blocking.
    if (SSL_is_init_finished(s)) SSL_shutdown(s);
    SSL_free(s);
    ERR_clear_error();
  }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writing to a socket the server has closed raises SIGPIPE, which would end
// the whole service; keep it blocked on this thread for the exchange and
// swallow one that arrived meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before the exchange, so the destructor swallows only
    // one raised during it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      // A zero wait takes the pending signal at once, so restoring the mask cannot deliver it.
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

int64_t nowMs() {
  using namespace std::chrono;
  // Uses the steady clock, so deadlines are unaffected by changes to the wall clock.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// 1 ready, 0 timed out (after `ms`, or at `deadline`), -1 failed.
int waitFor(int fd, short events, int64_t ms, int64_t deadline) {
  // Caps the wait at the time left, never below zero: ms 5000 with 1200 ms to the deadline polls
  // for 1200 ms, and a passed deadline polls 0, which is an immediate check.
  ms = std::max<int64_t>(0, std::min(ms, deadline - nowMs()));
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Connects to the first address that accepts; -1 when none does.
int connectAny(addrinfo* list, RdLog* log, int* result) {
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // A failed socket() ends the search at once, while a refused connect moves on to the next
    // address.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      log->writeLog("postToServer socket failed with error: " + std::to_string(errno));
      *result = kSocketCreateError;
      return -1;
    }
    int r;
    do {
      // This connect still blocks; the exchange deadline is set only once a connection stands.
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return fd;
    ::close(fd);
  }
  log->writeLog("unable to connect to server");
  *result = kServerConnectionError;
  return -1;
}

// The server certificate is checked under the same rule as the HTTP client:
// trust store and host name (or address), unless the settings turn it off.
bool setUpTls(SSL_CTX* ctx, SSL* ssl, const RawRequest& r) {
  // SNI is sent only for host names; an address literal goes without it.
  if (!isIpLiteral(r.host) && SSL_set_tlsext_host_name(ssl, r.host.c_str()) != 1) return false;
  if (!r.verifyCertificate) return true;
  // A non-empty caFile is loaded in place of the default verify paths.
  int loaded = r.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, r.caFile.c_str(), nullptr);
  if (loaded != 1) return false;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // An address literal is matched against the certificate's IP entries, and a name through
  // SSL_set1_host.
  if (isIpLiteral(r.host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), r.host.c_str()) == 1;
  }
  return SSL_set1_host(ssl, r.host.c_str()) == 1;
}

int handshake(SSL* ssl, int fd, const RawRequest& r, int64_t deadline, RdLog* log) {
  for (;;) {
    ERR_clear_error();
    // Each WANT_READ or WANT_WRITE waits up to handshakeWaitMs, capped by the deadline; a timeout
    // returns kSslConnectionTimeout and a poll failure kSslConnectError.
    int rc = SSL_connect(ssl);
    if (rc == 1) return 0;
    int err = SSL_get_error(ssl, rc);
    int ready;
    if (err == SSL_ERROR_WANT_READ) {
      log->writeLog("SSL_ERROR_WANT_READ: " + std::to_string(err));
      ready = waitFor(fd, POLLIN, r.handshakeWaitMs, deadline);
      if (ready < 0) return kSslConnectError;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      ready = waitFor(fd, POLLOUT, r.handshakeWaitMs, deadline);
      if (ready < 0) {
        log->writeLog("SSL_CONNECT_ERROR: " + std::to_string(-1));
        return kSslConnectError;
      }
    } else {
      log->writeLog("SSL_HANDSHAKE_FAILURE: " + std::to_string(err));
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        log->writeLog(std::string("Server certificate rejected: ") +
                      X509_verify_cert_error_string(verify));
      }
      return kHandshakeFailure;
    }
    if (ready == 0) {
      log->writeLog("SSL_CONNECT_TIMEOUT: " + std::to_string(0));
      return kSslConnectionTimeout;
    }
  }
}

// Writes the whole text; a non-blocking socket may ask to wait first.
int sendAll(SSL* ssl, int fd, const RawRequest& r, int64_t deadline, RdLog* log) {
  log->writeLog("Sending Data to Server..");
  for (;;) {
    ERR_clear_error();
    // One call covers the whole text; a positive result means all of it was written, because
    // partial writes are not enabled on this session.
    int n = SSL_write(ssl, r.text.data(), static_cast<int>(r.text.size()));
    if (n > 0) {
      log->writeLog("Bytes Sent: " + std::to_string(n));
      return 0;
    }
    int err = SSL_get_error(ssl, n);
    // After WANT_READ or WANT_WRITE the write is repeated with the same buffer once the socket is
    // ready.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    bool retry = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
                 waitFor(fd, events, r.handshakeWaitMs, deadline) == 1;
    if (!retry) {
      log->writeLog("SSL_SEND_DATA_FAILED: " + std::to_string(err));
      return kSendDataFailed;
    }
  }
}

// Reads until the server closes, falls silent or the buffer is full.
void receiveAll(SSL* ssl, int fd, const RawRequest& r, int64_t deadline, RdLog* log,
                std::string* received) {
  log->writeLog("Receiving Data from Server");
  // received never grows past kRawReceiveCapacity - 1 bytes, and reading stops quietly at that
  // size.
  const size_t room = kRawReceiveCapacity - 1;
  char piece[1024];
  while (received->size() < room) {
    int want = static_cast<int>(std::min(sizeof piece, room - received->size()));
    ERR_clear_error();
    int n = SSL_read(ssl, piece, want);
    if (n > 0) {
      received->append(piece, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    // Any other error, a clean close included, ends reception without an error code.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
    // silenceMs bounds the wait for more data, and a quiet server ends reception as if it had
    // closed.
    int ready = waitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, r.silenceMs, deadline);
    if (ready < 0) {
      log->writeLog("SSL_RECEIVE_ERROR: " + std::to_string(errno));
      return;
    }
    if (ready == 0) return;
  }
}

}  // namespace

int rawHttpsExchange(const RawRequest& request, RdLog* log, std::string* received) {
  // Declared first, so it is destroyed last, after the session and the socket are gone.
  SigpipeBlock sigpipe;
  // POSIX sockets need no start-up; the TLS library is what must come up.
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    log->writeLog("WSAStartup failed with error with error: " + std::to_string(ERR_get_error()));
    return kSocketInitError;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(request.host.c_str(), request.port.c_str(), &hints, &found);
  if (gai != 0) {
    log->writeLog("postToServer getaddrinfo failed with error: " + std::to_string(gai));
    return kServerAddressError;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  int result = 0;
  Socket sock(connectAny(addresses.get(), log, &result));
  // connectAny sets result only on failure, and its code is returned as is.
  if (sock.get() < 0) return result;

  // Non-blocking mode lets every later TLS step wait through poll with a time limit.
  int flags = ::fcntl(sock.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    log->writeLog("ioctlsocket failed with error: " + std::to_string(errno));
    return kNonBlockingError;
  }

  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    log->writeLog("SSL_HANDSHAKE_FAILURE: " + std::to_string(ERR_get_error()));
    return kHandshakeFailure;
  }
  // Declared after ctx and sock, so the session is freed first and its shutdown still has an open
  // socket.
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1 || !setUpTls(ctx.get(), ssl.get(), request)) {
    log->writeLog("SSL_HANDSHAKE_FAILURE: " + std::to_string(ERR_get_error()));
    return kHandshakeFailure;
  }

  // The deadline covers only handshake, send and receive; resolution and connect come before it.
  const int64_t deadline = nowMs() + request.exchangeLimitMs;
  result = handshake(ssl.get(), sock.get(), request, deadline, log);
  if (result != 0) return result;
  result = sendAll(ssl.get(), sock.get(), request, deadline, log);
  if (result != 0) return result;
  // received is cleared only once the request is sent, so earlier failures leave it as it was.
  received->clear();
  receiveAll(ssl.get(), sock.get(), request, deadline, log, received);
  // Returns 0 however reception ended; the caller judges the bytes it got.
  return 0;
}

}  // namespace tavrik::mgmt
