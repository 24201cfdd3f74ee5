// One request sent to a running listener over loopback, as a client would:
// the whole text, then the end of the sending side. Exercises the real
// reading and cutting of a connection (header block end, Content-Length, the
// size limit) on the listener's reading thread, then the method, origin,
// path, Host and body rules on its one worker, and checks what reached the
// handler (never a preflight) and what came back.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "service/listener.h"
#include "service/listener_request.h"
#include "tools/fuzz/fuzz_env.h"

namespace {

int threadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) std::abort();
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

std::string roundTrip(int port, const std::string& request) {
  // libFuzzer's time-out timer (SIGALRM) would interrupt the client's calls
  // and cut a request or an answer short; another thread takes it meanwhile.
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  struct Restore {
    sigset_t* mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  size_t done = 0;
  while (done < request.size()) {
    ssize_t w = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;  // the listener may refuse and close before reading it all
    done += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

constexpr size_t kLimit = 4096;  // small, so the refusal of long requests is reached

struct Seen {
  int calls = 0;
  std::string method, path, body, host;
};

struct Server {
  tavrik::fuzz::FuzzEnv env;
  tavrik::ServiceState state;
  tavrik::RdLog log{&env};
  std::mutex mu;
  Seen seen;
  tavrik::Listener listener;
  int port = -1;

  Server()
      : listener(
            &env, state, log,
            [this](const std::string& method, const std::string& path, const std::string& body,
                   bool, const std::string& host) {
              std::lock_guard<std::mutex> l(mu);
              ++seen.calls;
              seen.method = method;
              seen.path = path;
              seen.body = body;
              seen.host = host;
              return std::string("<a/>");
            },
            options()) {
    port = listener.openListener(24600, 24699);
    if (port <= 0) std::abort();
    int before = threadCount();
    std::thread([this] { listener.serve(); }).detach();  // runs for the life of the process
    // The one reader and its one worker.
    for (int i = 0; i < 20000 && threadCount() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The log starts its one flusher thread at the first entry that may
    // wait; start it here so the baseline counts it.
    roundTrip(port, "RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int i = 0; i < 20000 && threadCount() < before + 3; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  static tavrik::ListenerOptions options() {
    tavrik::ListenerOptions o;
    o.maxRequestBytes = kLimit;
    o.readTimeoutMs = 2000;
    o.workers = 1;
    o.readers = 1;
    return o;
  }
  Seen take() {
    std::lock_guard<std::mutex> l(mu);
    Seen s = seen;
    seen = Seen();
    return s;
  }
};

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: [%s]\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();  // never destroyed: its threads outlive the fuzzing loop
  static int baseline = threadCount();
  std::string text(reinterpret_cast<const char*>(data), size);
  server->take();
  std::string reply = roundTrip(server->port, text);
  if (threadCount() > baseline) fail("a thread was started for a connection", text);
  Seen seen = server->take();
  if (seen.calls > 1) fail("one request reached the handler twice", text);

  // The request the connection thread must have cut from the text, when the
  // text decides it: a Content-Length within the limit, or no header end.
  size_t end = tavrik::headerBlockEnd(text);
  long long length = end == std::string::npos ? -1 : tavrik::contentLength(text.substr(0, end));
  bool decided = false;
  bool refused = false;
  std::string request;
  if (end != std::string::npos && end <= kLimit && length >= 0) {
    decided = true;
    refused = static_cast<unsigned long long>(length) > kLimit - end;
    request = text.substr(0, end + static_cast<size_t>(refused ? 0 : length));
    // Bytes beyond the request may arrive in the same read and push it over the limit.
    if (!refused && text.size() > kLimit) decided = false;
  } else if (end == std::string::npos) {
    decided = true;
    refused = text.size() > kLimit;
    request = text;
  }
  if (end != std::string::npos && end > kLimit && seen.calls != 0)
    fail("a header block longer than the limit was served", text);

  if (decided && (refused || request.empty()) && !reply.empty())
    fail("an answer to a refused or empty request", reply);
  if (decided) {
    tavrik::RdRequest r = tavrik::parseRdRequest(request);
    // A preflight is answered from its headers: it never reaches the handler.
    bool served = !refused && !request.empty() && tavrik::isRdMethod(r.method) && !r.preflight;
    if (served != (seen.calls == 1)) fail(served ? "request not served" : "served", text);
    if (served && (seen.method != r.method || seen.path != r.path || seen.body != r.body))
      fail("handler saw another method, path or body", text);
    // Nothing was left unread, so the whole answer arrived.
    if (request.size() == text.size() && !refused && !request.empty()) {
      std::string expected =
          r.preflight ? tavrik::preflightAnswer(r.allowHeaders, r.privateNetwork, r.origin)
          : !served   ? tavrik::methodNotAllowed(tavrik::ListenerMode::kPlain)
                      : tavrik::answerBlock("<a/>", seen.host, r.origin);
      if (reply != expected) fail("answer differs", reply);
    }
  } else if (seen.calls == 1) {
    // No length: the body is some of what followed the header block.
    if (text.compare(end, seen.body.size(), seen.body) != 0) fail("body not from the text", text);
  }
  return 0;
}
