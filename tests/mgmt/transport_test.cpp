// The exchanges end to end against in-process servers: the HTTP client path,
// its classification, the direct second try, and the caps and deadline.
#include "mgmt/transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "mgmt/request_signature.h"
#include "mgmt/server_error.h"
#include "tests/mgmt/shared_keys.h"
#include "tests/mgmt/test_server.h"
#include "tests/support/test_env.h"

namespace tavrik::mgmt {
namespace {

using testing::decryptCbc;
// kKey2 appears in clear in the signature header's prefix; kKey1 is the base64 key that decrypts
// the signed value.
constexpr const char* kKey1 = testing::kSharedKey1;
constexpr const char* kKey2 = testing::kSharedKey2;

using testing::TestServer;

std::string headerValue(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCert(testing::makeCa());
    good_ = new testing::TestCert(testing::makeLeaf(ca_, "IP:127.0.0.1,DNS:localhost"));
    selfSigned_ = new testing::TestCert(testing::makeLeaf(nullptr, "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete good_;
    delete selfSigned_;
  }
  // Writing the CA and naming it in caFile makes good_ trusted. The 200 ms send and receive
  // time-outs keep the silent-server tests short.
  void SetUp() override {
    options.caFile = env.root + "/ca.pem";
    env.real()->writeFileAtomic(options.caFile, ca_->certPem, false);
    options.resolveTimeoutMs = 1000;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 200;
    options.receiveTimeoutMs = 200;
    config.sharedKey1 = kKey1;
    config.sharedKey2 = kKey2;
    config.tenantPublicKeyId = "7";
  }
  RdServerUrls urlsFor(int port, const std::string& host = "127.0.0.1") {
    RdServerUrls u;
    std::string base = "https://" + host + ":" + std::to_string(port);
    u.registration = base + "/registration";
    u.keyRotation = base + "/keyrotation";
    u.telemetry = base + "/telemetry";
    u.domain = host;
    u.port = port;
    return u;
  }
  // The HTTP client cannot reach its proxy, so the direct try takes over.
  void forceDirectTry() {
    // The proxy points at a port that refuses connections, so the first try cannot connect.
    config.proxyConfig = 1;
    config.proxyIp = "127.0.0.1";
    config.proxyPort = std::to_string(TestServer::refusedPort());
  }

  static testing::TestCert* ca_;
  static testing::TestCert* good_;
  static testing::TestCert* selfSigned_;
  testing::TestEnv env;
  RdLog log{&env};
  TransportOptions options;
  RdConfig config;
};

testing::TestCert* TransportTest::ca_ = nullptr;
testing::TestCert* TransportTest::good_ = nullptr;
testing::TestCert* TransportTest::selfSigned_ = nullptr;

// With client validation on, the telemetry POST carries Host, Service-Date and an
// AuthorizationInformation value that a server can check on its own.
TEST_F(TransportTest, TelemetryCarriesVerifiableSignature) {
  TestServer server(good_);
  server.respond(testing::httpAnswer("HTTP/1.1 200 OK", "Content-Type: application/json\r\n",
                                     "{\"status\":\"success\"}"));
  config.clientValidation = 1;
  Transport t(&env, &log, options);
  std::string out;
  ASSERT_EQ(t.postToServer_Telemetry("{\"a\":1}", &out, config, urlsFor(server.port())),
            TransportResult::kOk);
  EXPECT_EQ(out, "{\"status\":\"success\"}");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& head = reqs[0].head;
  // "POST /telemetry HTTP/1.1\r\n" is 26 characters.
  EXPECT_EQ(head.compare(0, 26, "POST /telemetry HTTP/1.1\r\n"), 0) << head;
  EXPECT_EQ(headerValue(head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The body {"a":1} is 7 bytes.
  EXPECT_EQ(headerValue(head, "Content-Length"), "7");
  std::string date = headerValue(head, "Service-Date");
  EXPECT_EQ(date, getTimestamp(&env));

  // What the server does: decrypt the value and compare with its own digest.
  std::string value = headerValue(head, "AuthorizationInformation");
  // The value is "auth rdm:", kKey2, ":" and then base64 of a 16-byte IV followed by the
  // ciphertext.
  std::string prefix = std::string("auth rdm:") + kKey2 + ":";
  ASSERT_EQ(value.compare(0, prefix.size(), prefix), 0) << value;
  std::string raw, key;
  ASSERT_EQ(base64Decode(value.substr(prefix.size()), &raw), 0);
  ASSERT_EQ(base64Decode(kKey1, &key), 0);
  // The expected plaintext is the SHA-512 hex of the string to sign, iterated 1024 times.
  std::string expected =
      iteratedSha512Hex(authStringToSign("/telemetry", "POST", reqs[0].body, kKey2, date), 1024);
  EXPECT_EQ(decryptCbc(key, raw.substr(0, 16), raw.substr(16)), expected);

  std::string text = env.readLog();
  for (const char* line :
       {":postToServer_Telemetry\n", ":Domain: 127.0.0.1\n", ":HTTP/1.1 200 OK\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Only the two statuses exactly as written fill the output. A 200 with another reason phrase and a
// 404 both count as no response and leave the output untouched.
TEST_F(TransportTest, StatusLinesDecideTheResult) {
  TestServer server(good_);
  struct Case {
    std::string status;
    TransportResult rc;
    bool filled;
  } cases[] = {
      {"HTTP/1.1 200 OK", TransportResult::kOk, true},
      {"HTTP/1.1 500 Internal Server Error", TransportResult::kServerError500, true},
      {"HTTP/1.1 200 Fine", TransportResult::kNoResponse, false},
      {"HTTP/1.1 404 Not Found", TransportResult::kNoResponse, false},
  };
  Transport t(&env, &log, options);
  for (const auto& c : cases) {
    server.respond(testing::httpAnswer(c.status, "", "{\"errorMessage\":\"m\"}"));
    std::string out = "untouched";
    EXPECT_EQ(t.postToServer_keyRotate_POST("{}", &out, config, urlsFor(server.port())), c.rc)
        << c.status;
    EXPECT_EQ(out, c.filled ? "{\"errorMessage\":\"m\"}" : "untouched") << c.status;
  }
}

// Without client validation, the registration POST carries neither signature header, and its body
// is exactly the registration envelope built with tenant key id "7".
TEST_F(TransportTest, ClientValidationOffSendsNoSignature) {
  TestServer server(good_);
  Transport t(&env, &log, options);
  std::string out;
  ASSERT_EQ(t.postToServer("ENC", "1709647629000", "KEY", &out, config, urlsFor(server.port())),
            TransportResult::kOk);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.compare(0, 29, "POST /registration HTTP/1.1\r\n"), 0);
  EXPECT_EQ(headerValue(reqs[0].head, "AuthorizationInformation"), "<absent>");
  EXPECT_EQ(headerValue(reqs[0].head, "Service-Date"), "<absent>");
  EXPECT_EQ(reqs[0].body, buildRegistrationEnvelope("ENC", "1709647629000", "KEY", "7"));
  EXPECT_EQ(env.readLog().find("Client Validation Start"), std::string::npos);
}

TEST_F(TransportTest, PutGoesToTransactionUrl) {
  TestServer server(good_);
  config.clientValidation = 1;
  Transport t(&env, &log, options);
  std::string out;
  ASSERT_EQ(t.postToServer_keyRotate_PUT("TXN42", "DEVCODE", "{\"p\":1}", &out, config,
                                         urlsFor(server.port())),
            TransportResult::kOk);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The comparison covers 32 characters, which ends at the "\r"; the transaction id goes into the
  // path, while the device code sent in the call does not appear in the head.
  EXPECT_EQ(reqs[0].head.compare(0, 32, "PUT /keyrotation/TXN42 HTTP/1.1\r"), 0) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, "{\"p\":1}");
  EXPECT_EQ(reqs[0].head.find("DEVCODE"), std::string::npos);
  std::string text = env.readLog();
  EXPECT_NE(text.find(":TxnId: TXN42\n"), std::string::npos);
  EXPECT_NE(text.find(":KeyRotateURL: https://127.0.0.1:" + std::to_string(server.port()) +
                      "/keyrotation/TXN42\n"),
            std::string::npos);
}

TEST_F(TransportTest, DownloadHandsBackRawBytes) {
  TestServer server(good_);
  // The explicit length of 30 keeps the bytes after the embedded zero bytes.
  std::string binary("!<arch>\n\x90\0\x03\0\xff\xfe signature bytes", 30);
  server.respond(
      testing::httpAnswer("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", binary));
  Transport t(&env, &log, options);
  std::string out;
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/update/u.deb.sig";
  ASSERT_EQ(t.postToServer_getUpdate(url, &out, config, urlsFor(server.port())),
            TransportResult::kOk);
  EXPECT_EQ(out, binary);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.compare(0, 31, "GET /update/u.deb.sig HTTP/1.1\r"), 0);
  EXPECT_EQ(headerValue(reqs[0].head, "Content-Type"), "<absent>");
}

// The answer's bytes come back unchanged whether or not the Content-Type names a charset.
TEST_F(TransportTest, AnswersKeepTheirUtf8Bytes) {
  // "é" and Devanagari, with and without a charset: the bytes as sent.
  const std::string text =
      "{\"name\":\"Jos\xC3\xA9 \xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\"}";
  for (const char* type : {"Content-Type: application/json; charset=utf-8\r\n",
                           "Content-Type: application/json\r\n"}) {
    TestServer server(good_);
    server.respond(testing::httpAnswer("HTTP/1.1 200 OK", type, text));
    Transport t(&env, &log, options);
    std::string out;
    ASSERT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
              TransportResult::kOk)
        << type;
    EXPECT_EQ(out, text) << type;
  }
}

TEST_F(TransportTest, DownloadMustArriveWhole) {
  std::string binary =
      "\x7f"
      "ELF some bytes";
  // Announces more than it sends, then falls silent.
  std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + binary;
  // The server announces 5000 bytes, sends 15 and keeps the connection open. The 200 ms receive
  // time-out ends the download, and a partial body is never handed back.
  TestServer server(good_);
  server.setMode(TestServer::Mode::kSilentAfter);
  server.respond(cut);
  Transport t(&env, &log, options);
  std::string out = "untouched";
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/update/u.deb";
  EXPECT_EQ(t.postToServer_getUpdate(url, &out, config, urlsFor(server.port())),
            TransportResult::kNoResponse);
  EXPECT_EQ(out, "untouched");
}

TEST_F(TransportTest, DownloadToFileIsCapped) {
  // A 3 MiB body whose first and last bytes differ from the rest, so a shifted or cut file fails
  // the comparison. The 4 MiB cap passes, while the 1 MiB cap fails with a connection error.
  std::string body(3u << 20, 'p');
  body[0] = 'S';
  body.back() = 'E';
  std::string path = env.root + "/pkg.deb";
  struct Case {
    uint64_t cap;
    TransportResult rc;
  } cases[] = {{4u << 20, TransportResult::kOk},
               {1u << 20, TransportResult::kServerConnectionError}};
  for (const auto& c : cases) {
    TestServer server(good_);
    server.respond(testing::httpAnswer("HTTP/1.1 200 OK", "", body));
    Transport t(&env, &log, options);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/update/p.deb";
    EXPECT_EQ(t.downloadToFile(url, path, c.cap, config, urlsFor(server.port())), c.rc) << c.cap;
    std::string written;
    if (c.rc == TransportResult::kOk) {
      ASSERT_TRUE(env.real()->readFile(path, &written).ok());
      EXPECT_TRUE(written == body) << "file of " << written.size() << " bytes";
    }
  }
}

TEST_F(TransportTest, HugeAnswerNeitherGrowsMemoryNorHolds) {
  // 250 MB announced and sent as fast as read: the 1 MB cap ends the text
  // answer, and the download cap a download, long before.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The flood server sends without end, so only the transport's caps can end both exchanges inside
  // the 20 s bound.
  TestServer server(good_);
  server.setMode(TestServer::Mode::kFlood);
  Transport t(&env, &log, options);
  std::string out = "untouched";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
            TransportResult::kServerConnectionError);
  EXPECT_EQ(out, "untouched");
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/update/p.deb";
  EXPECT_EQ(t.downloadToFile(url, env.root + "/p.deb", 8u << 20, config, urlsFor(server.port())),
            TransportResult::kServerConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' quarantine keeps freed buffers resident; the normal
  // build measures what the service itself holds.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024) << "peak KB grew";
#endif
}

TEST_F(TransportTest, DeadlineEndsTricklingAndSilentServers) {
  // Each byte comes well inside the receive time-out, and a server that
  // never finishes its handshake sits inside the connection time-out: only
  // the exchange's deadline ends them.
  options.receiveTimeoutMs = 5000;
  // The connection and receive time-outs are far longer than the 1500 ms limit. Finishing within
  // 4000 ms therefore shows that the exchange limit ended both modes.
  options.connectTimeoutMs = 60000;
  options.exchangeLimitMs = 1500;
  for (TestServer::Mode mode : {TestServer::Mode::kTrickle, TestServer::Mode::kNoHandshake}) {
    TestServer server(good_);
    server.setMode(mode);
    Transport t(&env, &log, options);
    std::string out = "untouched";
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
              TransportResult::kOk);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(4000)) << static_cast<int>(mode);
    EXPECT_EQ(out, "untouched");
  }
}

// After the proxied try fails to connect, the same signed request goes straight to the server. The
// server sees exactly one request, with SNI and Host naming localhost.
TEST_F(TransportTest, CannotConnectTriesDirectlyWithSameRequest) {
  TestServer server(good_);
  server.respond(testing::httpAnswer("HTTP/1.1 200 OK", "", "{\"status\":\"success\"}"));
  forceDirectTry();
  config.clientValidation = 1;
  Transport t(&env, &log, options);
  std::string out;
  ASSERT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port(), "localhost")),
            TransportResult::kOk);
  EXPECT_EQ(out, "{\"status\":\"success\"}");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].serverName, "localhost");
  EXPECT_EQ(reqs[0].head.compare(0, 26, "POST /telemetry HTTP/1.1\r\n"), 0) << reqs[0].head;
  EXPECT_NE(headerValue(reqs[0].head, "AuthorizationInformation"), "<absent>");
  EXPECT_EQ(headerValue(reqs[0].head, "Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, "{}");
  // The failed proxied try is logged as error 12029 before the direct try.
  EXPECT_NE(env.readLog().find("In WinHttpSendRequest Failed With Error: 12029"),
            std::string::npos);
}

// The direct try applies the same certificate rule. An untrusted certificate fails the handshake
// before any request is recorded, unless validateCertificate 1 turns the check off.
TEST_F(TransportTest, DirectTryChecksCertificateUnderSameRule) {
  struct Case {
    const testing::TestCert* cert;
    int validateCertificate;
    TransportResult rc;
  } cases[] = {
      {selfSigned_, 0, TransportResult::kHandshakeFailure},  // untrusted: refused before sending
      {good_, 0, TransportResult::kOk},                      // trusted and for this address
      {selfSigned_, 1, TransportResult::kOk},                // checks turned off by the settings
  };
  for (const auto& c : cases) {
    TestServer server(c.cert);
    forceDirectTry();
    config.validateCertificate = c.validateCertificate;
    Transport t(&env, &log, options);
    std::string out;
    // The case index is the element's distance from the start of the array.
    int index = static_cast<int>(&c - cases);
    EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())), c.rc)
        << "case " << index;
    EXPECT_EQ(server.requests().size(), c.rc == TransportResult::kOk ? 1u : 0u) << "case " << index;
  }
}

TEST_F(TransportTest, ServerCaFileIsTrustedBesideTheSystemStore) {
  TestServer server(good_);
  // With no test CA in the options, the server's certificate chains to nothing trusted until
  // serverCaFile names the CA file.
  options.caFile.clear();
  Transport t(&env, &log, options);
  std::string out;
  EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
            TransportResult::kServerConnectionError);  // the test CA is not a system one
  config.serverCaFile = env.root + "/ca.pem";
  EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
            TransportResult::kOk);
}

TEST_F(TransportTest, TimeoutFailsWithoutDirectTry) {
  TestServer server(good_);
  // A server that reads the request but never answers makes every send time out. The server
  // records five copies of the request, and the log shows "Send Request Failed".
  server.setMode(TestServer::Mode::kSilent);
  Transport t(&env, &log, options);
  std::string out;
  EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(server.port())),
            TransportResult::kServerConnectionError);
  std::string text = env.readLog();
  EXPECT_NE(text.find(":Send Request Failed\n"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(TransportTest, NobodyListeningGives112AfterBothTries) {
  // When nothing listens, both tries fail at connecting. The log then says "unable to connect to
  // server" and never "Send Request Failed".
  Transport t(&env, &log, options);
  std::string out;
  EXPECT_EQ(t.postToServer_Telemetry("{}", &out, config, urlsFor(TestServer::refusedPort())),
            TransportResult::kServerConnectionError);
  std::string text = env.readLog();
  EXPECT_NE(text.find(":unable to connect to server\n"), std::string::npos);
  EXPECT_EQ(text.find(":Send Request Failed\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrik::mgmt
