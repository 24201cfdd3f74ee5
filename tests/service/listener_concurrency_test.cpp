// A flood of discovery requests and their preflights from many clients at
// once, through the listener into the RD API: every client gets its whole
// answer, and no more connection threads run than the listener allows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

TEST(ListenerConcurrency, DiscoveryFloodIsAnsweredInFullWithinTheThreadBound) {
  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  state.status.set("READY");
  RdApi api(state, &log, PidBuilderTable(), DeviceIdentitySource(), nullptr);

  ListenerOptions options;
  options.workers = 4;
  // The first handler calls wait until the bound is reached, so the test
  // knows requests do run at once; `most` shows they never exceed it.
  std::atomic<int> calls{0}, inside{0}, most{0};
  testing::Latch full;
  auto listener = std::make_unique<Listener>(
      &env, state, log,
      [&](const std::string& path, const std::string& body, bool, const std::string& host) {
        bool early = calls++ < options.workers;
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (now == options.workers) full.open();
        if (early) full.wait();
        std::string answer = api.handleRdRequest(path, body, ResponseVariant::kFirst, host);
        --inside;
        return answer;
      },
      options);
  int port = listener->openListener(24500, 24599);
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener->serve(); });

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string expected = answerBlock(api.handleRdRequest("/", "", ResponseVariant::kFirst),
                                           host, "http://bank.example");
  const std::string discovery =
      "RDSERVICE / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://bank.example\r\n\r\n";
  const std::string preflight =
      "OPTIONS / HTTP/1.1\r\nHost: " + host +
      "\r\nOrigin: http://bank.example\r\nAccess-Control-Request-Method: RDSERVICE\r\n\r\n";

  constexpr int kClients = 16;
  constexpr int kRequests = 12;
  std::atomic<int> answered{0}, wrong{0};
  testing::Latch go;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      go.wait();
      for (int i = 0; i < kRequests; ++i) {
        bool asksFirst = (c + i) % 4 == 0;
        std::string reply = exchange(port, asksFirst ? preflight : discovery);
        if (reply == (asksFirst ? preflightBlock() + expected : expected)) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  go.open();
  for (auto& c : clients) c.join();
  listener->stop();
  serving.join();
  listener.reset();  // waits for every connection thread

  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(most.load(), options.workers);
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace
}  // namespace tavrik
