#include "service/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/crypto_util.h"
#include "pid/pid_xml.h"

namespace tavrik {
namespace {

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The key is read from its first 4000 characters at most.
constexpr size_t kMaxKeyText = 4000;

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Connections held open at once need a descriptor each: lift the soft limit
// to the hard one, which the administrator (or the service unit) sets.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits until `fd` is ready for `events` or `deadline` (monotonic ms) passes.
bool waitFor(platform::Env* env, int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - env->monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

enum class Io { kDone, kWantRead, kWantWrite, kClosed, kFailed };

constexpr const char* kAnsweredLine = "Request answer sent and closed";

// Every reader watches the listening socket; a new connection wakes one.
constexpr uint32_t kAcceptEvents = EPOLLIN | EPOLLEXCLUSIVE;
// Connections a reader accepts per wake-up.
constexpr int kAcceptBatch = 1;

// Answers that never wait for the device, written by the reader itself.
bool answeredByReader(const RdRequest& r) {
  return !isRdMethod(r.method) || r.preflight ||
         routeRdCall(r.method, r.path) == RdCall::kDiscovery;
}

}  // namespace

// One accepted socket (non-blocking), with its TLS session in HTTPS mode.
// Closes on destruction if nobody did before.
class Listener::Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      if (ssl_ && SSL_set_fd(ssl_.get(), fd_) != 1) ssl_.reset();
      if (ssl_) SSL_set_accept_state(ssl_.get());
    }
  }
  ~Connection() { close(); }

  int fd() const { return fd_; }
  bool tlsUsable() const { return ssl_ != nullptr; }

  // One step of the TLS handshake.
  Io handshake() {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return Io::kDone;
    Io io = tlsWait(r);
    if (io == Io::kFailed || io == Io::kClosed) {
      ERR_clear_error();
      ssl_.reset();  // a failed handshake gets no close_notify
      return Io::kFailed;
    }
    return io;
  }

  // Reads what is there: kDone with *n > 0, kWantRead/kWantWrite when nothing
  // is, kClosed at the peer's end, kFailed on error.
  Io read(char* buf, size_t size, size_t* n) {
    if (ssl_) {
      int r = SSL_read(ssl_.get(), buf, static_cast<int>(size));
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return Io::kDone;
      }
      return tlsWait(r);
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, size, 0);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return Io::kDone;
      }
      if (r == 0) return Io::kClosed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kWantRead : Io::kFailed;
    }
  }

  // Writes everything, waiting for room until `deadline` (monotonic ms).
  bool writeAll(platform::Env* env, const std::string& data, int64_t deadline) {
    size_t done = 0;
    while (done < data.size()) {
      Io io;
      if (ssl_) {
        int w = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done));
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        io = tlsWait(w);
      } else {
        ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        io = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::kWantWrite : Io::kFailed;
      }
      if (io != Io::kWantRead && io != Io::kWantWrite) return false;
      if (!waitFor(env, fd_, io == Io::kWantRead ? POLLIN : POLLOUT, deadline)) return false;
    }
    return true;
  }

  void close() {
    if (fd_ < 0) return;
    if (ssl_) {
      SSL_shutdown(ssl_.get());  // one try: close_notify goes out if there is room
      ERR_clear_error();
      ssl_.reset();
      ::shutdown(fd_, SHUT_RDWR);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  Io tlsWait(int r) {
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      default:
        ERR_clear_error();
        return Io::kFailed;
    }
  }

  int fd_;
  SslPtr ssl_;
};

// A connection still being read, with its one deadline.
struct Listener::Pending {
  std::unique_ptr<Connection> conn;
  std::string text;
  int64_t deadline = 0;
  uint64_t serial = 0;
  bool shaken = false;      // TLS handshake done (always, in plain mode)
  bool watchWrite = false;  // waits for EPOLLOUT instead of EPOLLIN
  bool watched = false;     // in the reader's epoll set
};

// The accepting and reading side of serve(): an epoll set of the listening
// socket, the wake-up descriptor and every connection still being read.
class Listener::Reader {
 public:
  explicit Reader(Listener& l) : l_(l) {}
  ~Reader() {
    for (auto& p : pending_) {
      p.second->conn->close();
      l_.connectionDone();
    }
    if (ep_ >= 0) ::close(ep_);
  }

  int run();

 private:
  enum class Step { kWait, kWhole, kTooLarge, kDrop };

  bool watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_, op, fd, &ev) == 0;
  }
  void pauseAccepting(int64_t until);
  bool acceptSome();
  Step advance(Pending& p);
  void settle(int fd, Step step);
  void expire();

  Listener& l_;
  int ep_ = -1;
  std::unordered_map<int, std::unique_ptr<Pending>> pending_;
  // Deadlines in accept order, which is also their time order; entries of
  // connections already gone are skipped by serial.
  std::deque<std::pair<int64_t, std::pair<int, uint64_t>>> deadlines_;
  uint64_t serial_ = 0;
  bool accepting_ = true;
  int64_t resumeAt_ = 0;  // when accepting_ is false: retry then (0: when a slot frees)
};

void Listener::Reader::pauseAccepting(int64_t until) {
  if (accepting_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, l_.fd_, nullptr);
  accepting_ = false;
  resumeAt_ = until;
}

// Accepts up to kAcceptBatch connections; more waiting wake this or another
// reader at once (the socket stays readable), so readers share the
// handshakes. False when accept fails for good.
bool Listener::Reader::acceptSome() {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    {
      MutexLock lock(&l_.mu_);
      if (l_.open_ >= l_.options_.maxOpen) {
        pauseAccepting(0);
        return true;
      }
    }
    int c = ::accept4(l_.fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: let connections finish.
        pauseAccepting(l_.env_->monotonicMs() + 100);
        return true;
      }
      return false;
    }
    auto p = std::make_unique<Pending>();
    p->conn = std::make_unique<Connection>(c, l_.tls_);
    if (l_.tls_ != nullptr && !p->conn->tlsUsable()) continue;  // closed by its destructor
    p->shaken = l_.tls_ == nullptr;
    p->deadline = l_.env_->monotonicMs() + l_.options_.readTimeoutMs;
    p->serial = ++serial_;
    {
      MutexLock lock(&l_.mu_);
      ++l_.open_;
    }
    Pending& added = *p;
    pending_[c] = std::move(p);
    // On loopback the request has usually arrived by now: read it without
    // another round through epoll.
    settle(c, advance(added));
  }
  return true;
}

Listener::Reader::Step Listener::Reader::advance(Pending& p) {
  if (!p.shaken) {
    Io io = p.conn->handshake();
    if (io == Io::kFailed) return Step::kDrop;
    if (io != Io::kDone) {
      p.watchWrite = io == Io::kWantWrite;
      return Step::kWait;
    }
    p.shaken = true;
  }
  const size_t limit = l_.options_.maxRequestBytes;
  char buf[16 * 1024];
  for (;;) {
    size_t n = 0;
    size_t room = limit + 1 - std::min(p.text.size(), limit);
    Io io = p.conn->read(buf, std::min(sizeof buf, room), &n);
    if (io == Io::kWantRead || io == Io::kWantWrite) {
      p.watchWrite = io == Io::kWantWrite;
      return Step::kWait;
    }
    if (io != Io::kDone) return p.text.empty() ? Step::kDrop : Step::kWhole;  // what came is used
    p.text.append(buf, n);
    RequestFrame f = frameRequest(p.text, limit);
    if (f.state == RequestFrame::kTooLarge) return Step::kTooLarge;
    if (f.state == RequestFrame::kWhole) {
      p.text.resize(f.length);  // one request per connection: anything after it is dropped
      return Step::kWhole;
    }
  }
}

void Listener::Reader::settle(int fd, Step step) {
  auto it = pending_.find(fd);
  Pending& p = *it->second;
  if (step == Step::kWait) {
    if (p.watched) {
      if (watch(fd, p.watchWrite ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD)) return;
    } else if (watch(fd, p.watchWrite ? EPOLLOUT : EPOLLIN, EPOLL_CTL_ADD)) {
      // Only connections that wait get a deadline entry: deadlines stay in
      // accept order, and one answered at accept leaves nothing behind.
      p.watched = true;
      deadlines_.push_back({p.deadline, {fd, p.serial}});
      return;
    }
    step = Step::kDrop;  // cannot be watched: closed
  }
  if (p.watched) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_ptr<Pending> gone = std::move(it->second);
  pending_.erase(it);
  if (step == Step::kWhole) {
    l_.handOver(std::move(gone->conn), std::move(gone->text));
    return;
  }
  if (step == Step::kTooLarge) {
    l_.log_.writeLog("Request longer than " + std::to_string(l_.options_.maxRequestBytes) +
                     " bytes refused");
  }
  gone->conn->close();
  l_.connectionDone();
}

// Connections past their deadline: what arrived is answered, nothing at all
// (or a handshake never finished) is closed unanswered.
void Listener::Reader::expire() {
  int64_t now = l_.env_->monotonicMs();
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    auto [fd, serial] = deadlines_.front().second;
    deadlines_.pop_front();
    auto it = pending_.find(fd);
    if (it == pending_.end() || it->second->serial != serial) continue;
    Pending& p = *it->second;
    settle(fd, p.shaken && !p.text.empty() ? Step::kWhole : Step::kDrop);
  }
}

int Listener::Reader::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0 || !setNonBlocking(l_.fd_) || !watch(l_.wakeFd_, EPOLLIN, EPOLL_CTL_ADD) ||
      !watch(l_.fd_, kAcceptEvents, EPOLL_CTL_ADD)) {
    l_.log_.writeLog("Error in accepting Socket Connection!!");
    return 0;
  }
  epoll_event events[256];
  for (;;) {
    {
      // Checked before every wait too: another reader may have drained the
      // wake-up that stop() sent.
      MutexLock lock(&l_.mu_);
      if (l_.stopping_) return 0;
    }
    int64_t now = l_.env_->monotonicMs();
    int64_t wakeAt = deadlines_.empty() ? -1 : deadlines_.front().first;
    if (!accepting_) {
      // Waiting for a free slot: look again soon even if no wake-up comes.
      int64_t retry = resumeAt_ != 0 ? resumeAt_ : now + 50;
      wakeAt = wakeAt < 0 ? retry : std::min(wakeAt, retry);
    }
    int timeout = wakeAt < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wakeAt - now));
    int n = ::epoll_wait(ep_, events, 256, timeout);
    if (n < 0 && errno != EINTR) {
      l_.log_.writeLog("Error in accepting Socket Connection!!");
      return 0;
    }
    {
      MutexLock lock(&l_.mu_);
      if (l_.stopping_) return 0;
    }
    bool acceptNow = false;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == l_.wakeFd_) {
        uint64_t count;
        while (::read(l_.wakeFd_, &count, sizeof count) > 0) {
        }
      } else if (fd == l_.fd_) {
        acceptNow = true;
      } else if (pending_.count(fd) != 0) {
        settle(fd, advance(*pending_[fd]));
      }
    }
    if (!accepting_ && (resumeAt_ == 0 || l_.env_->monotonicMs() >= resumeAt_)) {
      MutexLock lock(&l_.mu_);
      if (l_.open_ < l_.options_.maxOpen) {
        accepting_ = watch(l_.fd_, kAcceptEvents, EPOLL_CTL_ADD);
        acceptNow = accepting_;
      }
    }
    if (acceptNow && !acceptSome()) {
      l_.log_.writeLog("Error in accepting Socket Connection!!");
      // No more clients: the socket is closed with the listener, once every
      // reader has stopped using it.
      ::shutdown(l_.fd_, SHUT_RDWR);
      l_.log_.writeLog("End initServer");
      return 0;
    }
    expire();
  }
}

Listener::Listener(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
                   ListenerOptions options)
    : env_(env), state_(state), log_(log), handler_(std::move(handler)), options_(options) {
  options_.workers = std::max(options_.workers, 1);
  options_.maxOpen = std::max(options_.maxOpen, 1);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Listener::~Listener() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

int Listener::setUpTls(const std::string& folder, std::string* problem) {
  std::string key, crt;
  if (!env_->readFile(folder + "server.key", &key).ok() ||
      !env_->readFile(folder + "server.crt", &crt).ok()) {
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
  X509Ptr cert(crtBio ? PEM_read_bio_X509(crtBio.get(), nullptr, nullptr, nullptr) : nullptr);
  key.resize(std::min(key.size(), kMaxKeyText));
  auto keyBio = memoryBio(key);
  EvpPkeyPtr pkey;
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
  // TLS 1.2 at least, and only suites with ephemeral key exchange and
  // authenticated encryption (every TLS 1.3 suite is both).
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    ERR_clear_error();
    log_.writeLog("Error in Initialize SSL !!");
    SSL_CTX_free(ctx);
    return -1;
  }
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
    MutexLock lock(&mu_);
    fd_ = fd;
    return port;
  }
  if (fd >= 0) ::close(fd);
  return -2;
}

void Listener::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Listener::connectionDone() {
  MutexLock lock(&mu_);
  if (open_-- == options_.maxOpen) wake();  // the reader may be waiting for this slot
}

void Listener::handOver(std::unique_ptr<Connection> conn, std::string text) {
  RdRequest request = parseRdRequest(text);
  if (answeredByReader(request)) {
    respond(*conn, request, true);
    conn->close();
    connectionDone();
    return;
  }
  MutexLock lock(&mu_);
  ready_.push_back({std::move(conn), std::move(request)});
  cv_.signal();
}

void Listener::respond(Connection& conn, const RdRequest& request, bool quick) {
  // Plain requests are logged when they arrive and once answered. A reader's
  // answer takes microseconds: its entries go out together and never make
  // the reader wait for the file (writeLogs), even for a method we refuse.
  const bool logs = tls_ == nullptr;
  const bool together = logs && quick;
  std::string received;
  try {
    if (logs) received = "ReceiveBytes: " + requestSummary(request);
    if (logs && !together) log_.writeLog(received);
    bool closed = answer(conn, request);
    if (together && closed) {
      log_.writeLogs({received, kAnsweredLine});
    } else if (together) {
      log_.writeLogs({received});
    } else if (logs && closed) {
      log_.writeLog(kAnsweredLine);
    }
  } catch (const std::exception& e) {
    if (together && !received.empty()) log_.writeLog(received);
    log_.writeLog(std::string("Error in answering request: ") + e.what());
  }
}

void Listener::work() {
  for (;;) {
    Ready job;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && ready_.empty()) cv_.wait(&mu_);
      if (stopping_) return;
      job = std::move(ready_.front());
      ready_.pop_front();
    }
    respond(*job.conn, job.request, false);
    job.conn->close();
    connectionDone();
  }
}

// Runs one reader to its end; then every other reader and worker ends too.
void Listener::read() {
  {
    Reader reader(*this);
    reader.run();
  }
  stop();
}

int Listener::serve() {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
  raiseDescriptorLimit();
  {
    MutexLock lock(&mu_);
    if (stopping_ || fd_ < 0) return 0;
  }
  int readers = options_.readers;
  if (readers <= 0)
    readers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < options_.workers; ++i) threads.emplace_back(&Listener::work, this);
    for (int i = 1; i < readers; ++i) threads.emplace_back(&Listener::read, this);
  } catch (const std::system_error&) {
    if (threads.empty()) {
      log_.writeLog("Error in accepting Socket Connection!!");
      return 0;
    }
  }
  read();
  for (auto& t : threads) t.join();
  std::deque<Ready> dropped;
  {
    MutexLock lock(&mu_);
    dropped.swap(ready_);  // requests no worker took: closed unanswered
  }
  for (auto& d : dropped) {
    d.conn->close();
    connectionDone();
  }
  return 0;
}

void Listener::stop() {
  MutexLock lock(&mu_);
  stopping_ = true;
  wake();
  cv_.signalAll();
}

bool Listener::answer(Connection& conn, const RdRequest& request) {
  const int64_t deadline = env_->monotonicMs() + options_.readTimeoutMs;
  if (!isRdMethod(request.method)) {
    conn.writeAll(env_, methodNotAllowed(mode()), deadline);
    return false;
  }
  if (request.preflight) {
    // Answered from its headers alone: a browser asks this before every call
    // and often right beside another page's capture, so it must never query
    // the device, pause the lifecycle or change the status.
    conn.writeAll(env_,
                  preflightAnswer(request.allowHeaders, request.privateNetwork, request.origin),
                  deadline);
    conn.close();
    return true;
  }
  // HTTPS answers name the host the client used. It stays with this request:
  // requests run at once, so a shared value could hand one client's host to
  // another. The handler places it in XML, so it goes there escaped.
  std::string host = tls_ != nullptr && !request.host.empty() ? request.host : state_.rdHost.get();
  bool firstVariant = state_.flags().serialTag == "1";
  std::string reply = handler_(request.method, request.path, request.body, firstVariant,
                               pid::escapeXmlAttribute(host));
  conn.writeAll(env_, answerBlock(reply, host, request.origin),
                env_->monotonicMs() + options_.readTimeoutMs);
  conn.close();
  return true;
}

}  // namespace tavrik
