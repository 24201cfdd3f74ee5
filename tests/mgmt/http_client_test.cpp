// HttpClient against in-process servers on 127.0.0.1.
#include "mgmt/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/mgmt/test_server.h"
#include "tests/support/test_env.h"

namespace tavrik::mgmt {
namespace {

using testing::TestServer;

// Counts the occurrences of `what`, overlapping ones included, since each search restarts one
// character past the last hit.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Builds a URL to a port on the local test server; the scheme defaults to http.
std::string local(int port, const std::string& path, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCert(testing::makeCa());
    good_ = new testing::TestCert(testing::makeLeaf(ca_, "IP:127.0.0.1,DNS:localhost"));
    wrongHost_ = new testing::TestCert(testing::makeLeaf(ca_, "DNS:other.example"));
    selfSigned_ = new testing::TestCert(testing::makeLeaf(nullptr, "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete good_;
    delete wrongHost_;
    delete selfSigned_;
  }
  // Each test writes the CA's PEM into its own environment, so that a client can be pointed at it
  // through caFile.
  void SetUp() override {
    caFile_ = env.root + "/ca.pem";
    env.real()->writeFileAtomic(caFile_, ca_->certPem, false);
  }
  // Short waits so that failures end quickly; the defaults are 300 s.
  void shorten(HttpClient* c) {
    c->resolveTimeoutMs = 1000;
    c->connectTimeoutMs = 1000;
    c->sendTimeoutMs = 200;
    c->receiveTimeoutMs = 200;
  }

  static testing::TestCert* ca_;
  static testing::TestCert* good_;
  static testing::TestCert* wrongHost_;
  static testing::TestCert* selfSigned_;
  testing::TestEnv env;
  RdLog log{&env};
  std::string caFile_;
};

testing::TestCert* HttpClientTest::ca_ = nullptr;
testing::TestCert* HttpClientTest::good_ = nullptr;
testing::TestCert* HttpClientTest::wrongHost_ = nullptr;
testing::TestCert* HttpClientTest::selfSigned_ = nullptr;

// The numbers are Windows' and reach the log, where they have always been
// read; the transport's direct second try hangs on 12029 alone.
TEST(HttpErrorTest, ErrorsKeepTheirNumbersAndTexts) {
  using E = HttpError;
  // Each HttpError must keep its number and its log text. A value outside the table, such as
  // 12038, gives "unknown error".
  const struct {
    E error;
    uint32_t number;
    const char* text;
  } known[] = {
      {E::kNone, 0, "no error"},
      {E::kPathNotFound, 3, "no URL"},
      {E::kNotEnoughMemory, 8, "answer too large to keep"},
      {E::kInvalidParameter, 87, "unknown method"},
      {E::kTimeout, 12002, "timed out"},
      {E::kInternalError, 12004, "internal error"},
      {E::kInvalidUrl, 12005, "invalid URL"},
      {E::kUnrecognizedScheme, 12006, "unrecognized scheme"},
      {E::kNameNotResolved, 12007, "server name not resolved"},
      {E::kCannotConnect, 12029, "cannot connect"},
      {E::kConnectionError, 12030, "connection broken off"},
      {E::kInvalidServerResponse, 12152, "invalid answer from the server"},
      {E::kSecureFailure, 12175, "TLS failure"},
  };
  for (const auto& k : known) {
    EXPECT_EQ(httpErrorNumber(k.error), k.number);
    EXPECT_STREQ(httpErrorText(k.error), k.text) << k.number;
  }
  EXPECT_STREQ(httpErrorText(static_cast<E>(12038)), "unknown error");
}

TEST_F(HttpClientTest, EmptyUrlFailsWithError3) {
  // An empty URL fails before anything is opened, with error 3 and no attempt.
  HttpClient c("", &log);
  EXPECT_FALSE(c.SendHttpRequest("POST"));
  EXPECT_EQ(c.lastError(), HttpError::kPathNotFound);
  EXPECT_EQ(c.attempts(), 0);
  EXPECT_EQ(env.readLog().find("m_sessionHandle"), std::string::npos);  // nothing opened
}

TEST_F(HttpClientTest, MethodIsCheckedWithoutRegardToCase) {
  TestServer server;
  // An unknown method is refused before connecting, so the server sees no connection. "post" in
  // lower case is accepted.
  HttpClient bad(local(server.port(), "/x"), &log);
  EXPECT_FALSE(bad.SendHttpRequest("delete"));
  EXPECT_NE(env.readLog().find("SendHttpRequest : ERROR_INVALID_PARAMETER"), std::string::npos);
  EXPECT_EQ(server.connections(), 0);

  HttpClient ok(local(server.port(), "/x"), &log);
  ok.requestBody = "{}";
  EXPECT_TRUE(ok.SendHttpRequest("post"));
  EXPECT_EQ(ok.statusCode(), "200");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{}");
}

// A refused connection yields 12029 on every try. Five attempts are made, and each is logged once.
TEST_F(HttpClientTest, RefusedConnectionMakesFiveAttempts) {
  HttpClient c(local(TestServer::refusedPort(), "/x"), &log);
  shorten(&c);
  EXPECT_FALSE(c.SendHttpRequest("POST"));
  EXPECT_EQ(c.lastError(), HttpError::kCannotConnect);
  EXPECT_EQ(c.attempts(), 5);
  EXPECT_EQ(count(env.readLog(), "In WinHttpSendRequest Failed With Error: 12029\n"), 5u);
}

TEST_F(HttpClientTest, SendsHeaderBlockAndBody) {
  TestServer server;
  HttpClient c(local(server.port(), "/keyrotation/TXN7"), &log);
  // The caller's header block is sent as given, with each line ending in CR LF. The checks below
  // confirm that each line arrives, that no Expect header is added and that Accept is not doubled.
  c.additionalRequestHeaders =
      "Accept: application/json\r\nContent-Type: application/json\r\nUser-Agent: Jakarta "
      "Commons-HttpClient/3.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 4\r\n"
      "AuthorizationInformation: \r\nService-Date: 2024-03-05T14:07:09\r\n";
  c.requestBody = "body";
  ASSERT_TRUE(c.SendHttpRequest("PUT"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& h = reqs[0].head;
  // The 31 characters cover the request line up to and including its CR.
  EXPECT_EQ(h.compare(0, 31, "PUT /keyrotation/TXN7 HTTP/1.1\r"), 0) << h;
  for (const char* line :
       {"\r\nAccept: application/json\r\n", "\r\nContent-Type: application/json\r\n",
        "\r\nUser-Agent: Jakarta Commons-HttpClient/3.1\r\n", "\r\nHost: 127.0.0.1:9\r\n",
        "\r\nContent-Length: 4\r\n",
        "\r\nAuthorizationInformation:", "\r\nService-Date: 2024-03-05T14:07:09\r\n"}) {
    EXPECT_NE(h.find(line), std::string::npos) << line << " in\n" << h;
  }
  EXPECT_EQ(h.find("Expect:"), std::string::npos) << h;
  EXPECT_EQ(count(h, "Accept:"), 1u);
  EXPECT_EQ(reqs[0].body, "body");
}

TEST_F(HttpClientTest, BodyBytesPassAsReceivedWhateverTheCharset) {
  TestServer server;
  // The body is a word ending in a two-byte UTF-8 sequence. Under each declared charset the bytes
  // must come back unchanged.
  const std::string body = "caf\xC3\xA9";
  for (const char* contentType : {"application/json; charset=UTF-8",
                                  "application/json; charset=ISO-8859-1", "application/json"}) {
    server.respond(testing::httpAnswer("HTTP/1.1 200 OK",
                                       std::string("Content-Type: ") + contentType + "\r\n", body));
    HttpClient c(local(server.port(), "/t"), &log);
    ASSERT_TRUE(c.SendHttpRequest("GET")) << contentType;
    EXPECT_EQ(c.responseBytes(), body) << contentType;
    EXPECT_TRUE(c.responseComplete()) << contentType;
    EXPECT_EQ(c.responseHeader().compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << contentType;
  }
}

TEST_F(HttpClientTest, LongBodyIsReadCompletely) {
  TestServer server;
  std::string body;
  // Appends comma-separated numbers until the body reaches at least 50000 bytes, well past the
  // 20000 bound used below.
  for (int i = 0; body.size() < 50000; ++i) body += std::to_string(i) + ",";
  server.respond(testing::httpAnswer("HTTP/1.1 200 OK", "", body));
  HttpClient c(local(server.port(), "/big"), &log);
  ASSERT_TRUE(c.SendHttpRequest("GET"));
  EXPECT_EQ(c.responseBytes(), body);

  // A body beyond the client's bound is a buffer that cannot be had: no
  // further attempt, nothing kept.
  HttpClient bounded(local(server.port(), "/big"), &log);
  bounded.maxResponseBytes = 20000;
  EXPECT_FALSE(bounded.SendHttpRequest("GET"));
  EXPECT_EQ(bounded.lastError(), HttpError::kNotEnoughMemory);
  EXPECT_EQ(bounded.attempts(), 1);
}

TEST_F(HttpClientTest, AttemptEndsAtItsOverallLimit) {
  // Silence bounds alone would let a server that never finishes hold the
  // caller; each attempt also ends after its overall limit.
  TestServer server;
  server.setMode(TestServer::Mode::kSilent);
  HttpClient c(local(server.port(), "/slow"), &log);
  shorten(&c);
  // The receive timeout is raised to 60 s, so that only the 200 ms attempt limit can end each
  // attempt. All kMaxAttempts attempts still run, and the whole call must finish within 20 s.
  c.receiveTimeoutMs = 60000;
  c.attemptLimitMs = 200;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.SendHttpRequest("GET"));
  EXPECT_EQ(c.lastError(), HttpError::kTimeout);
  EXPECT_EQ(c.attempts(), HttpClient::kMaxAttempts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
  TestServer server;
  // A 302 that points back to the same server is returned as the answer itself: the status is 302
  // and only one request arrives.
  server.respond(testing::httpAnswer(
      "HTTP/1.1 302 Found",
      "Location: http://127.0.0.1:" + std::to_string(server.port()) + "/b\r\n", ""));
  HttpClient c(local(server.port(), "/a"), &log);
  ASSERT_TRUE(c.SendHttpRequest("GET"));
  EXPECT_EQ(c.statusCode(), "302");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, UnsplittableUrlGivesTrueWithoutAnswer) {
  // A URL that cannot be split into parts, an ftp one included, returns true with no answer header
  // and no attempt.
  for (const char* url : {"ftp://127.0.0.1/x", "not a url"}) {
    HttpClient c(url, &log);
    EXPECT_TRUE(c.SendHttpRequest("GET")) << url;
    EXPECT_EQ(c.responseHeader(), "") << url;
    EXPECT_EQ(c.attempts(), 0) << url;
  }
}

TEST_F(HttpClientTest, CertificatePolicy) {
  struct Case {
    const testing::TestCert* cert;
    bool requireValid;
    bool withCa;
    bool ok;
  } cases[] = {
      {good_, true, true, true},        {good_, true, false, false},
      {wrongHost_, true, true, false},  {selfSigned_, true, true, false},
      {wrongHost_, false, false, true}, {selfSigned_, false, false, true},
  };
  for (const auto& cs : cases) {
    TestServer server(cs.cert);
    HttpClient c(local(server.port(), "/t", "https"), &log);
    shorten(&c);
    c.requireValidCertificates = cs.requireValid;
    if (cs.withCa) c.caFile = caFile_;
    bool sent = c.SendHttpRequest("GET");
    // The case index for the failure messages is worked out from the case's position in the array.
    int index = static_cast<int>(&cs - cases);
    EXPECT_EQ(sent, cs.ok) << "case " << index;
    if (cs.ok) {
      EXPECT_EQ(c.statusCode(), "200") << "case " << index;
    } else {
      EXPECT_EQ(c.lastError(), HttpError::kSecureFailure) << "case " << index;
      // A refused certificate ends the handshake before any request reaches the server.
      EXPECT_TRUE(server.requests().empty()) << "case " << index;
    }
  }
}

TEST_F(HttpClientTest, SilentServerTimesOutWith12002) {
  TestServer server;
  server.setMode(TestServer::Mode::kSilent);
  HttpClient c(local(server.port(), "/slow"), &log);
  shorten(&c);
  // A silent server lets each attempt run into the 200 ms receive timeout, so 12002 is logged once
  // per attempt, five times in all.
  c.requestBody = "{}";
  EXPECT_FALSE(c.SendHttpRequest("POST"));
  EXPECT_EQ(c.lastError(), HttpError::kTimeout);
  EXPECT_EQ(count(env.readLog(), "In WinHttpReceiveResponse With Error: 12002\n"), 5u);
}

TEST_F(HttpClientTest, NamedProxyCarriesTheRequest) {
  TestServer proxy;
  // A host under .invalid cannot resolve, so the request can only arrive through the named proxy.
  // The proxy receives the full absolute URL in its request line.
  HttpClient c("http://mgmt.invalid:8080/telemetry", &log);
  c.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(c.SendHttpRequest("GET"));
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The 44 characters cover the method, the absolute URL and "HTTP/".
  EXPECT_EQ(reqs[0].head.compare(0, 44, "GET http://mgmt.invalid:8080/telemetry HTTP/"), 0)
      << reqs[0].head;
}

}  // namespace
}  // namespace tavrik::mgmt
