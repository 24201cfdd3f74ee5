// A load generator for loopback HTTP servers, made to measure the service the
// way browser pages call it: every request on a connection of its own (plain
// TCP, or TLS with no session reuse, so each pays a full handshake), the
// answer read until the server closes. Prints one JSON object: completed
// requests, failures, requests per second and latency percentiles.
//
//   rd_load_gen --port N [--tls] [--clients C] (--seconds S | --requests N)
//               --request FILE [--expect TEXT] [--contains TEXT]
//               [--hold-slow N] [--hold-handshakes M]
//
// With --hold-slow and --hold-handshakes, N slow clients (a request, or with
// --tls a TLS ClientHello, sent one byte a second) and M stalled handshakes
// (the first bytes of a ClientHello, then nothing) are held open against the
// same port for the whole measurement; each one the server closes is opened
// again at once. The JSON then also tells how many were open at the least
// and on average (counted every 50 ms) and how often one was cut.
//
// FILE holds the exact request bytes. A request counts as completed when its
// answer starts with --expect (default "HTTP/1.1 200") and holds --contains
// (if given); anything else, a refused connection or a failed handshake
// counts as a failure and adds no latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  bool tls = false;
  int clients = 1;
  double seconds = 0;
  long requests = 0;
  std::string request;
  std::string expect = "HTTP/1.1 200";
  std::string contains;
  int holdSlow = 0;
  int holdHandshakes = 0;
};

using tavrik::SslCtxPtr;
using tavrik::SslPtr;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What one client thread saw.
struct Tally {
  std::vector<double> latencyMs;
  long failures = 0;
  size_t answerBytes = 0;  // of the last completed answer
  std::string firstFailure;
  std::string tlsSuite;  // protocol and cipher of the last handshake
};

bool sendAll(int fd, SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t left = data.size() - done;
    long n = ssl != nullptr ? SSL_write(ssl, data.data() + done, static_cast<int>(left))
                            : ::send(fd, data.data() + done, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the server closes (or a read fails or times out).
std::string readToClose(int fd, SSL* ssl) {
  std::string answer;
  char buf[16384];
  for (;;) {
    long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// One request on a fresh connection; the answer text, or "" with *why set.
std::string exchange(const Options& opt, SSL_CTX* tls, std::string* why, std::string* suite) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    *why = "socket";
    return "";
  }
  timeval timeout{10, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int one = 1;
  ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *why = std::string("connect: ") + std::strerror(errno);
    return "";
  }
  SslPtr ssl;
  if (tls != nullptr) {
    ssl.reset(SSL_new(tls));
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd()) != 1 || SSL_connect(ssl.get()) != 1) {
      ERR_clear_error();
      *why = "TLS handshake";
      return "";
    }
    *suite = std::string(SSL_get_version(ssl.get())) + " " + SSL_get_cipher_name(ssl.get());
  }
  if (!sendAll(sock.fd(), ssl.get(), opt.request)) {
    ERR_clear_error();
    *why = "send";
    return "";
  }
  std::string answer = readToClose(sock.fd(), ssl.get());
  // The server closed first; the client needs no close_notify of its own.
  ERR_clear_error();
  if (answer.empty()) *why = "empty answer";
  return answer;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The slow clients and stalled handshakes held open during a measurement.
class Holder {
 public:
  explicit Holder(const Options& opt) : opt_(opt) {
    // A TLS record header announcing a 512-byte ClientHello, then its start:
    // the server must wait for the rest.
    static const unsigned char kHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01,
                                           0x00, 0x01, 0xfc, 0x03, 0x03};
    hello_.assign(reinterpret_cast<const char*>(kHello), sizeof kHello);
    hello_ += std::string(501, '\x5a');
    slowText_ = opt.tls ? hello_ : "RDSERVICE / HTTP/1.1\r\nX-Slow: " + std::string(600, 'a');
  }
  ~Holder() {
    stop();
    for (Held& h : held_)
      if (h.fd >= 0) ::close(h.fd);
  }

  // Opens them all; false when some cannot be opened.
  bool open() {
    held_.resize(static_cast<size_t>(opt_.holdSlow + opt_.holdHandshakes));
    for (size_t i = 0; i < held_.size(); ++i) {
      held_[i].slow = static_cast<int>(i) < opt_.holdSlow;
      if (!reopen(held_[i])) return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long leastOpen() const { return leastOpen_; }
  long reopened() const { return reopened_; }
  double meanOpen() const { return samples_ ? static_cast<double>(openSum_) / samples_ : 0.0; }

 private:
  struct Held {
    int fd = -1;
    bool slow = false;
    size_t sent = 0;
  };

  bool reopen(Held& h) {
    if (h.fd >= 0) ::close(h.fd);
    h.fd = connectLoopback(opt_.port);
    h.sent = 0;
    if (h.fd < 0) return false;
    // A stalled handshake sends its first bytes at once, then nothing more.
    const std::string first = h.slow ? slowText_.substr(0, 1) : hello_.substr(0, 11);
    h.sent = first.size();
    return ::send(h.fd, first.data(), first.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(first.size());
  }

  // Every 50 ms: count the ones still open (the server sends nothing before
  // it cuts one, so anything readable means cut) and open the cut ones
  // again; once a second, give each slow one its next byte.
  void loop() {
    std::vector<pollfd> fds(held_.size());
    auto nextByte = Clock::now() + std::chrono::seconds(1);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (size_t i = 0; i < held_.size(); ++i) fds[i] = {held_[i].fd, POLLIN | POLLRDHUP, 0};
      ::poll(fds.data(), fds.size(), 0);
      long open = 0;
      for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].fd >= 0 && fds[i].revents == 0) {
          ++open;
          continue;
        }
        ++reopened_;
        reopen(held_[i]);
      }
      long least = leastOpen_;
      leastOpen_ = least < 0 ? open : std::min(least, open);
      openSum_ += open;
      ++samples_;
      if (Clock::now() < nextByte) continue;
      nextByte += std::chrono::seconds(1);
      for (Held& h : held_)
        if (h.fd >= 0 && h.slow && h.sent < slowText_.size() &&
            ::send(h.fd, &slowText_[h.sent], 1, MSG_NOSIGNAL) == 1)
          ++h.sent;
    }
  }

  const Options& opt_;
  std::string hello_, slowText_;
  std::vector<Held> held_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> leastOpen_{-1};
  std::atomic<long> reopened_{0};
  std::atomic<long> openSum_{0}, samples_{0};
};

void runClient(const Options& opt, SSL_CTX* tls, std::atomic<long>* claimed,
               const Clock::time_point deadline, Tally* tally) {
  for (;;) {
    if (opt.requests > 0) {
      if (claimed->fetch_add(1) >= opt.requests) return;
    } else if (Clock::now() >= deadline) {
      return;
    }
    std::string why;
    const auto start = Clock::now();
    const std::string answer = exchange(opt, tls, &why, &tally->tlsSuite);
    const auto end = Clock::now();
    if (!answer.empty() && answer.compare(0, opt.expect.size(), opt.expect) == 0 &&
        answer.find(opt.contains) != std::string::npos) {
      tally->latencyMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      tally->answerBytes = answer.size();
      continue;
    }
    ++tally->failures;
    if (tally->firstFailure.empty()) {
      tally->firstFailure = why.empty() ? answer.substr(0, answer.find('\n')) : why;
    }
  }
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::min(std::max<size_t>(rank, 1), sorted.size());
  return sorted[rank - 1];
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

SslCtxPtr clientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  // The loopback server's certificate is self-signed; verifying it is the
  // client's cost, not the server's, and browsers cache that work anyway.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A fresh browser connection: no cached session, no ticket.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return ctx;
}

bool parseOptions(int argc, char** argv, Options* opt) {
  std::string requestFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tls") {
      opt->tls = true;
    } else if (arg == "--port" && hasValue) {
      opt->port = std::atoi(argv[++i]);
    } else if (arg == "--clients" && hasValue) {
      opt->clients = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && hasValue) {
      opt->seconds = std::atof(argv[++i]);
    } else if (arg == "--requests" && hasValue) {
      opt->requests = std::atol(argv[++i]);
    } else if (arg == "--request" && hasValue) {
      requestFile = argv[++i];
    } else if (arg == "--expect" && hasValue) {
      opt->expect = argv[++i];
    } else if (arg == "--contains" && hasValue) {
      opt->contains = argv[++i];
    } else if (arg == "--hold-slow" && hasValue) {
      opt->holdSlow = std::atoi(argv[++i]);
    } else if (arg == "--hold-handshakes" && hasValue) {
      opt->holdHandshakes = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown or incomplete option: %s\n", arg.c_str());
      return false;
    }
  }
  std::ifstream in(requestFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  opt->request = text.str();
  if (opt->port <= 0 || opt->port > 65535 || opt->clients < 1 || opt->clients > 1024 ||
      opt->request.empty() || (opt->seconds <= 0) == (opt->requests <= 0) || opt->holdSlow < 0 ||
      opt->holdSlow > 10000 || opt->holdHandshakes < 0 || opt->holdHandshakes > 10000) {
    std::fprintf(stderr,
                 "usage: rd_load_gen --port N [--tls] [--clients C] (--seconds S | --requests N) "
                 "--request FILE [--expect TEXT] [--contains TEXT] [--hold-slow N] "
                 "[--hold-handshakes M]\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, &opt)) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  SslCtxPtr tls;
  if (opt.tls && !(tls = clientContext())) {
    std::fprintf(stderr, "no TLS context\n");
    return 1;
  }

  // Every held socket takes a descriptor.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Holder holder(opt);
  if (opt.holdSlow + opt.holdHandshakes > 0) {
    if (!holder.open()) {
      std::fprintf(stderr, "could not open the held connections\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them in the server's hands
  }

  std::vector<Tally> tallies(static_cast<size_t>(opt.clients));
  std::vector<std::thread> threads;
  std::atomic<long> claimed{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.seconds));
  for (Tally& tally : tallies) {
    threads.emplace_back(runClient, std::cref(opt), tls.get(), &claimed, deadline, &tally);
  }
  for (std::thread& t : threads) t.join();
  holder.stop();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long failures = 0;
  size_t answerBytes = 0;
  std::string firstFailure, tlsSuite;
  for (const Tally& t : tallies) {
    if (!t.tlsSuite.empty()) tlsSuite = t.tlsSuite;
    all.insert(all.end(), t.latencyMs.begin(), t.latencyMs.end());
    failures += t.failures;
    if (t.answerBytes != 0) answerBytes = t.answerBytes;
    if (firstFailure.empty()) firstFailure = t.firstFailure;
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  std::printf(
      "{\"clients\": %d, \"tls\": %s, \"completed\": %zu, \"failures\": %ld, \"seconds\": %.3f, "
      "\"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"mean_ms\": %.3f, "
      "\"answer_bytes\": %zu, \"tls_suite\": \"%s\", \"first_failure\": \"%s\", "
      "\"held\": %d, \"held_least_open\": %ld, \"held_mean_open\": %.1f, "
      "\"held_reopened\": %ld}\n",
      opt.clients, opt.tls ? "true" : "false", all.size(), failures, elapsed,
      elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0.0, percentile(all, 50),
      percentile(all, 99), all.empty() ? 0.0 : sum / static_cast<double>(all.size()), answerBytes,
      jsonEscape(tlsSuite).c_str(), jsonEscape(firstFailure).c_str(),
      opt.holdSlow + opt.holdHandshakes, holder.leastOpen(), holder.meanOpen(), holder.reopened());
  return 0;
}
