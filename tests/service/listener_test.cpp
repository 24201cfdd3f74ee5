/*
 * Runs a real Listener on a loopback port and talks to it over raw sockets or an OpenSSL client,
 * checking what reaches the handler, the exact reply bytes, the log lines and the timing. Each
 * test constructs the Listener with a handler, may call setUpTls, calls openListener to bind a
 * port from a range, runs serve on its own thread, and ends with stop and a join of that thread.
 * ListenerTest wraps this for plain mode with a handler that records every call under a mutex.
 * TlsSetUpTest makes a certificate and keys with the openssl tool, and PausingEnv records each
 * sleepMs so a test can see whether set-up ever waited.
 */
#include "service/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/rd_api.h"
#include "tests/support/latch.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from t to now on the steady clock, which changes to the wall clock do not
// move.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Returns a blocking loopback connection to port, or -1 when connect fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes until everything is sent, stopping silently at the first error. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
void sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Reads until the peer closes (recv gives 0) or an error occurs, so it returns only once the
// server has ended the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `first`, then after `delayMs` sends `second`, and reads the reply.
std::string roundTrip(int port, const std::string& first, int delayMs = 0,
                      const std::string& second = "") {
  // Without a second part, the reply is read straight after the first. The delay lets a test split
  // a request at a chosen moment.
  int fd = connectTo(port);
  if (fd < 0) return "<no connection>";
  sendAll(fd, first);
  if (!second.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    sendAll(fd, second);
  }
  std::string reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

// Sends `request` over TLS (the test's self-signed server is not verified)
// and reads the reply until the server closes.
std::string tlsRoundTrip(int port, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  int fd = connectTo(port);
  if (!ctx || fd < 0) {
    if (fd >= 0) ::close(fd);
    return "<no connection>";
  }
  std::string reply;
  {
    // The SSL object lives in this inner scope, so it is freed before the socket it uses is
    // closed.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The reply is read only when the handshake succeeded and the whole request went out in one
    // SSL_write; otherwise it stays empty.
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) ==
            static_cast<int>(request.size())) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) reply.append(buf, n);
    }
  }
  ::close(fd);
  return reply;
}

using testing::Latch;

// One handler call as the listener made it, including the response-variant flag and the host it
// passed.
struct Seen {
  std::string method, path, body;
  bool firstVariant;
  std::string host;
};

class ListenerTest : public ::testing::Test {
 protected:
  // The handler answers with the path it got, so replies show which path reached it. Ports 24100
  // to 24299 keep this fixture apart from the TLS tests' 24300 range and the concurrency tests'
  // 24500 range.
  void start(ListenerOptions options = ListenerOptions()) {
    listener = std::make_unique<Listener>(
        &env, state, log,
        [this](const std::string& method, const std::string& path, const std::string& body,
               bool firstVariant, const std::string& host) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back({method, path, body, firstVariant, host});
          return "<answer path=\"" + path + "\"/>";
        },
        options);
    port = listener->openListener(24100, 24299);
    ASSERT_GT(port, 0);
    serving = std::thread([this] { listener->serve(); });
  }
  // Stops serving and waits for the connection threads, whose last log
  // lines may follow the close the client saw.
  void finish() {
    // Returns at once when already finished, so TearDown after an explicit finish does nothing.
    if (!listener) return;
    listener->stop();
    serving.join();
    listener.reset();
  }
  void TearDown() override { finish(); }
  // Returns a copy taken under the lock, since connection threads may still be appending.
  std::vector<Seen> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

  testing::TestEnv env;
  ServiceState state;
  RdLog log{&env};
  std::unique_ptr<Listener> listener;
  std::thread serving;
  int port = 0;
  std::mutex mu;
  std::vector<Seen> seen;
};

// The body has CRLF breaks inside it, so it arrives whole only if the listener reads by
// Content-Length and not line by line.
const std::string kPidOptions =
    "<?xml version=\"1.0\"?>\r\n<PidOptions ver=\"1.0\">\r\n"
    "  <Opts fCount=\"1\" fType=\"2\" format=\"0\" pidVer=\"2.0\" timeout=\"10000\"/>\r\n"
    "</PidOptions>\r\n";

// The Host line names the address without a port; plain mode replaces it with the bound address.
std::string captureHead(size_t length) {
  return "CAPTURE /capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(ListenerTest, MultiLineBodyArrivesWholeAndAtOnce) {
  start();
  auto t0 = Clock::now();
  std::string reply = roundTrip(port, captureHead(kPidOptions.size()) + kPidOptions);
  EXPECT_LT(msSince(t0), 800);  // inside the shortest discovery time-out of RD clients
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].path, "/capture");
  EXPECT_EQ(calls()[0].body, kPidOptions);
  // Plain mode names the bound address whatever the request's Host says.
  EXPECT_EQ(calls()[0].host, "127.0.0.1:" + std::to_string(port));
  std::string answer = "<answer path=\"/capture\"/>";
  // There is no Origin header, so the answer's allowed origin is "null".
  EXPECT_EQ(reply, answerBlock(answer, "127.0.0.1:" + std::to_string(port), "null"));
  // The log is read after finish, so the connection threads' last lines are present.
  finish();
  std::string logText = env.readLog();
  EXPECT_NE(logText.find(" :ReceiveBytes: CAPTURE /capture"), std::string::npos);
  EXPECT_NE(logText.find(" :Request answer sent and closed\n"), std::string::npos);
}

TEST_F(ListenerTest, BodyArrivingLaterThanASecondIsKept) {
  start();
  // The body comes 1200 ms after the header block and is still taken as part of the same request.
  roundTrip(port, captureHead(kPidOptions.size()), 1200, kPidOptions);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].body, kPidOptions);
}

TEST_F(ListenerTest, WithoutContentLengthTheHeaderBlockIsTheRequest) {
  start();
  auto t0 = Clock::now();
  std::string reply =
      roundTrip(port, "RDSERVICE / HTTP/1.1\r\nOrigin: http://localhost:4200\r\n\r\n");
  // Answered well inside any read time-out: a blank line with no Content-Length ends the request
  // at once.
  EXPECT_LT(msSince(t0), 800);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].path, "/");
  EXPECT_EQ(calls()[0].body, "");
  EXPECT_NE(reply.find("\nAccess-Control-Allow-Origin: http://localhost:4200\n\n"),
            std::string::npos);
}

// All three are refused with the bare plain-mode status line and never reach the handler: a GET,
// an OPTIONS with no requested method, and an OPTIONS asking for GET.
TEST_F(ListenerTest, UnknownMethodsGet405) {
  start();
  for (const char* request : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                              "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                              "OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n"})
    EXPECT_EQ(roundTrip(port, request), "HTTP/1.1 405 Method Not Allowed") << request;
  EXPECT_TRUE(calls().empty());
}

// A preflight is answered from its own headers and never reaches the RD API
// (no device query, no capture, no status change); the method that follows
// it is what the handler sees.
TEST_F(ListenerTest, PreflightIsAnsweredFromItsHeadersAlone) {
  start();
  // Each of the three methods gets the same preflight answer, with the private-network line, since
  // the grant was asked for with "true".
  for (const char* method : {"RDSERVICE", "DEVICEINFO", "CAPTURE"}) {
    SCOPED_TRACE(method);
    std::string reply =
        roundTrip(port, std::string("OPTIONS /127.0.0.1:11100/getDeviceInfo HTTP/1.1\r\n"
                                    "Access-Control-Request-Method: ") +
                            method +
                            "\r\nAccess-Control-Request-Headers: content-type,x-requested-with\r\n"
                            "Access-Control-Request-Private-Network: true\r\n"
                            "Origin: https://bank.example\r\n\r\n");
    EXPECT_EQ(reply,
              preflightAnswer("content-type, x-requested-with", true, "https://bank.example"));
  }
  // Only now does the handler see a call: a DEVICEINFO whose /rd/capture path the path rules cut
  // to /capture.
  EXPECT_TRUE(calls().empty());
  roundTrip(port, "DEVICEINFO /rd/capture?x=1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].method, "DEVICEINFO");
  EXPECT_EQ(calls()[0].path, "/capture");
}

// The first request sees the default settings. Once serialTag is "1", the next request gets the
// first variant, so settings are read per request.
TEST_F(ListenerTest, ResponseVariantFollowsSerialTag) {
  start();
  roundTrip(port, "DEVICEINFO /getDeviceInfo HTTP/1.1\r\n\r\n");
  ConfigFlags flags;
  flags.serialTag = "1";
  state.setSettings(RdConfig(), flags);
  roundTrip(port, "DEVICEINFO /getDeviceInfo HTTP/1.1\r\n\r\n");
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_FALSE(calls()[0].firstVariant);
  EXPECT_TRUE(calls()[1].firstVariant);
}

// 64 KiB minus 200 bytes of body, plus its short head, stays under 65536 and reaches the handler
// whole.
TEST_F(ListenerTest, RequestsOver64KiBAreRefused) {
  start();
  std::string big(64 * 1024 - 200, 'x');
  roundTrip(port, captureHead(big.size()) + big);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].body.size(), big.size());

  // Announced too long, and too long without any header end: closed unanswered.
  EXPECT_EQ(roundTrip(port, captureHead(70000) + "<a/>"), "");
  EXPECT_EQ(roundTrip(port, "CAPTURE /capture HTTP/1.1\r\nX: " + std::string(70000, 'y')), "");
  // Neither refused request reached the handler.
  EXPECT_EQ(calls().size(), 1u);
  finish();
  std::string logText = env.readLog();
  // Each refusal logs its own line, so a second one is looked for after the first.
  size_t first = logText.find(" :Request longer than 65536 bytes refused\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logText.find(" :Request longer than 65536 bytes refused\n", first + 1),
            std::string::npos);
}

// Silent clients and one that sends a byte every 100 ms hold no worker: with
// a single worker a discovery request is answered while they are all still
// open. Each is cut when the deadline counted from its accept passes, however
// often bytes arrive; what arrived by then is answered, nothing is not.
TEST_F(ListenerTest, SlowClientsHoldNoWorkerAndAreCutAtTheirDeadline) {
  // A 1500 ms deadline and a single worker.
  ListenerOptions options;
  options.readTimeoutMs = 1500;
  options.workers = 1;
  start(options);
  std::vector<int> idle;
  // Twenty connections that never send a byte.
  for (int i = 0; i < 20; ++i) idle.push_back(connectTo(port));
  int dribbler = connectTo(port);
  ASSERT_GE(dribbler, 0);
  auto t0 = Clock::now();
  std::atomic<bool> cut{false};
  std::thread drip([&] {
    const std::string text = "DEVICEINFO /getDeviceInfo HTTP/1.1\r\nX-Slow: ";
    // Sends one byte every 100 ms from a 44-byte text, then "a" bytes, up to 60 sends. By 1500 ms
    // only about 15 bytes have gone out, so the header block never ends.
    for (size_t i = 0; !cut && i < 60; ++i) {
      if (::send(dribbler, i < text.size() ? &text[i] : "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A discovery request is answered while all 21 slow connections are open, so they hold no
  // worker.
  EXPECT_EQ(roundTrip(port, "RDSERVICE / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\n", 0), 0u);
  // The slow ones are still open: nothing to read yet, no end seen.
  char c;
  // With MSG_DONTWAIT, recv returns -1 while nothing has arrived; 0 would mean the server had
  // closed.
  for (int fd : idle) EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1);

  // Blocks until the listener cuts the dribbler at its deadline.
  std::string dribbled = readToEnd(dribbler);
  int64_t lasted = msSince(t0);
  // Stops the drip loop after its next send.
  cut = true;
  drip.join();
  // The time is counted from just after the connects, and must fall within 100 ms under and 1500
  // ms over the deadline.
  EXPECT_GE(lasted, options.readTimeoutMs - 100);
  EXPECT_LT(lasted, options.readTimeoutMs + 1500);
  // Cut before its header block ended, and answered from what came.
  EXPECT_EQ(dribbled.rfind("HTTP/1.1 200 OK\n", 0), 0u) << dribbled;
  for (int fd : idle) {
    // Silent connections are closed without any reply.
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
  }
  ::close(dribbler);
}

// Binding port 0 lets the kernel pick a free port, which is then held busy while openListener is
// asked for a range starting there.
TEST(ListenerPorts, FirstFreePortOfTheRange) {
  testing::TestEnv env;
  ServiceState state;
  RdLog log(&env);
  // Occupy a port the kernel chose, then ask for a range starting there.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);

  // No handler is needed, since this listener only binds.
  Listener listener(&env, state, log, nullptr);
  int port = listener.openListener(busy, busy + 20);
  // The busy first port is skipped, and the chosen port becomes the shared rdHost value.
  EXPECT_GT(port, busy);
  EXPECT_EQ(state.rdHost.get(), "127.0.0.1:" + std::to_string(port));

  Listener none(&env, state, log, nullptr);
  // -2 means no port was opened: here a range of only the busy port, a reversed range, and port 0
  // alone.
  EXPECT_EQ(none.openListener(busy, busy), -2);
  EXPECT_EQ(none.openListener(busy + 1, busy), -2);
  EXPECT_EQ(none.openListener(0, 0), -2);
  ::close(taken);
}

// Runs `step` after the given number of pauses; counts every pause.
class PausingEnv : public testing::TestEnv {
 public:
  // Records the pause and runs step on the pause whose count equals afterPauses, then really
  // sleeps. The first pause is count 1, so an afterPauses of 0 never fires.
  void sleepMs(int64_t ms) override {
    pauses.push_back(ms);
    if (pauses.size() == afterPauses && step) step();
    testing::TestEnv::sleepMs(ms);
  }
  std::vector<int64_t> pauses;
  size_t afterPauses = 0;
  std::function<void()> step;
};

// Each test gets fresh files under env.root; the openssl command must be found by the shell, or
// SetUp fails.
class TlsSetUpTest : public ::testing::Test {
 protected:
  // A certificate and key made for the test, and a second, unrelated key.
  void SetUp() override {
    std::string dir = env.root;
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout good.key "
                      "-out good.crt -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
                      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                      "-out other.key >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(env.readFile(dir + "/good.key", &goodKey).ok());
    ASSERT_TRUE(env.readFile(dir + "/good.crt", &goodCrt).ok());
    ASSERT_TRUE(env.readFile(dir + "/other.key", &otherKey).ok());
  }

  PausingEnv env;
  ServiceState state;
  RdLog log{&env};
  std::string goodKey, goodCrt, otherKey;
};

// One look, no waiting: the caller falls back to plain HTTP at once.
TEST_F(TlsSetUpTest, MissingKeyOrCertificateFailsAtOnceWithItsReason) {
  for (const char* present : {"server.key", "server.crt"}) {
    SCOPED_TRACE(present);
    // Both files are removed first, so only the one named in this pass is present.
    std::remove((env.programFolder() + "server.key").c_str());
    std::remove((env.programFolder() + "server.crt").c_str());
    env.putProgramFile(present, std::string(present) == "server.key" ? goodKey : goodCrt);
    Listener listener(&env, state, log, nullptr);
    std::string problem;
    // Returns -1 with the reason, and the mode stays plain.
    EXPECT_EQ(listener.setUpTls(env.programFolder(), &problem), -1);
    EXPECT_EQ(problem, "server.key or server.crt missing");
    EXPECT_EQ(listener.mode(), ListenerMode::kPlain);
  }
  // No sleepMs was called in either pass, so the check never waits and retries.
  EXPECT_TRUE(env.pauses.empty());
  EXPECT_NE(env.readLog().find(" :RD Service Key or Certificate for https not Found!!\n"),
            std::string::npos);
}

TEST_F(TlsSetUpTest, UnusableCertificateOrKeyFails) {
  const std::time_t today = std::time(nullptr);  // the test certificate's start
  // Three days past today is after the two-day validity, so the good certificate reads as expired.
  // otherKey is a valid key that belongs to no certificate here.
  struct Case {
    std::string crt, key;
    std::time_t now;
    std::string logged, problem;
  } cases[] = {
      {"not a certificate", goodKey, today, "--Invalid Tavrik Certificate!!",
       "server.crt is not a certificate"},
      {goodCrt, goodKey, today + 3 * 86400, "--Invalid Tavrik Certificate!!",
       "server.crt has expired"},
      {goodCrt, "not a key", today, "--Invalid Tavrik Key!!", "server.key is not a key"},
      {goodCrt, otherKey, today, "Error in checking Tavrik Key!!",
       "server.key does not match server.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    env.putProgramFile("server.crt", c.crt);
    env.putProgramFile("server.key", c.key);
    // The environment's clock, not the real time, decides validity.
    env.clock = c.now;
    Listener listener(&env, state, log, nullptr);
    std::string problem;
    EXPECT_EQ(listener.setUpTls(env.programFolder(), &problem), -1);
    EXPECT_EQ(problem, c.problem);
    EXPECT_NE(env.readLog().find(" :" + c.logged + "\n"), std::string::npos);
  }
}

// Two HTTPS requests at once: each answer names the Host its own request
// sent, even when the second is answered while the first is still inside the
// handler; the bound address stays the shared value.
TEST_F(TlsSetUpTest, EachHttpsRequestNamesItsOwnHost) {
  env.putProgramFile("server.crt", goodCrt);
  env.putProgramFile("server.key", goodKey);
  // A real RdApi, so replies hold the discovery XML built from the host the handler passes.
  RdApi api(state, &log, PidBuilderTable(), DeviceIdentitySource(), nullptr);
  Latch firstInside, release;
  // Discovery is answered by a reader: the second request needs a second
  // reader while the first one's is held inside the handler.
  ListenerOptions options;
  options.readers = 2;
  Listener listener(
      &env, state, log,
      [&](const std::string& method, const std::string& path, const std::string& body, bool,
          const std::string& host) {
        // Only the first request stops inside the handler, where it waits until `release` opens.
        if (host == "first.example:1") {
          firstInside.open();
          release.wait();
        }
        return api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
      },
      options);
  ASSERT_EQ(listener.setUpTls(env.programFolder()), 0);
  int port = listener.openListener(24300, 24499);
  ASSERT_GT(port, 0);
  const std::string bound = "127.0.0.1:" + std::to_string(port);
  std::thread serving([&] { listener.serve(); });
  // Releases the latch, stops and joins on every way out of the test, including a failed ASSERT.
  // Destroying a still-joinable std::thread would call std::terminate.
  struct Stop {
    Listener& listener;
    Latch& release;
    std::thread& serving;
    ~Stop() {
      release.open();
      listener.stop();
      serving.join();
    }
  } stop{listener, release, serving};

  auto first = std::async(std::launch::async, [port] {
    return tlsRoundTrip(port, "RDSERVICE / HTTP/1.1\r\nHost: first.example:1\r\n\r\n");
  });
  // From here the first request holds one reader, so the second is served by the other.
  ASSERT_TRUE(firstInside.wait());
  std::string second = tlsRoundTrip(port, "RDSERVICE / HTTP/1.1\r\nHost: second.example:2\r\n\r\n");
  release.open();
  std::string firstReply = first.get();

  for (const auto& [reply, host] : {std::make_pair(firstReply, std::string("first.example:1")),
                                    std::make_pair(second, std::string("second.example:2"))}) {
    SCOPED_TRACE(host);
    // Each reply's LOCATION and interface paths carry that request's own Host, not the other
    // one's.
    EXPECT_NE(reply.find("\nLOCATION: http://" + host + "/\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<Interface id=\"CAPTURE\" path=\"/" + host + "/capture\" />"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("path=\"/" + host + "/getDeviceInfo\""), std::string::npos) << reply;
  }
  // The per-request Host never replaces the shared bound address.
  EXPECT_EQ(state.rdHost.get(), bound);
  // A request without a Host line names the bound address.
  EXPECT_NE(
      tlsRoundTrip(port, "RDSERVICE / HTTP/1.1\r\n\r\n").find("path=\"/" + bound + "/capture\""),
      std::string::npos);
}

// Connects with a client context shaped by `configure`; the negotiated
// protocol and suite, or "" when the handshake fails.
std::string tlsHandshake(int port, const std::function<void(SSL_CTX*)>& configure) {
  // configure runs on the context before connecting, so each call can limit the protocol versions
  // and cipher suites the client offers.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  configure(ctx.get());
  int fd = connectTo(port);
  std::string result;
  {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // A failed handshake leaves the result empty. Success gives the version name, a space and the
    // cipher name.
    if (SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1)
      result = std::string(SSL_get_version(ssl.get())) + " " +
               SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
  }
  ::close(fd);
  return result;
}

// The default client gets TLS 1.3. Limited to TLS 1.2, only ECDHE suites with GCM or
// ChaCha20-Poly1305 are accepted.
TEST_F(TlsSetUpTest, OnlyTls12OrLaterWithForwardSecretAeadSuites) {
  env.putProgramFile("server.crt", goodCrt);
  env.putProgramFile("server.key", goodKey);
  Listener listener(&env, state, log,
                    [](const std::string&, const std::string&, const std::string&, bool,
                       const std::string&) { return std::string("<a/>"); });
  ASSERT_EQ(listener.setUpTls(env.programFolder()), 0);
  int port = listener.openListener(24300, 24499);
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener.serve(); });

  EXPECT_EQ(tlsHandshake(port, [](SSL_CTX*) {}).rfind("TLSv1.3 ", 0), 0u);
  auto tls12 = [](const char* suites) {
    return [suites](SSL_CTX* c) {
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, suites);
    };
  };
  EXPECT_EQ(tlsHandshake(port, tls12("ECDHE-RSA-AES128-GCM-SHA256")),
            "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(tlsHandshake(port, tls12("ECDHE-RSA-CHACHA20-POLY1305")),
            "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305");
  // No forward secrecy, no AEAD, an old protocol: refused.
  EXPECT_EQ(tlsHandshake(port, tls12("AES128-GCM-SHA256")), "");
  EXPECT_EQ(tlsHandshake(port, tls12("ECDHE-RSA-AES128-SHA256")), "");
  // Security level 0 lets this client offer TLS 1.0 and 1.1 with any suite, and the server still
  // refuses.
  EXPECT_EQ(tlsHandshake(port,
                         [](SSL_CTX* c) {
                           SSL_CTX_set_security_level(c, 0);
                           SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
                           SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
                           SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
                         }),
            "");
  listener.stop();
  serving.join();
}

// A handshake that never completes (half a ClientHello, then silence) is
// closed at the deadline and meanwhile holds no worker; the Host a client
// names reaches the answer's XML escaped.
TEST_F(TlsSetUpTest, StalledHandshakeIsClosedByItsDeadline) {
  env.putProgramFile("server.crt", goodCrt);
  env.putProgramFile("server.key", goodKey);
  RdApi api(state, &log, PidBuilderTable(), DeviceIdentitySource(), nullptr);
  ListenerOptions options;
  // A 1000 ms deadline and one worker, so stalled handshakes holding that worker would block the
  // request below.
  options.readTimeoutMs = 1000;
  options.workers = 1;
  Listener listener(
      &env, state, log,
      [&](const std::string& method, const std::string& path, const std::string& body, bool,
          const std::string& host) {
        return api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
      },
      options);
  ASSERT_EQ(listener.setUpTls(env.programFolder()), 0);
  int port = listener.openListener(24300, 24499);
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener.serve(); });

  auto t0 = Clock::now();
  std::vector<int> stalled;
  // Five connections each send the same six bytes and then nothing.
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(connectTo(port));
    sendAll(stalled.back(), std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  // The Host value holds a quote, angle brackets and an ampersand, under a lower-case header name.
  std::string reply = tlsRoundTrip(port, "RDSERVICE / HTTP/1.1\r\nhost: a\"b<c>&d:1\r\n\r\n");
  // In the XML path attribute, each of these characters is written as its entity.
  EXPECT_NE(reply.find("path=\"/a&quot;b&lt;c&gt;&amp;d:1/capture\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find("a\"b<c>"), reply.find("LOCATION: http://") + 17) << reply;
  for (int fd : stalled) {
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
  }
  // The stalled connections were closed with no reply about one deadline after they connected.
  EXPECT_GE(msSince(t0), options.readTimeoutMs - 100);
  EXPECT_LT(msSince(t0), options.readTimeoutMs + 1500);
  listener.stop();
  serving.join();
}

}  // namespace
}  // namespace tavrik
