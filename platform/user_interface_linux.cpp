#include "platform/user_interface_linux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace tavrik::platform {
namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

const char* iconName(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::kInformation:
      return "information";
    case DialogIcon::kWarning:
      return "warning";
    case DialogIcon::kError:
      return "error";
  }
  return "information";
}

// Every dialog is noted on standard error (with its icon) and, when
// $TAVRIK_DIALOG_LOG is set, appended there as "caption|text|answer" so tests
// can see what was asked. The icon stays out of that file: its readers split
// the answer off at the last '|'.
void record(const std::string& caption, const std::string& text, const std::string& answer,
            const char* icon = nullptr) {
  std::string flat = text;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  std::cerr << "[dialog] ";
  if (icon != nullptr) std::cerr << '(' << icon << ") ";
  std::cerr << caption << ": " << flat << " -> " << answer << std::endl;
  std::string log = getenvOr("TAVRIK_DIALOG_LOG");
  if (!log.empty()) {
    std::ofstream out(log, std::ios::app);
    out << caption << '|' << flat << '|' << answer << '\n';
  }
}

const char* answerName(DialogAnswer a) {
  switch (a) {
    case DialogAnswer::kOk:
      return "OK";
    case DialogAnswer::kCancel:
      return "CANCEL";
    case DialogAnswer::kYes:
      return "YES";
    case DialogAnswer::kNo:
      return "NO";
    case DialogAnswer::kNoAnswer:
      return "NO ANSWER";
  }
  return "OK";
}

// What stands when nobody answers: a notice with only OK is acknowledged; a
// question stays unanswered, so nothing it would destroy is touched.
DialogAnswer unanswered(DialogButtons b) {
  return b == DialogButtons::kOk ? DialogAnswer::kOk : DialogAnswer::kNoAnswer;
}

class HeadlessUi : public UserInterface {
 public:
  DialogAnswer messageBox(const std::string& caption, const std::string& text,
                          DialogButtons buttons, DialogIcon icon) override {
    DialogAnswer a = unanswered(buttons);
    record(caption, text, answerName(a), iconName(icon));
    return a;
  }
  bool askToken(const std::string& prompt, std::string* token) override {
    token->clear();
    record("token", prompt, "NO ANSWER");
    return false;
  }
};

// Answers come one per line from a file, re-read at every dialog so a test
// can append answers while the service runs. Lines: OK, CANCEL, YES, NO,
// "TOKEN <text>". Past the last line nobody answers (as headless).
class ScriptedUi : public UserInterface {
 public:
  explicit ScriptedUi(std::string path) : path_(std::move(path)) {}

  DialogAnswer messageBox(const std::string& caption, const std::string& text,
                          DialogButtons buttons, DialogIcon icon) override {
    std::string line = next();
    DialogAnswer a = unanswered(buttons);
    if (line == "CANCEL")
      a = DialogAnswer::kCancel;
    else if (line == "NO")
      a = DialogAnswer::kNo;
    else if (line == "YES")
      a = DialogAnswer::kYes;
    else if (line == "OK")
      a = DialogAnswer::kOk;
    record(caption, text, answerName(a), iconName(icon));
    return a;
  }

  bool askToken(const std::string& prompt, std::string* token) override {
    std::string line = next();
    token->clear();
    bool typed = line.rfind("TOKEN ", 0) == 0;
    if (typed) *token = line.substr(6);
    record("token", prompt, typed ? "TOKEN " + *token : line == "CANCEL" ? "CANCEL" : "NO ANSWER");
    return typed;
  }

 private:
  std::string next() {
    std::lock_guard<std::mutex> lock(mu_);
    std::ifstream in(path_);
    std::string line;
    for (size_t i = 0; i <= used_ && std::getline(in, line); ++i) {
      if (i == used_) {
        ++used_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    }
    return {};
  }

  std::string path_;
  std::mutex mu_;
  size_t used_ = 0;
};

// Runs zenity and returns its exit status and standard output.
int runZenity(const std::vector<std::string>& args, std::string* out) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    std::vector<std::string> copy(args);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("zenity", argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZenityUi : public UserInterface {
 public:
  DialogAnswer messageBox(const std::string& caption, const std::string& text,
                          DialogButtons buttons, DialogIcon icon) override {
    std::string out;
    std::vector<std::string> args = {"zenity", "--title=" + caption, "--text=" + text};
    if (buttons == DialogButtons::kOk) {
      // Each kind of plain notice has its own dialog, which carries its symbol.
      const char* kind = icon == DialogIcon::kWarning ? "--warning"
                         : icon == DialogIcon::kError ? "--error"
                                                      : "--info";
      args.insert(args.begin() + 1, kind);
    } else {
      // A question has no kind of its own: only its symbol shows the gravity.
      args.insert(args.begin() + 1, "--question");
      args.push_back(std::string("--icon-name=dialog-") + iconName(icon));
    }
    if (buttons == DialogButtons::kOkCancel) {
      args.push_back("--ok-label=OK");
      args.push_back("--cancel-label=Cancel");
    }
    int rc = runZenity(args, &out);
    DialogAnswer a;
    if (buttons == DialogButtons::kOk)
      a = DialogAnswer::kOk;
    else if (buttons == DialogButtons::kYesNo)
      a = rc == 0 ? DialogAnswer::kYes : DialogAnswer::kNo;
    else
      a = rc == 0 ? DialogAnswer::kOk : DialogAnswer::kCancel;
    record(caption, text, answerName(a), iconName(icon));
    return a;
  }

  bool askToken(const std::string& prompt, std::string* token) override {
    std::string out;
    int rc = runZenity({"zenity", "--entry", "--title=Token", "--text=" + prompt}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    *token = rc == 0 ? out : std::string();
    record("token", prompt, rc == 0 ? "OK" : "CANCEL");
    return rc == 0;
  }
};

bool zenityAvailable() {
  if (getenvOr("DISPLAY").empty() && getenvOr("WAYLAND_DISPLAY").empty()) return false;
  return std::system("command -v zenity >/dev/null 2>&1") == 0;
}

}  // namespace

std::unique_ptr<UserInterface> makeLinuxUserInterface() {
  std::string script = getenvOr("TAVRIK_DIALOG_ANSWERS");
  if (!script.empty()) return std::make_unique<ScriptedUi>(script);
  if (zenityAvailable()) return std::make_unique<ZenityUi>();
  return std::make_unique<HeadlessUi>();
}

}  // namespace tavrik::platform
