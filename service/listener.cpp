#include "service/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>

namespace tavrik {
namespace {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The key is read from its first 4000 characters at most.
constexpr size_t kMaxKeyText = 4000;

std::unique_ptr<BIO, BioDeleter> memoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioDeleter>(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

void setTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// One accepted socket, with its TLS session in HTTPS mode. Closes on
// destruction if nobody did before.
class Listener::Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) ssl_.reset(SSL_new(tls));
  }
  ~Connection() { close(); }

  bool tlsUsable() const { return ssl_ != nullptr; }

  bool handshake() {
    if (SSL_set_fd(ssl_.get(), fd_) != 1) return false;
    if (SSL_accept(ssl_.get()) == 1) return true;
    ERR_clear_error();
    ssl_.reset();  // a failed handshake gets no close_notify
    return false;
  }

  // Bytes read (> 0), or <= 0 when the peer closed, on error or time-out.
  int read(char* buf, size_t n, int64_t timeoutMs) {
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return SSL_read(ssl_.get(), buf, static_cast<int>(n));
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    if (ssl_) {
      int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
      if (r <= 0) ERR_clear_error();
      return r;
    }
    ssize_t r;
    do {
      r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
  }

  bool writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      if (ssl_) {
        int w = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done));
        if (w <= 0) {
          ERR_clear_error();
          return false;
        }
        done += static_cast<size_t>(w);
      } else {
        ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
    }
    return true;
  }

  void close() {
    if (fd_ < 0) return;
    if (ssl_) {
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      ssl_.reset();
      ::shutdown(fd_, SHUT_RDWR);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

Listener::Listener(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
                   ListenerOptions options)
    : env_(env), state_(state), log_(log), handler_(std::move(handler)), options_(options) {}

Listener::~Listener() {
  stop();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return live_ == 0; });
  if (fd_ >= 0) ::close(fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

int Listener::setUpTls(const std::string& folder, std::string* problem) {
  std::string key, crt;
  if (!env_->readFile(folder + "server.key", &key) ||
      !env_->readFile(folder + "server.crt", &crt)) {
    log_.writeLog("RD Service Key or Certificate for https not Found!!");
    if (problem) *problem = "server.key or server.crt missing";
    return -1;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    log_.writeLog("Error in Initialize SSL !!");
    if (problem) *problem = "TLS library not usable";
    return -1;
  }
  const char* failure = nullptr;
  const char* why = nullptr;
  auto crtBio = memoryBio(crt);
  std::unique_ptr<X509, X509Deleter> cert(
      crtBio ? PEM_read_bio_X509(crtBio.get(), nullptr, nullptr, nullptr) : nullptr);
  key.resize(std::min(key.size(), kMaxKeyText));
  auto keyBio = memoryBio(key);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey;
  std::time_t now = env_->now();
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    failure = "--Invalid Tavrik Certificate!!";
    why = "server.crt is not a certificate";
  } else if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0) {
    // No browser or program accepts it any more.
    failure = "--Invalid Tavrik Certificate!!";
    why = "server.crt has expired";
  } else if (pkey.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                               : nullptr),
             !pkey) {
    failure = "--Invalid Tavrik Key!!";
    why = "server.key is not a key";
  } else if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
    // The library already refuses a key that does not match the certificate
    // here; that is the key check failing, not an unreadable key.
    bool matches = X509_check_private_key(cert.get(), pkey.get()) == 1;
    failure = matches ? "--Invalid Tavrik Key!!" : "Error in checking Tavrik Key!!";
    why = matches ? "server.key is not usable" : "server.key does not match server.crt";
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    failure = "Error in checking Tavrik Key!!";
    why = "server.key does not match server.crt";
  } else {
    // The rest of the chain (the local CA) goes out with the certificate.
    while (X509* extra = PEM_read_bio_X509(crtBio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
  }
  ERR_clear_error();
  if (failure != nullptr) {
    log_.writeLog(failure);
    if (problem) *problem = why;
    SSL_CTX_free(ctx);
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  tls_ = ctx;
  return 0;
}

int Listener::openListener(int firstPort, int lastPort) {
  int first = std::max(firstPort, 1);
  int last = std::min(lastPort, 65535);
  int fd = -1;
  for (int port = first; port <= last; ++port) {
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      // Lets a restarted service take its port back from TIME_WAIT; Linux
      // still refuses a port another socket listens on.
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    if (::listen(fd, options_.backlog) != 0) {
      ::close(fd);  // bound but unusable: the next port needs a fresh socket
      fd = -1;
      continue;
    }
    state_.rdHost.set("127.0.0.1:" + std::to_string(port));
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    return port;
  }
  if (fd >= 0) ::close(fd);
  return -2;
}

bool Listener::waitForSlot() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || live_ < options_.maxConnections; });
  return !stopping_;
}

void Listener::connectionDone() {
  std::lock_guard<std::mutex> lock(mu_);
  --live_;
  cv_.notify_all();  // under the lock: the destructor may be waiting to free cv_
}

int Listener::serve() {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
  for (;;) {
    if (!waitForSlot()) return 0;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return 0;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        env_->sleepMs(100);  // out of descriptors for now: let connections finish
        continue;
      }
      log_.writeLog("Error in accepting Socket Connection!!");
      {
        std::lock_guard<std::mutex> lock(mu_);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
      }
      log_.writeLog("End initServer");
      return 0;
    }
    setTimeouts(c, options_.readTimeoutMs);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++live_;
    }
    try {
      std::thread(&Listener::serveConnection, this, c).detach();
    } catch (const std::system_error&) {
      ::close(c);
      connectionDone();
    }
  }
}

void Listener::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  cv_.notify_all();
}

ReceivedRequest Listener::receiveRequest(Connection& conn) {
  ReceivedRequest r;
  const size_t limit = options_.maxRequestBytes;
  const int64_t deadline = env_->monotonicMs() + options_.readTimeoutMs;
  size_t want = std::string::npos;  // whole length once the header block is known
  char buf[16 * 1024];
  for (;;) {
    if (want == std::string::npos) {
      size_t end = headerBlockEnd(r.text);
      if (end != std::string::npos) {
        long long length = contentLength(r.text.substr(0, end));
        if (length < 0) break;  // no length: the body is what came with the headers
        if (static_cast<unsigned long long>(length) > limit - std::min(end, limit)) {
          r.tooLarge = true;
          break;
        }
        want = end + static_cast<size_t>(length);
      }
    }
    if (want != std::string::npos && r.text.size() >= want) {
      r.text.resize(want);  // one request per connection: anything after it is dropped
      break;
    }
    int64_t left = deadline - env_->monotonicMs();
    if (left <= 0) break;  // time-out: handle what arrived
    size_t room = limit + 1 - r.text.size();
    int n = conn.read(buf, std::min(sizeof buf, room), left);
    if (n <= 0) break;
    r.text.append(buf, static_cast<size_t>(n));
    if (r.text.size() > limit) {
      r.tooLarge = true;
      break;
    }
  }
  return r;
}

void Listener::serveConnection(int fd) {
  struct Done {
    Listener* self;
    ~Done() { self->connectionDone(); }
  } done{this};
  try {
    Connection conn(fd, tls_);
    if (tls_ != nullptr && (!conn.tlsUsable() || !conn.handshake())) return;
    ReceivedRequest received = receiveRequest(conn);
    if (received.tooLarge) {
      log_.writeLog("Request longer than " + std::to_string(options_.maxRequestBytes) +
                    " bytes refused");
      return;
    }
    if (received.text.empty()) return;
    if (tls_ == nullptr) log_.writeLog("ReceiveBytes: " + received.text);
    answer(conn, received.text);
  } catch (const std::exception& e) {
    log_.writeLog(std::string("Error in answering request: ") + e.what());
  }
}

void Listener::answer(Connection& conn, const std::string& text) {
  RdRequest request = parseRdRequest(text);
  if (request.preflight) conn.writeAll(preflightBlock(request.privateNetwork));
  if (!isRdMethod(request.method)) {
    conn.writeAll(methodNotAllowed(mode()));
    return;
  }
  // HTTPS answers name the host the client used. It stays with this request:
  // connections run at once, so a shared value could hand one client's host
  // to another.
  std::string host = tls_ != nullptr && !request.host.empty() ? request.host : state_.rdHost.get();
  bool firstVariant = state_.flags().serialTag == "1";
  std::string reply = handler_(request.path, request.body, firstVariant, host);
  conn.writeAll(answerBlock(reply, host, request.origin));
  conn.close();
  if (tls_ == nullptr) log_.writeLog("Request answer sent and closed");
}

}  // namespace tavrik
