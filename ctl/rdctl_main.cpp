// tavrik-rdctl: the operator's command for a service without a display.
//   tavrik-rdctl [--run-dir DIR] status [--json]
//   tavrik-rdctl [--run-dir DIR] messages [--json]
//   tavrik-rdctl [--run-dir DIR] answer ok|cancel|yes|no
//   tavrik-rdctl [--run-dir DIR] token TOKEN      (or "token -": read from standard input)
//   tavrik-rdctl https enable|disable
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/operator_client.h"
#include "platform/env.h"
#include "service/https_trust.h"

namespace {

using tavrik::platform::JsonValue;
namespace ctl = tavrik::ctl;

// The exit codes listed here are what main hands back: 1 from usage and a missing token on
// standard input, 3 and 6 from https, and the rest as ctl::call reports them in CallResult.code.
const char kUsage[] =
    "usage: tavrik-rdctl [--run-dir DIR] COMMAND\n"
    "  status [--json]        state of the service, the pending question, recent messages\n"
    "  messages [--json]      recent messages and questions with their times\n"
    "  answer ok|cancel       answer the pending question (yes|no for a Yes/No question)\n"
    "  token TOKEN            give the one-time token the service asks for\n"
    "  token -                the same, reading the token from standard input\n"
    "  https enable|disable   trust the listener's certificate on this machine and\n"
    "                         answer over HTTPS, or undo it all (root only)\n"
    "exit codes: 0 done, 1 usage, 2 service not running, 3 permission denied,\n"
    "  4 no question pending, 5 wrong kind of answer, 6 other failure\n";

// Prints the help to standard error and returns the usage code, so a malformed command line ends
// with a nonzero status and nothing sent to the service.
int usage() {
  std::fputs(kUsage, stderr);
  return ctl::kExitUsage;
}

// Turns one member into display text. A missing or null member gives `none` ("-" by default), a
// string is used as it is, and a boolean becomes yes or no. A number is cut toward zero through
// long long, so 3.9 prints as 3. Arrays and objects also give `none`.
std::string field(const JsonValue& v, const char* key, const char* none = "-") {
  const JsonValue* m = v.get(key);
  if (m == nullptr || m->type == JsonValue::Type::kNull) return none;
  if (m->type == JsonValue::Type::kString) return m->text;
  if (m->type == JsonValue::Type::kBool) return m->boolean ? "yes" : "no";
  if (m->type == JsonValue::Type::kNumber) return std::to_string(static_cast<long long>(m->number));
  return none;
}

// Newlines and carriage returns become spaces, so a message text of several lines still fills only
// the one output line it is printed on.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Any kind other than yes-no or token, including a missing one (which field turns into "-"), is
// answered with ok|cancel.
std::string howToAnswer(const std::string& kind) {
  if (kind == "yes-no") return "tavrik-rdctl answer yes|no";
  if (kind == "token") return "tavrik-rdctl token TOKEN (or answer cancel)";
  return "tavrik-rdctl answer ok|cancel";
}

void printMessages(const JsonValue& answer) {
  const JsonValue* list = answer.get("messages");
  // A missing list and an empty one print the same line.
  if (list == nullptr || list->items.empty()) {
    std::printf("No messages.\n");
    return;
  }
  for (const JsonValue& m : list->items) {
    // Here `none` is "", so an empty string means no answer is recorded; the tail below relies on
    // that to tell waiting from answered.
    std::string answered = field(m, "answer", "");
    std::string kind = field(m, "kind");
    // Each row is the time, the #id, the [icon] padded to 8 columns, and "caption: text". A notice
    // gets no tail; otherwise the tail is the waiting marker or "-> answer". The temporary strings
    // behind c_str() last until printf returns, because they end with the full expression.
    std::printf("%s  #%s %-8s %s: %s%s\n", field(m, "time").c_str(), field(m, "id").c_str(),
                ("[" + field(m, "icon") + "]").c_str(), field(m, "caption").c_str(),
                oneLine(field(m, "text", "")).c_str(),
                kind == "notice"   ? ""
                : answered.empty() ? "  (waiting for an answer)"
                                   : ("  -> " + answered).c_str());
  }
}

void printQuestion(const JsonValue& answer) {
  const JsonValue* q = answer.get("question");
  // A question member that is absent, null or not an object counts as nothing pending.
  if (q == nullptr || q->type != JsonValue::Type::kObject) {
    std::printf("Question:      none pending\n");
    return;
  }
  std::printf("Question:      #%s %s: %s\n", field(*q, "id").c_str(), field(*q, "caption").c_str(),
              oneLine(field(*q, "text", "")).c_str());
  std::printf("               asked %s; answer with: %s\n", field(*q, "time").c_str(),
              howToAnswer(field(*q, "kind")).c_str());
}

void printStatus(const JsonValue& a) {
  std::printf("Status:        %s\n", field(a, "status").c_str());
  const JsonValue* sensor = a.get("sensor");
  // The sensor line is left out entirely when the reply has no sensor object.
  if (sensor != nullptr && sensor->type == JsonValue::Type::kObject) {
    const JsonValue* present = sensor->get("present");
    // Only the present member's boolean field is read, and a missing member counts as not present.
    bool there = present != nullptr && present->boolean;
    std::printf("Sensor:        %s, model %s, serial %s\n", there ? "present" : "not present",
                field(*sensor, "model").c_str(), field(*sensor, "serial").c_str());
  }
  // "yes" is what field gives for a true boolean, and only then is the device code added to the
  // line.
  std::string registered = field(a, "registered");
  std::printf("Registered:    %s%s\n", registered.c_str(),
              registered == "yes" ? (", device code " + field(a, "deviceCode")).c_str() : "");
  // A missing or null lastExchange prints "never" instead of "-".
  std::printf("Last exchange: %s\n", field(a, "lastExchange", "never").c_str());
  const JsonValue* listener = a.get("listener");
  if (listener != nullptr && listener->type == JsonValue::Type::kObject)
    std::printf("Listener:      %s://127.0.0.1:%s/%s\n", field(*listener, "scheme").c_str(),
                field(*listener, "port").c_str(),
                field(*listener, "httpsProblem", "").empty()
                    ? ""
                    : (" (HTTPS asked for but " + field(*listener, "httpsProblem") +
                       "; answering over HTTP)")
                          .c_str());
  else
    std::printf("Listener:      not open\n");
  std::printf("Version:       %s\n", field(a, "version").c_str());
  // The status view ends with the same question and message lines that the messages command
  // prints.
  printQuestion(a);
  std::printf("Messages:\n");
  printMessages(a);
}

// The token from standard input: its first line, so it never shows in the
// process list or the shell's history.
bool readTokenFromStdin(std::string* token) {
  std::string line;
  // Only the first line is read. Trailing carriage returns and spaces are trimmed, so a CRLF line
  // still works, while leading spaces are kept.
  if (!std::getline(std::cin, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  *token = line;
  // No line at all, or a line that is empty after trimming, gives false, and main then exits with
  // the usage code.
  return !line.empty();
}

// The local CA for HTTPS, in the folders the service itself uses. The
// listener reads its certificate only at start, so a running service under
// systemd is restarted; without systemd the operator restarts it.
int https(const std::string& verb) {
  // The root check comes before any file or trust store is touched.
  if (::geteuid() != 0) {
    std::fputs("tavrik-rdctl: https enable|disable changes the system's trust: run it as root\n",
               stderr);
    return ctl::kExitNoAccess;
  }
  tavrik::platform::Env* env = tavrik::platform::Env::Default();
  tavrik::https::TrustOptions options;
  // configFolder() is joined to the name directly, so it has to end with a path separator.
  options.settingsFile = env->configFolder() + "ConfigSettings.ini";
  options.stateFolder = env->stateFolder();
  // serviceUser is set only when a tavrik-rd account exists; otherwise the options keep their
  // default.
  if (::getpwnam("tavrik-rd") != nullptr) options.serviceUser = "tavrik-rd";
  // main has already limited verb to enable or disable, so every other value lands on
  // disableHttps.
  tavrik::https::TrustReport report =
      verb == "enable" ? tavrik::https::enableHttps(options) : tavrik::https::disableHttps(options);
  // The done and failed lines are printed even when the whole run fails; the exit code depends
  // only on report.error.
  for (const std::string& line : report.done) std::printf("%s\n", line.c_str());
  for (const std::string& line : report.failed) std::fprintf(stderr, "failed: %s\n", line.c_str());
  if (report.error != tavrik::https::TrustError::kOk) {
    std::fprintf(stderr, "tavrik-rdctl: https %s: %s\n", verb.c_str(),
                 tavrik::https::trustErrorText(report.error));
    return ctl::kExitFailed;
  }
  struct stat st;
  // /run/systemd/system exists only when systemd is the running init.
  if (::stat("/run/systemd/system", &st) == 0) {
    // try-restart touches the unit only if it is running. A nonzero status, including one from a
    // missing systemctl, just prints the advice and still exits 0.
    int rc = std::system("systemctl try-restart tavrik-rd.service");
    if (rc != 0) std::fputs("tavrik-rdctl: restart the service to apply the change\n", stderr);
  } else {
    std::printf("Restart the service to apply the change.\n");
  }
  return ctl::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the first word the operator typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string runDir;
  // --run-dir is recognised only as the first two words. Anywhere else it leaves an argument count
  // that no command accepts, so "status --run-dir X" ends in usage.
  if (args.size() >= 2 && args[0] == "--run-dir") {
    runDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return usage();
  const std::string& command = args[0];
  // https is handled before any line is built and never talks to the service, so --run-dir has no
  // effect on it.
  if (command == "https") {
    if (args.size() != 2 || (args[1] != "enable" && args[1] != "disable")) return usage();
    return https(args[1]);
  }
  // --json counts only as the second of exactly two words. For status and messages it is the only
  // second word they accept.
  bool json = args.size() == 2 && args[1] == "--json";

  std::string line;
  // line is the one protocol line sent to the service.
  if ((command == "status" || command == "messages") && (args.size() == 1 || json)) {
    line = command == "status" ? "STATUS" : "MESSAGES";
  } else if (command == "answer" && args.size() == 2) {
    std::string word = args[1];
    // Answer words are case-insensitive: "Ok" is sent as "ANSWER OK".
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "OK" && word != "CANCEL" && word != "YES" && word != "NO") return usage();
    line = "ANSWER " + word;
  } else if (command == "token" && args.size() == 2) {
    std::string token = args[1];
    // Only the single word "-" means standard input; any other word is sent as the token as it is.
    if (token == "-" && !readTokenFromStdin(&token)) {
      std::fputs("tavrik-rdctl: no token on standard input\n", stderr);
      return ctl::kExitUsage;
    }
    line = "TOKEN " + token;
  } else {
    return usage();
  }

  // Each run sends a single line and gets a single reply. Any code other than OK goes to standard
  // error with its message and becomes the exit status unchanged.
  ctl::CallResult r = ctl::call(ctl::runFolder(runDir), line);
  if (r.code != ctl::kExitOk) {
    std::fprintf(stderr, "tavrik-rdctl: %s\n", r.message.c_str());
    return r.code;
  }
  if (json) {
    // With --json the reply is printed raw, as received, without going through the formatters.
    std::printf("%s\n", r.raw.c_str());
  } else if (command == "status") {
    printStatus(r.answer);
  } else if (command == "messages") {
    printQuestion(r.answer);
    printMessages(r.answer);
  } else {
    // For answer and token a successful reply is only confirmed; its content is not shown.
    std::printf("Answered.\n");
  }
  return ctl::kExitOk;
}
