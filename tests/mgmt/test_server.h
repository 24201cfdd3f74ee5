// A one-connection-at-a-time HTTP(S) server on 127.0.0.1 for the transport
// tests: it records each request (head, body, the TLS server name) and
// answers with scripted bytes, or misbehaves as a test asks. Certificates are
// made here too, so no file of the repository is needed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority, and leaf certificates for `names` ("IP:127.0.0.1",
// "DNS:localhost") issued by it or by themselves.
TestCert makeCa();
TestCert makeLeaf(const TestCert* issuer, const std::string& names);

struct CapturedRequest {
  std::string head;  // request line and header lines, up to the blank line
  std::string body;
  std::string serverName;  // SNI, empty when none was sent
};

class TestServer {
 public:
  enum class Mode {
    kRespond,      // send the scripted answer, then close
    kSilent,       // read the request, answer nothing until the client leaves
    kNoHandshake,  // accept the connection but never speak TLS
    kSilentAfter,  // send the scripted answer and keep the connection open
    kFlood,        // a 200 answer announcing 250 MB, sent as fast as it is read
    kTrickle,      // a 200 answer of one byte every 50 ms
  };

  // `cert` null: plain HTTP.
  explicit TestServer(const TestCert* cert = nullptr);
  ~TestServer();

  int port() const { return port_; }
  void respond(const std::string& raw);  // the next answers' bytes
  void setMode(Mode mode);
  std::vector<CapturedRequest> requests();
  int connections() const { return connections_; }

  // A port on 127.0.0.1 that refuses connections.
  static int refusedPort();

 private:
  void run();
  void serve(int fd);

  std::string certPem_, keyPem_;
  bool tls_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string response_;
  Mode mode_ = Mode::kRespond;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

// A whole HTTP answer with Content-Length.
std::string httpAnswer(const std::string& statusLine, const std::string& extraHeaders,
                       const std::string& body);

}  // namespace tavrik::testing
