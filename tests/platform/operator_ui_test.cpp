// The operator's side of the service's questions, through a real control
// socket: notices never block, questions wait for an answer (never a
// default), answers must fit the question, and the socket stays bounded.
#include "platform/operator_ui.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/control_client.h"
#include "platform/control_server.h"

namespace tavrik::platform {
namespace {

using namespace std::chrono_literals;

// Fixture giving each test a fresh temporary folder that holds the control socket and the dialog
// log. The OperatorUi and ControlServer are built only when startServer is called.
class OperatorUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the unique folder name. A
    // null return stops the test before any path is built from it.
    char tmpl[] = "/tmp/tavrik-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/control.sock";
    dialogLog_ = dir_ + "/dialogs.txt";
  }
  void TearDown() override {
    // The server goes first because it was given a raw pointer to the UI. The folder is removed
    // only after both are gone, and a failing rm fails the test.
    server_.reset();
    ui_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Builds the UI with the optional answer script and a 20 ms script poll. The server's status
  // callback adds a fixed READY member, and options let a test shrink the client limit and the
  // read deadline.
  void startServer(const std::string& script = "", ControlServer::Options options = {}) {
    OperatorUi::Options o;
    o.scriptPath = script;
    o.dialogLogPath = dialogLog_;
    o.scriptPollMs = 20;
    ui_ = std::make_unique<OperatorUi>(o);
    server_ = std::make_unique<ControlServer>(
        ui_.get(), [] { return std::string("\"status\":\"READY\""); }, options);
    // errno is read after a failed start, so the failure message names the system error.
    ASSERT_TRUE(server_->start(socket_)) << std::strerror(errno);
  }

  // Sends one request line through the real client and parses the reply as JSON. A transport or
  // parse failure is recorded, but the possibly empty value is still returned, so the test goes
  // on.
  JsonValue call(const std::string& line) {
    std::string answer;
    EXPECT_EQ(controlCall(socket_, line, &answer), ControlClientError::kNone) << line;
    JsonValue v;
    EXPECT_TRUE(parseJson(answer, &v)) << answer;
    return v;
  }
  // The "error" member of a reply, used where a refusal is expected. Elsewhere "" stands for a
  // reply with no error, as in statusError("") below.
  std::string error(const std::string& line) { return call(line).str("error"); }
  // Returns the reply unparsed, so a test can search the whole text for strings that must not
  // appear anywhere in it.
  std::string raw(const std::string& line) {
    std::string answer;
    EXPECT_EQ(controlCall(socket_, line, &answer), ControlClientError::kNone) << line;
    return answer;
  }

  // Waits (bounded) until a question is pending; its id.
  uint64_t awaitQuestion() {
    // Polls every 10 ms, up to 500 times, so it gives up after about five seconds and then returns
    // 0.
    for (int i = 0; i < 500 && ui_->pendingQuestion() == 0; ++i) std::this_thread::sleep_for(10ms);
    return ui_->pendingQuestion();
  }

  std::string dialogLog() {
    // A missing log reads as "".
    std::ifstream in(dialogLog_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, socket_, dialogLog_;
  std::unique_ptr<OperatorUi> ui_;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(OperatorUiTest, NoticeReturnsAtOnceAndIsListed) {
  startServer();
  // A notice must return without anyone answering. Waiting a second or more fails the bound
  // checked below.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ui_->messageBox("Registration", "Device Registration Failed!!\nPress OK to retry",
                            DialogButtons::kOk, DialogIcon::kError),
            DialogAnswer::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(ui_->pendingQuestion(), 0u);

  JsonValue status = call("STATUS");
  EXPECT_TRUE(status.get("ok")->boolean);
  EXPECT_EQ(status.str("status"), "READY");  // the service's members come first
  EXPECT_EQ(status.get("question")->type, JsonValue::Type::kNull);
  const JsonValue* list = status.get("messages");
  ASSERT_EQ(list->items.size(), 1u);
  const JsonValue& m = list->items[0];
  EXPECT_EQ(m.str("kind"), "notice");
  EXPECT_EQ(m.str("icon"), "error");
  EXPECT_EQ(m.str("text"), "Device Registration Failed!!\nPress OK to retry");
  EXPECT_EQ(m.str("answer"), "OK");
  // Only the length of the timestamp is checked: 20 characters.
  EXPECT_EQ(m.str("time").size(), 20u) << m.str("time");
  // An answered notice leaves nothing open, so ANSWER is refused.
  EXPECT_EQ(error("ANSWER OK"), "no-question");
  // Each log line is caption|text|answer, with the text's newline written as a space.
  EXPECT_EQ(dialogLog(), "Registration|Device Registration Failed!! Press OK to retry|OK\n");
}

TEST_F(OperatorUiTest, QuestionWaitsUntilAnsweredAndRefusesOtherAnswers) {
  startServer();
  // messageBox blocks the asking thread, so the question is asked from an async task while the
  // test thread plays the operator over the socket.
  auto asked = std::async(std::launch::async, [this] {
    return ui_->messageBox("Tavrik RD Keystore Error", "Replace the key store?",
                           DialogButtons::kOkCancel, DialogIcon::kWarning);
  });
  uint64_t id = awaitQuestion();
  ASSERT_NE(id, 0u);
  // Nobody answers: it keeps waiting, and the socket keeps answering meanwhile.
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
  JsonValue status = call("STATUS");
  const JsonValue* q = status.get("question");
  ASSERT_EQ(q->type, JsonValue::Type::kObject);
  EXPECT_EQ(q->str("kind"), "ok-cancel");
  EXPECT_EQ(q->str("caption"), "Tavrik RD Keystore Error");
  EXPECT_EQ(q->get("answer")->type, JsonValue::Type::kNull);

  // An OK/Cancel question refuses yes and a token as wrong-kind, and refuses an id naming another
  // question as other-question. The 50 ms check shows that none of these releases the waiting
  // task.
  EXPECT_EQ(error("ANSWER YES"), "wrong-kind");
  EXPECT_EQ(error("TOKEN 1234"), "wrong-kind");
  EXPECT_EQ(error("ANSWER@" + std::to_string(id + 1) + " OK"), "other-question");
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);

  // "ANSWER@<id>" addresses one question by id; with the right id, CANCEL releases the task with
  // kCancel.
  EXPECT_TRUE(call("ANSWER@" + std::to_string(id) + " CANCEL").get("ok")->boolean);
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(asked.get(), DialogAnswer::kCancel);
  EXPECT_EQ(ui_->pendingQuestion(), 0u);
  EXPECT_EQ(error("ANSWER OK"), "no-question");
  // The answered question stays in the message list with its answer filled in.
  EXPECT_EQ(call("MESSAGES").get("messages")->items.at(0).str("answer"), "CANCEL");
  EXPECT_EQ(dialogLog(), "Tavrik RD Keystore Error|Replace the key store?|CANCEL\n");

  // A Yes/No question takes yes or no.
  auto yesNo = std::async(std::launch::async, [this] {
    return ui_->messageBox("Update", "Install?", DialogButtons::kYesNo, DialogIcon::kInformation);
  });
  ASSERT_NE(awaitQuestion(), 0u);
  EXPECT_EQ(error("ANSWER OK"), "wrong-kind");
  // The request is lower case here and is still accepted.
  EXPECT_TRUE(call("answer yes").get("ok")->boolean);
  ASSERT_EQ(yesNo.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(yesNo.get(), DialogAnswer::kYes);
}

TEST_F(OperatorUiTest, TokenQuestionTakesATokenOrCancelAndNeverLogsIt) {
  startServer();
  std::string token;
  // token is captured by reference, and it is read only after the future is ready.
  auto asked = std::async(std::launch::async, [this, &token] {
    return ui_->askToken("To register your device Please enter mandatory One Time Token", &token);
  });
  ASSERT_NE(awaitQuestion(), 0u);
  EXPECT_EQ(call("STATUS").get("question")->str("kind"), "token");
  EXPECT_EQ(error("ANSWER OK"), "wrong-kind");
  EXPECT_TRUE(call("TOKEN 4711-0815-42").get("ok")->boolean);
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(token, "4711-0815-42");
  // The token must appear neither in the log nor in any status reply. The script test below shows
  // that a token answer is logged only as TOKEN.
  EXPECT_EQ(dialogLog().find("4711"), std::string::npos) << dialogLog();
  EXPECT_EQ(raw("STATUS").find("4711"), std::string::npos);

  auto cancelled =
      std::async(std::launch::async, [this, &token] { return ui_->askToken("prompt", &token); });
  ASSERT_NE(awaitQuestion(), 0u);
  EXPECT_TRUE(call("ANSWER CANCEL").get("ok")->boolean);
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(token, "");
}

TEST_F(OperatorUiTest, ScriptAnswersWhileItLastsThenQuestionsWait) {
  std::string script = dir_ + "/answers.txt";
  // One scripted answer per question, used in the order the questions are asked.
  std::ofstream(script) << "CANCEL\nTOKEN abc\n";
  startServer(script);
  // Notices take no line of the script.
  ui_->messageBox("Notice", "text", DialogButtons::kOk, DialogIcon::kInformation);
  // The notice above was logged with OK but took no script line, so CANCEL goes to this question.
  EXPECT_EQ(ui_->messageBox("Q", "text", DialogButtons::kOkCancel, DialogIcon::kWarning),
            DialogAnswer::kCancel);
  std::string token;
  EXPECT_TRUE(ui_->askToken("prompt", &token));
  EXPECT_EQ(token, "abc");

  // The script has run out: no default, the question waits ...
  auto asked = std::async(std::launch::async, [this] {
    return ui_->messageBox("Q", "again", DialogButtons::kOkCancel, DialogIcon::kWarning);
  });
  ASSERT_NE(awaitQuestion(), 0u);
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
  // ... until the test appends an answer.
  std::ofstream(script, std::ios::app) << "OK\n";
  // The 20 ms script poll picks up the appended line; five seconds leaves ample room.
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(asked.get(), DialogAnswer::kOk);
  // The token question logs only its kind, "token|prompt|TOKEN", never the value abc.
  EXPECT_EQ(dialogLog(), "Notice|text|OK\nQ|text|CANCEL\ntoken|prompt|TOKEN\nQ|again|OK\n");
}

TEST_F(OperatorUiTest, MisbehavingPeersAreBounded) {
  ControlServer::Options options;
  // Room for two clients and a 300 ms read deadline: two silent peers fill the server, and they
  // are dropped quickly.
  options.maxClients = 2;
  options.readTimeoutMs = 300;
  startServer("", options);

  // A line longer than kMaxControlRequest and an unknown request word are each refused with their
  // own error.
  EXPECT_EQ(error(std::string(kMaxControlRequest + 10, 'A')), "request-too-long");
  EXPECT_EQ(error("HELLO"), "unknown-request");

  // Two peers that connect and say nothing take both places ...
  auto connectSilently = [this] {
    // Connects without sending anything; the socket stays open until it is closed below.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // The server takes them in its own time: ask until it has (bounded).
  auto statusError = [this](const std::string& wanted) {
    // Retries up to 100 times at 20 ms, about two seconds, and returns the last error seen, so a
    // failure shows what the server said.
    std::string got;
    for (int i = 0; i < 100 && (got = error("STATUS")) != wanted; ++i)
      std::this_thread::sleep_for(20ms);
    return got;
  };
  int a = connectSilently(), b = connectSilently();
  // With both places taken, a third client is answered "busy" at once rather than made to wait.
  EXPECT_EQ(statusError("busy"), "busy");
  // ... only until their read deadline, which answers them with a refusal.
  std::string answer;
  char buf[256];
  // Blocks until the server writes its deadline refusal to the first silent peer.
  ssize_t n = ::recv(a, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  answer.assign(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("timed-out"), std::string::npos) << answer;
  ::close(a);
  ::close(b);
  // "" means STATUS came back without an error member, so it was served.
  EXPECT_EQ(statusError(""), "");  // served again once both places are free
}

TEST_F(OperatorUiTest, NonMemberIsRefusedByItsCredentials) {
  // Switching to uid 65534 needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as the user nobody";
  startServer();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the folder must not be what stops nobody
  // Everything the child needs is made before fork: this process has threads,
  // so the child may only make async-signal-safe calls (an allocation could
  // wait forever on a lock another thread held at fork, as under ASan).
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating zero must fit in sun_path; the memcpy copies that zero too.
  ASSERT_LT(socket_.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  // Static, so the child sends it without allocating.
  static const char kRequest[] = "STATUS\n";
  // The child's gtest assertions would not reach the parent, so it passes back, through this pipe,
  // whatever the server sent it.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    ::alarm(20);  // never outlives the test, whatever happens
    // Groups, then gid, then uid: once uid is 65534 the process can no longer change the other
    // two. Exit codes 2, 3 and 5 tell the parent which step failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    // The refusal may come before the request is sent: only the answer counts.
    (void)!::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    char buf[512];
    ssize_t n;
    // Copies every reply byte until the server closes the connection; a short write to the pipe
    // exits with 5.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      if (::write(pipefd[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A non-zero exit or a signal, the 20-second alarm included, fails here and shows the raw
  // status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // An rfind at position 0 checks that the reply begins with the refusal object.
  EXPECT_EQ(out.rfind("{\"ok\":false,\"error\":\"not-allowed\"", 0), 0u) << out;
  // Root is served.
  EXPECT_TRUE(call("STATUS").get("ok")->boolean);
}

}  // namespace
}  // namespace tavrik::platform
