// tavrik-rd-agent: shows the service's messages and questions on an
// operator's desktop with zenity and sends the answers back. Started in every
// graphical session; it leaves quietly for a user who may not control the
// service or has no display.
//   tavrik-rd-agent [--run-dir DIR] [--poll-ms N]
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ctl/operator_client.h"
#include "platform/control_server.h"

namespace {

using tavrik::platform::JsonValue;
namespace ctl = tavrik::ctl;

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

bool mayControl() {
  if (::geteuid() == 0) return true;
  group* g = ::getgrnam(tavrik::platform::kOperatorGroup);
  if (g == nullptr) return false;
  if (::getegid() == g->gr_gid) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == g->gr_gid) return true;
  return false;
}

// Runs zenity; waits for it when `wait`, returning its exit status and output.
int zenity(const std::vector<std::string>& args, bool wait, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (wait && ::pipe(pipefd) != 0) return -1;
  // Made before fork: the child only execs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("zenity"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (wait) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
    }
    ::execvp("zenity", argv.data());
    ::_exit(127);
  }
  if (!wait) return 0;  // notices stay open on their own; SIGCHLD is ignored
  ::close(pipefd[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string num(const JsonValue& v, const char* key) {
  const JsonValue* m = v.get(key);
  return m != nullptr && m->type == JsonValue::Type::kNumber
             ? std::to_string(static_cast<unsigned long long>(m->number))
             : "0";
}

void showNotice(const JsonValue& m) {
  std::string icon = m.str("icon");
  const char* kind = icon == "error" ? "--error" : icon == "warning" ? "--warning" : "--info";
  zenity({kind, "--title=" + m.str("caption"), "--text=" + m.str("text")}, false);
}

// Shows the question and sends the operator's answer, naming the question:
// if someone answered it elsewhere meanwhile, the service refuses this one.
void askQuestion(const std::string& runDir, const JsonValue& q) {
  std::string id = num(q, "id");
  std::string kind = q.str("kind");
  std::string line;
  if (kind == "token") {
    std::string out;
    int rc =
        zenity({"--entry", "--hide-text", "--title=Token", "--text=" + q.str("text")}, true, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    line = rc == 0 && !out.empty() ? "TOKEN@" + id + " " + out : "ANSWER@" + id + " CANCEL";
  } else {
    std::vector<std::string> args = {"--question", "--title=" + q.str("caption"),
                                     "--text=" + q.str("text"),
                                     "--icon-name=dialog-" + q.str("icon")};
    bool yesNo = kind == "yes-no";
    if (!yesNo) {
      args.push_back("--ok-label=OK");
      args.push_back("--cancel-label=Cancel");
    }
    int rc = zenity(args, true);
    line = "ANSWER@" + id + " " + (rc == 0 ? (yesNo ? "YES" : "OK") : (yesNo ? "NO" : "CANCEL"));
  }
  ctl::call(runDir, line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string runDir;
  int pollMs = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--run-dir")
      runDir = argv[i + 1];
    else if (a == "--poll-ms")
      pollMs = std::max(100, std::atoi(argv[i + 1]));
  }
  if (!hasDisplay() || !mayControl()) return 0;
  if (std::system("command -v zenity >/dev/null 2>&1") != 0) {
    std::fputs("tavrik-rd-agent: zenity is not installed\n", stderr);
    return 0;
  }
  ::signal(SIGCHLD, SIG_IGN);  // notice windows are never waited for
  std::string dir = ctl::runFolder(runDir);
  unsigned long long seen = 0;  // newest message shown
  bool first = true;
  std::string askedId;
  for (;;) {
    ctl::CallResult r = ctl::call(dir, "MESSAGES");
    if (r.code == ctl::kExitNoAccess) return 0;
    if (r.code == ctl::kExitOk) {
      const JsonValue* list = r.answer.get("messages");
      unsigned long long newest = seen;
      if (list != nullptr) {
        for (const JsonValue& m : list->items) {
          unsigned long long id = std::stoull(num(m, "id"));
          newest = std::max(newest, id);
          // Old notices from before this session started are not replayed.
          if (!first && id > seen && m.str("kind") == "notice") showNotice(m);
        }
      }
      seen = newest;
      first = false;
      const JsonValue* q = r.answer.get("question");
      if (q != nullptr && q->type == JsonValue::Type::kObject && num(*q, "id") != askedId) {
        askedId = num(*q, "id");
        askQuestion(dir, *q);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}
