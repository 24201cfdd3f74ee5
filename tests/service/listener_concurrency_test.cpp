// A flood of discovery requests, device queries and preflights from many
// clients at once, through the listener into the RD API: every client gets
// its whole answer (a preflight its headers-only one), no more device calls
// run at once than the listener has workers, and discovery never waits for
// a worker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/listener.h"
#include "service/rd_api.h"
#include "tests/support/latch.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

// Opens a loopback connection to `port`, sends all of `request`, and returns every byte read until
// the server closes or recv fails. The reply is whole only because the listener closes after one
// answer. A failed socket or connect gives "<no connection>", which matches no expected reply and
// so counts as wrong.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "<no connection>";
  }
  // send may take only part of the buffer, so the loop resends from `done`. MSG_NOSIGNAL makes a
  // write to a peer that has already closed return an error instead of raising SIGPIPE, which
  // would end the test process.
  for (size_t done = 0; done < request.size();) {
    ssize_t w = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// Sixteen clients each send twelve requests, 192 in all, and every reply must equal one of its
// kind's expected replies byte for byte.
TEST(ListenerConcurrency, RequestFloodIsAnsweredInFullWithinTheWorkerBound) {
  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  state.device.foundReady();
  // The expected replies below come from calling this same api directly, so they match what the
  // handler returns for the same method, path and host.
  RdApi api(state, &log, PidBuilderTable(), DeviceIdentitySource(), nullptr);

  ListenerOptions options;
  // Four workers is the bound that `most` must reach and must not pass.
  options.workers = 4;
  // The first device calls wait until the bound is reached, so the test
  // knows they do run at once; `most` shows they never exceed it.
  std::atomic<int> calls{0}, inside{0}, most{0};
  testing::Latch full;
  auto listener = std::make_unique<Listener>(
      &env, state, log,
      [&](const std::string& method, const std::string& path, const std::string& body, bool,
          const std::string& host) {
        // Only DEVICEINFO calls are counted. Discovery requests passing through the handler never
        // add to `inside` and never wait on the latch.
        if (method != "DEVICEINFO")
          return api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
        // The first four device calls (calls 0 to 3) are early: they wait until four are inside
        // together. If the listener ran fewer than four at once, `most` could not reach four.
        bool early = calls++ < options.workers;
        // compare_exchange_weak reloads `seen` on failure, so the loop ends once `most` holds this
        // count or a higher one. `most` therefore ends as the largest number ever inside at once.
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The call that puts four inside at once releases every early call. Later calls have
        // `early` false and pass straight on.
        if (now == options.workers) full.open();
        if (early) full.wait();
        std::string answer = api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
        // Left before returning, so `inside` is back to zero once every call is done, as the last
        // check requires.
        --inside;
        return answer;
      },
      options);
  // A port from 24500 to 24599, a range apart from the ones the other listener tests ask for. A
  // result not above zero fails the test.
  int port = listener->openListener(24500, 24599);
  ASSERT_GT(port, 0);
  // serve runs until stop, so it gets its own thread, which is joined after stop at the end.
  std::thread serving([&] { listener->serve(); });

  // This equals the bound address, which plain mode names whatever the Host line says. The
  // expected answers therefore name the same host the handler is given.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://bank.example";
  // Builds one acceptable discovery reply. With `deviceHeld`, the device is first taken for a
  // query through `use`, which gives the reply discovery makes while a device query runs.
  auto discoveryAnswer = [&](bool deviceHeld) {
    DeviceUse use;
    if (deviceHeld) state.device.takeForQuery(&use);
    return answerBlock(api.handleRdRequest("RDSERVICE", "/", "", ResponseVariant::kFirst, host),
                       host, origin);
  };
  // Discovery shows "USED" while a device query has the device.
  struct Kind {
    std::string request;
    // Every reply accepted for the request. Discovery has two, since a DEVICEINFO from another
    // client may hold the device while discovery is answered.
    std::vector<std::string> expected;
  } kinds[] = {
      {"OPTIONS / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
           "\r\nAccess-Control-Request-Method: RDSERVICE\r\n\r\n",
       {preflightAnswer("content-type", false, origin)}},
      {"DEVICEINFO /getDeviceInfo HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n\r\n",
       {answerBlock(
           api.handleRdRequest("DEVICEINFO", "/getDeviceInfo", "", ResponseVariant::kFirst, host),
           host, origin)}},
      {"RDSERVICE / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n\r\n",
       {discoveryAnswer(false), discoveryAnswer(true)}},
  };

  // 16 × 12 = 192 requests, and `answered` must reach exactly this.
  constexpr int kClients = 16;
  constexpr int kRequests = 12;
  std::atomic<int> answered{0}, wrong{0};
  // Clients wait here until all are created, so their requests overlap.
  testing::Latch go;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      go.wait();
      for (int i = 0; i < kRequests; ++i) {
        // (c + i) % 4 gives 0 to 3, and min folds 3 into 2, so preflight, device query and
        // discovery come in a 1:1:2 mix. For example, c = 5 and i = 2 give 7 % 4 = 3, a discovery
        // request.
        const Kind& kind = kinds[std::min((c + i) % 4, 2)];
        std::string got = exchange(port, kind.request);
        // A reply that is cut short, mixed with another or refused matches nothing here and counts
        // as wrong.
        if (std::find(kind.expected.begin(), kind.expected.end(), got) != kind.expected.end()) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  go.open();
  for (auto& c : clients) c.join();
  // The listener is stopped, its serve thread joined and the listener destroyed before any counter
  // is checked.
  listener->stop();
  serving.join();
  listener.reset();

  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  // Exactly the bound: the latch proves four ran together, and no higher count was ever recorded.
  EXPECT_EQ(most.load(), options.workers);
  EXPECT_EQ(inside.load(), 0);
}

// Discovery and preflights are answered while every worker waits for the
// device.
TEST(ListenerConcurrency, DiscoveryIsAnsweredWhileEveryWorkerWaits) {
  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  state.device.foundReady();
  RdApi api(state, &log, PidBuilderTable(), DeviceIdentitySource(), nullptr);
  ListenerOptions options;
  // One worker and one reader. Once the device call below holds the only worker, the discovery and
  // preflight answers must come without it.
  options.workers = 1;
  options.readers = 1;
  // `held` opens when the DEVICEINFO call is inside the handler, and the call stays there until
  // `release` opens.
  testing::Latch held, release;
  auto listener = std::make_unique<Listener>(
      &env, state, log,
      [&](const std::string& method, const std::string& path, const std::string& body, bool,
          const std::string& host) {
        if (method == "DEVICEINFO") {
          held.open();
          release.wait();
        }
        return api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
      },
      options);
  int port = listener->openListener(24500, 24599);
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener->serve(); });
  // Sends a device query with no Host line. The thread returns only after `release` lets the
  // handler finish.
  std::thread device([&] { exchange(port, "DEVICEINFO / HTTP/1.1\r\n\r\n"); });
  // Until the handler is inside, the worker is not yet taken, and the checks below would prove
  // nothing.
  ASSERT_TRUE(held.wait());

  // A discovery body arrives while the only worker is held.
  EXPECT_NE(exchange(port, "RDSERVICE / HTTP/1.1\r\n\r\n").find("<RDService "), std::string::npos);
  // rfind at position 0 only tests whether the reply starts with the status line.
  EXPECT_EQ(
      exchange(port, "OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: DEVICEINFO\r\n\r\n")
          .rfind("HTTP/1.1 200 OK", 0),
      0u);
  // Opened before the join, so the held handler returns and the device thread gets its reply.
  release.open();
  device.join();
  listener->stop();
  serving.join();
}

// Pages polling the service while another page captures: one client
// captures again and again while others send DEVICEINFO preflights and
// DEVICEINFO requests in loops, all through the listener. No capture is
// refused because of them; a preflight never queries the device (the key
// store is read exactly once per device query that got the device); the
// device is never used by two at once.
TEST(ListenerConcurrency, PreflightsAndDeviceQueriesNeverMakeACaptureFail) {
  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  RdConfig config;
  config.environmentCode = "P";
  state.setSettings(config, ConfigFlags());
  state.device.foundReady();

  // `users` counts who is in useDevice right now. A second entrant raises `overlaps`, which must
  // stay zero.
  std::atomic<int> users{0}, overlaps{0}, keyStoreReads{0};
  // fetch_add returns the count before this call, so a nonzero result means another call was
  // already inside. The 1 ms sleep widens the window in which an overlap would be caught.
  auto useDevice = [&] {
    if (users.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    users.fetch_sub(1);
  };
  // One capture builder under "bio", which touches the device and reports errCode "0".
  PidBuilderTable table{
      {"bio", kCaptureBio,
       [&](const CaptureRequest&, PidBuildResult* r, CaptureSession*, const DeviceIds&) {
         useDevice();
         r->errCode = "0";
         return 0;
       }}};
  DeviceIdentitySource identity;
  // Each key store read is counted, uses the device and sets the dc value that marks a full
  // DeviceInfo reply below.
  identity.getCN = [&](const DeviceIds&, std::string* dc) {
    ++keyStoreReads;
    useDevice();
    *dc = "dc-code";
    return 0;
  };
  // Gives a fixed certificate value without touching the device or counting a read.
  identity.getCertificate = [](const DeviceIds&, std::string* mc) {
    *mc = "Q0VSVA==";
    return 0;
  };
  RdApi api(state, &log, table, identity, nullptr);
  ListenerOptions options;
  // Eight workers, more than the five clients, so the worker count is not what keeps a capture
  // waiting.
  options.workers = 8;
  auto listener = std::make_unique<Listener>(
      &env, state, log,
      [&](const std::string& method, const std::string& path, const std::string& body, bool,
          const std::string& host) {
        return api.handleRdRequest(method, path, body, ResponseVariant::kFirst, host);
      },
      options);
  int port = listener->openListener(24500, 24599);
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener->serve(); });

  // fCount 1 and pidVer 2.0. The Content-Length below is the body's exact size, so framing waits
  // for the whole body.
  const std::string body = "<PidOptions><Opts fCount=\"1\" pidVer=\"2.0\"/></PidOptions>";
  const std::string capture =
      "CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // Asks for content-type only and no private network, so the expected reply is the preflight
  // block allowing "content-type" without the grant line.
  const std::string preflight =
      "OPTIONS /rd/info HTTP/1.1\r\nOrigin: https://bank.example\r\n"
      "Access-Control-Request-Method: DEVICEINFO\r\n"
      "Access-Control-Request-Headers: content-type\r\n\r\n";
  const std::string preflightReply = preflightAnswer("content-type", false, "https://bank.example");
  // No Host line and no body.
  const std::string deviceInfo = "DEVICEINFO /rd/info HTTP/1.1\r\n\r\n";

  constexpr int kCaptures = 300;
  std::atomic<bool> done{false};
  std::atomic<int> captured{0}, busy{0}, preflights{0}, infos{0}, emptyInfos{0}, wrong{0};
  testing::Latch go;
  std::vector<std::thread> clients;
  // The single capture client sorts each reply by its errCode: 0 counts as captured, 710 as busy,
  // and anything else as wrong.
  clients.emplace_back([&] {
    go.wait();
    for (int i = 0; i < kCaptures; ++i) {
      std::string reply = exchange(port, capture);
      if (reply.find("errCode=\"0\"") != std::string::npos)
        ++captured;
      else if (reply.find("errCode=\"710\"") != std::string::npos)
        ++busy;
      else
        ++wrong;
    }
    // Set after the last capture, so the polling loops stop once the captures are over.
    done = true;
  });
  // Two preflight loops and two device-query loops, four pollers beside the capture client.
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      go.wait();
      while (!done) (exchange(port, preflight) == preflightReply ? preflights : wrong)++;
    });
    clients.emplace_back([&] {
      go.wait();
      while (!done) {
        std::string reply = exchange(port, deviceInfo);
        // A dc of "dc-code" means getCN ran, so the query had the device. An empty dc is the reply
        // when it did not.
        if (reply.find("<DeviceInfo dpId=\"\" rdsId=\"\" rdsVer=\"\" dc=\"dc-code\"") !=
            std::string::npos)
          ++infos;
        else if (reply.find("<DeviceInfo dpId=\"\" rdsId=\"\" rdsVer=\"\" dc=\"\"") !=
                 std::string::npos)
          ++emptyInfos;  // a capture ran or waited
        else
          ++wrong;
      }
    });
  }
  // Timed from `go`, so the whole run can be held under 60 seconds.
  auto t0 = std::chrono::steady_clock::now();
  go.open();
  for (auto& c : clients) c.join();
  auto lasted = std::chrono::steady_clock::now() - t0;
  listener->stop();
  serving.join();
  listener.reset();

  // Every one of the 300 captures succeeded, and none was refused as busy.
  EXPECT_EQ(captured.load(), kCaptures);
  EXPECT_EQ(busy.load(), 0) << "captures refused while only device queries competed";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(preflights.load(), 0);
  EXPECT_GT(infos.load() + emptyInfos.load(), 0);
  // Each key store read gave exactly one full DeviceInfo, so no preflight and no query that lacked
  // the device reached getCN.
  EXPECT_EQ(keyStoreReads.load(), infos.load())
      << "a preflight or refused query read the key store";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LT(lasted, std::chrono::seconds(60));
  // After the run the device is free and back in the ready status.
  EXPECT_FALSE(state.device.inUse());
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

}  // namespace
}  // namespace tavrik
