/*
 * A loopback HTTP or HTTPS server for tests, plus a maker of EC P-256 certificates kept as PEM
 * strings. The TestServer constructor binds an ephemeral port and starts a thread that runs run().
 * run() accepts one connection at a time and hands it to serve(). serve() snapshots the mode and
 * scripted answer under mu_, does the TLS handshake when a certificate was given, and records the
 * request head, body and SNI. It then answers, streams, or stays silent according to the Mode. The
 * destructor sets stop_, which ends the accept loop and every waiting helper.
 */
#include "tests/mgmt/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/crypto_util.h"

namespace tavrik::testing {

namespace {

// Turns any failed setup step into a std::runtime_error carrying the step's name.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The callback writes PEM into a memory BIO and must return 1; the BIO's bytes are returned as a
// string.
std::string pemOf(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()) == 1, "PEM write");
  return bioContents(bio.get());
}

// The context names the signer and the subject, so values derived from them, such as the "hash"
// key identifier, can be computed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A new key and certificate on every call. A null issuer makes it self-signed; otherwise the
// issuer's PEM certificate and key sign it.
TestCert makeCert(const TestCert* issuer, const std::string& cn, const std::string& names,
                  bool ca) {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  X509Ptr cert(X509_new());
  // The value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  // One counter shared by the whole process gives every certificate made here a distinct serial.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day ahead, so small clock differences between the two sides do
  // not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key.get());

  X509Ptr issuerCert;
  EvpPkeyPtr issuerKey;
  if (issuer != nullptr) {
    BioPtr cb(BIO_new_mem_buf(issuer->certPem.data(), static_cast<int>(issuer->certPem.size())));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(issuer->keyPem.data(), static_cast<int>(issuer->keyPem.size())));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    check(issuerCert && issuerKey, "issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer = issuer != nullptr ? issuerCert.get() : cert.get();
  if (ca) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_subject_alt_name, names);
  }
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256()) > 0,
        "sign");
  TestCert out;
  out.certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.keyPem = pemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

// Reads one chunk of up to 4096 bytes, through TLS when ssl is set and as raw recv otherwise. It
// returns false on close, error or the socket's read time-out.
bool readSome(SSL* ssl, int fd, std::string* into) {
  char buf[4096];
  int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                         : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
  if (n <= 0) return false;
  into->append(buf, static_cast<size_t>(n));
  return true;
}

// Over TLS this is one SSL_write. In plain mode it loops over partial sends and stops quietly when
// send fails; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void writeAll(SSL* ssl, int fd, const std::string& data) {
  if (ssl != nullptr) {
    SSL_write(ssl, data.data(), static_cast<int>(data.size()));
  } else {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

// True only when the whole piece went out in one call, so stream() stops as soon as the client
// stops taking data.
bool writeOk(SSL* ssl, int fd, const std::string& data) {
  if (ssl != nullptr) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// An endless answer: a 250 MB body as fast as the client takes it, or one
// byte every 50 ms, until the client leaves, the server stops or 30 s pass.
void stream(SSL* ssl, int fd, bool trickle, const std::atomic<bool>& stop) {
  // 250 << 20 is 262,144,000 bytes, the length the header announces.
  const size_t total = 250u << 20;
  if (!writeOk(ssl, fd,
               "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
    return;
  }
  // Flood sends 64 KiB pieces; trickle sends one byte and then sleeps 50 ms.
  const std::string piece = trickle ? std::string(1, 'x') : std::string(64 << 10, 'x');
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t sent = 0; sent < total && !stop && std::chrono::steady_clock::now() < until;
       sent += piece.size()) {
    if (!writeOk(ssl, fd, piece)) return;
    if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits until the client closes, the server stops or 10 s pass.
void waitForClose(int fd, const std::atomic<bool>& stop) {
  // 200 polls of 50 ms each bound the wait at 10 s.
  for (int i = 0; i < 200 && !stop; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      // A peek of 0 or less means the client closed. Otherwise up to 4096 pending bytes are
      // drained, and the wait goes on.
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }
}

}  // namespace

TestCert makeCa() {
  return makeCert(nullptr, "Test CA", "", true);
}

TestCert makeLeaf(const TestCert* issuer, const std::string& names) {
  return makeCert(issuer, "test server", names, false);
}

std::string httpAnswer(const std::string& statusLine, const std::string& extraHeaders,
                       const std::string& body) {
  return statusLine + "\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TestServer::TestServer(const TestCert* cert) {
  // The server side writes with plain write(); a client that went away must
  // not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (cert != nullptr) {
    tls_ = true;
    certPem_ = cert->certPem;
    keyPem_ = cert->keyPem;
  }
  // The address keeps port 0, so bind takes a free port that getsockname then reads back into
  // port_.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Until respond() is called, every answer is a 200 with the body "{}".
  response_ = httpAnswer("HTTP/1.1 200 OK", "", "{}");
  // The thread starts last, after every field it reads has been set.
  thread_ = std::thread([this] { run(); });
}

// The loop sees stop_ within one 50 ms poll, and the waiting helpers also watch stop_, so join
// returns.
TestServer::~TestServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

void TestServer::respond(const std::string& raw) {
  std::lock_guard<std::mutex> lock(mu_);
  response_ = raw;
}

void TestServer::setMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

std::vector<CapturedRequest> TestServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Binding to port 0 makes the kernel pick the port.
int TestServer::refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, now free: connections are refused
  return ntohs(addr.sin_port);
}

void TestServer::run() {
  // The 50 ms poll time-out lets the loop notice stop_ without a connection arriving.
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts every accepted connection, including ones that never finish a handshake or send a
    // request.
    ++connections_;
    timeval tv{3, 0};  // bounds every read and write of a stuck test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(fd);
    ::close(fd);
  }
}

void TestServer::serve(int fd) {
  Mode mode;
  std::string response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mode = mode_;
    response = response_;
  }
  if (mode == Mode::kNoHandshake) return waitForClose(fd, stop_);

  SslCtxPtr ctx;
  SslPtr ssl;
  CapturedRequest req;
  // Each connection builds a new TLS context from the stored PEM strings.
  if (tls_) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    BioPtr cb(BIO_new_mem_buf(certPem_.data(), static_cast<int>(certPem_.size())));
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(keyPem_.data(), static_cast<int>(keyPem_.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;  // a client that refused our certificate
    }
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) req.serverName = sni;
  }

  std::string data;
  size_t blank;
  // Reads until the blank line that ends the head; a read that fails first drops the connection
  // unrecorded.
  while ((blank = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(ssl.get(), fd, &data)) return;
  }
  // The head keeps the last header line's "\r\n" but not the blank line.
  req.head = data.substr(0, blank + 2);
  size_t length = 0;
  size_t at = req.head.find("Content-Length: ");
  // The match is case-sensitive, and a missing header means a length of 0. stoul starts after the
  // 16-character "Content-Length: " and stops at the "\r".
  if (at != std::string::npos) length = std::stoul(req.head.substr(at + 16));
  std::string body = data.substr(blank + 4);
  while (body.size() < length && readSome(ssl.get(), fd, &body)) {
  }
  req.body = body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before any answer, so the silent, flood and trickle modes still
    // record it.
    requests_.push_back(req);
  }
  if (mode == Mode::kSilent) return waitForClose(fd, stop_);
  if (mode == Mode::kFlood || mode == Mode::kTrickle) {
    return stream(ssl.get(), fd, mode == Mode::kTrickle, stop_);
  }
  writeAll(ssl.get(), fd, response);
  // kSilentAfter holds the connection open after the answer, so a client waiting for more bytes
  // has to time out.
  if (mode == Mode::kSilentAfter) return waitForClose(fd, stop_);
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace tavrik::testing
