/*
 * Stands in for desktop dialogs by keeping a bounded list of messages and at most one open
 * question that another thread settles through answer or answerToken. messageBox with only OK
 * records a notice and returns at once; other boxes and askToken go through ask, which blocks
 * until the question is answered. When a script file is configured, each question first consumes
 * its next line, and keeps polling the file while it waits, so tests can answer without an
 * operator. Every outcome is echoed to standard error and, when configured, appended to a dialog
 * log.
 */
#include "platform/operator_ui.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

namespace tavrik::platform {
namespace {

// Values outside the enum fall back to the mildest icon.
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

const char* wordName(ControlAnswerWord w) {
  switch (w) {
    case ControlAnswerWord::kOk:
      return "OK";
    case ControlAnswerWord::kCancel:
      return "CANCEL";
    case ControlAnswerWord::kYes:
      return "YES";
    case ControlAnswerWord::kNo:
      return "NO";
  }
  return "OK";
}

// An unexpected word maps to Cancel, never to consent.
DialogAnswer toDialogAnswer(ControlAnswerWord w) {
  switch (w) {
    case ControlAnswerWord::kOk:
      return DialogAnswer::kOk;
    case ControlAnswerWord::kCancel:
      return DialogAnswer::kCancel;
    case ControlAnswerWord::kYes:
      return DialogAnswer::kYes;
    case ControlAnswerWord::kNo:
      return DialogAnswer::kNo;
  }
  return DialogAnswer::kCancel;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

OperatorUi::OperatorUi(Options options) : options_(std::move(options)) {}

DialogAnswer OperatorUi::messageBox(const std::string& caption, const std::string& text,
                                    DialogButtons buttons, DialogIcon icon) {
  // A plain notice has nothing to decide, so it is logged as already answered "OK" and never
  // blocks the caller.
  if (buttons == DialogButtons::kOk) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      addMessage(Kind::kNotice, caption, text, iconName(icon), "OK");
    }
    record(caption, text, "OK", iconName(icon));
    return DialogAnswer::kOk;
  }
  Kind kind = buttons == DialogButtons::kYesNo ? Kind::kYesNo : Kind::kOkCancel;
  std::string unused;
  return toDialogAnswer(ask(kind, caption, text, iconName(icon), &unused));
}

bool OperatorUi::askToken(const std::string& prompt, std::string* token) {
  // Cleared first, so a cancelled or unanswered request never leaves earlier text behind.
  token->clear();
  return ask(Kind::kToken, "token", prompt, "question", token) == ControlAnswerWord::kOk;
}

ControlAnswerWord OperatorUi::ask(Kind kind, const std::string& caption, const std::string& text,
                                  const std::string& icon, std::string* token) {
  // A token answer is recorded as the word "TOKEN", so the entered token never reaches the message
  // list, standard error or the dialog log.
  auto answerText = [kind](ControlAnswerWord w) {
    return std::string(kind == Kind::kToken && w == ControlAnswerWord::kOk ? "TOKEN" : wordName(w));
  };
  ControlAnswerWord word = ControlAnswerWord::kCancel;
  std::string scripted;
  // A fitting script line answers without ever making the question pending.
  if (scriptedAnswer(kind, &word, &scripted)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      addMessage(kind, caption, text, icon, answerText(word));
    }
    record(caption, text, answerText(word), icon);
    *token = scripted;
    return word;
  }

  std::unique_lock<std::mutex> lock(mu_);
  // A second asking thread queues here until the current question is finished and notify_all wakes
  // it.
  cv_.wait(lock, [this] { return !pending_; });  // one question at a time
  // The empty answer makes the message show as unanswered (JSON null) while it waits.
  uint64_t id = addMessage(kind, caption, text, icon, "");
  pending_ = Pending{};
  pending_->id = id;
  pending_->kind = kind;
  std::cerr << "[dialog] waiting for an operator: " << caption << std::endl;
  while (!pending_->answered) {
    // Without a script only answer or answerToken can wake this wait, and it may last forever.
    if (options_.scriptPath.empty()) {
      cv_.wait(lock, [this] { return pending_->answered; });
      break;
    }
    // A test may append answers while the question waits.
    cv_.wait_for(lock, std::chrono::milliseconds(options_.scriptPollMs));
    if (pending_->answered) break;
    // The file is read with the lock released; answer may settle the question meanwhile, hence the
    // recheck below before taking the scripted reply.
    lock.unlock();
    ControlAnswerWord w = ControlAnswerWord::kCancel;
    std::string t;
    bool got = scriptedAnswer(kind, &w, &t);
    lock.lock();
    if (got && !pending_->answered) {
      pending_->answered = true;
      pending_->word = w;
      pending_->token = std::move(t);
    }
  }
  // The result is moved out before pending_ is cleared, so the slot is free for the next question
  // before notify_all wakes the waiting ones.
  Pending done = std::move(*pending_);
  pending_.reset();
  setAnswer(id, answerText(done.word));
  cv_.notify_all();
  lock.unlock();
  record(caption, text, answerText(done.word), icon);
  *token = std::move(done.token);
  return done.word;
}

ControlError OperatorUi::answer(uint64_t questionId, ControlAnswerWord word) {
  std::lock_guard<std::mutex> lock(mu_);
  // Question id 0 matches whatever question is pending; any other id must be the pending one's.
  if (!pending_ || pending_->answered) return ControlError::kNoQuestion;
  if (questionId != 0 && questionId != pending_->id) return ControlError::kOtherQuestion;
  bool fits = false;
  switch (pending_->kind) {
    case Kind::kOkCancel:
      fits = word == ControlAnswerWord::kOk || word == ControlAnswerWord::kCancel;
      break;
    case Kind::kYesNo:
      fits = word == ControlAnswerWord::kYes || word == ControlAnswerWord::kNo;
      break;
    case Kind::kToken:
      // The token itself comes with TOKEN; only Cancel is a button here.
      fits = word == ControlAnswerWord::kCancel;
      break;
    // A notice is never pending, so no word fits it.
    case Kind::kNotice:
      break;
  }
  if (!fits) return ControlError::kWrongKind;
  pending_->answered = true;
  pending_->word = word;
  cv_.notify_all();
  return ControlError::kNone;
}

ControlError OperatorUi::answerToken(uint64_t questionId, const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || pending_->answered) return ControlError::kNoQuestion;
  if (questionId != 0 && questionId != pending_->id) return ControlError::kOtherQuestion;
  if (pending_->kind != Kind::kToken) return ControlError::kWrongKind;
  // The token must be 1 to kMaxControlToken bytes long.
  if (token.empty() || token.size() > kMaxControlToken) return ControlError::kBadArgument;
  pending_->answered = true;
  pending_->word = ControlAnswerWord::kOk;
  pending_->token = token;
  cv_.notify_all();
  return ControlError::kNone;
}

uint64_t OperatorUi::pendingQuestion() {
  std::lock_guard<std::mutex> lock(mu_);
  // 0 when nothing waits for an answer.
  return pending_ && !pending_->answered ? pending_->id : 0;
}

std::string OperatorUi::questionJson() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || pending_->answered) return "null";
  for (const Message& m : messages_)
    if (m.id == pending_->id) return messageJson(m);
  return "null";
}

std::string OperatorUi::messagesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  for (const Message& m : messages_) {
    // Anything past the opening bracket means an entry precedes, so a comma separates it.
    if (out.size() > 1) out += ",";
    out += messageJson(m);
  }
  return out + "]";
}

std::string OperatorUi::messageJson(const Message& m) {
  // Indexed by the Kind value, so this array must follow the enum's order.
  static const char* const kKinds[] = {"notice", "ok-cancel", "yes-no", "token"};
  std::string out = "{\"id\":" + std::to_string(m.id) + ",\"time\":" + jsonQuote(isoUtc(m.time)) +
                    ",\"kind\":" + jsonQuote(kKinds[static_cast<int>(m.kind)]) +
                    ",\"icon\":" + jsonQuote(m.icon) + ",\"caption\":" + jsonQuote(m.caption) +
                    ",\"text\":" + jsonQuote(m.text) + ",\"answer\":";
  out += m.answer.empty() ? "null" : jsonQuote(m.answer);
  return out + "}";
}

uint64_t OperatorUi::addMessage(Kind kind, const std::string& caption, const std::string& text,
                                const std::string& icon, const std::string& answer) {
  Message m;
  // Ids grow by one per message, so a later message always has a larger id.
  m.id = nextId_++;
  m.time = static_cast<int64_t>(std::time(nullptr));
  m.kind = kind;
  m.caption = caption;
  m.text = text;
  m.icon = icon;
  m.answer = answer;
  messages_.push_back(std::move(m));
  // The pending question is never the one dropped: it is the newest entry.
  while (messages_.size() > options_.keepMessages) messages_.pop_front();
  return messages_.back().id;
}

void OperatorUi::setAnswer(uint64_t id, const std::string& answer) {
  for (Message& m : messages_)
    if (m.id == id) m.answer = answer;
}

// Every call that finds a line consumes it, even when the line does not fit the question: a stray
// "YES" before a token question is skipped, not retried.
bool OperatorUi::scriptedAnswer(Kind kind, ControlAnswerWord* word, std::string* token) {
  if (options_.scriptPath.empty()) return false;
  std::string line = nextScriptLine();
  // OK and YES count alike, as do CANCEL and NO; the word is then mapped to the asking kind's
  // buttons.
  bool positive = line == "OK" || line == "YES";
  bool negative = line == "CANCEL" || line == "NO";
  switch (kind) {
    case Kind::kOkCancel:
    case Kind::kYesNo: {
      if (!positive && !negative) return false;
      bool yesNo = kind == Kind::kYesNo;
      *word = positive ? (yesNo ? ControlAnswerWord::kYes : ControlAnswerWord::kOk)
                       : (yesNo ? ControlAnswerWord::kNo : ControlAnswerWord::kCancel);
      return true;
    }
    case Kind::kToken:
      if (line == "CANCEL") {
        *word = ControlAnswerWord::kCancel;
        return true;
      }
      // "TOKEN 1234" gives the token "1234"; a bare "TOKEN " with nothing after it is refused.
      if (line.rfind("TOKEN ", 0) != 0 || line.size() == 6) return false;
      *word = ControlAnswerWord::kOk;
      *token = line.substr(6);
      return true;
    case Kind::kNotice:
      break;
  }
  return false;
}

// The next unused line of the script, "" when it has run out. The file is
// read anew each time: tests append to it while the service runs.
std::string OperatorUi::nextScriptLine() {
  std::lock_guard<std::mutex> lock(scriptMu_);
  std::ifstream in(options_.scriptPath);
  std::string line;
  // With scriptUsed_ at 2 the loop reads three lines, returns the third and moves the count to 3;
  // a file with fewer lines returns "" and leaves the count unchanged, so a line appended later is
  // still found.
  for (size_t i = 0; i <= scriptUsed_ && std::getline(in, line); ++i) {
    if (i == scriptUsed_) {
      ++scriptUsed_;
      // A trailing carriage return is dropped so scripts with Windows line ends still match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
  return {};
}

// Every message is noted on standard error (with its icon) and, for tests,
// in the dialog log as "caption|text|answer": its readers split the answer
// off at the last '|', so the icon stays out of that file.
void OperatorUi::record(const std::string& caption, const std::string& text,
                        const std::string& answer, const std::string& icon) {
  // Newlines become spaces so each entry stays on one line in both outputs.
  std::string flat = text;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  std::cerr << "[dialog] (" << icon << ") " << caption << ": " << flat << " -> " << answer
            << std::endl;
  if (!options_.dialogLogPath.empty()) {
    // Opened per entry in append mode, so entries from earlier runs and other writers are kept.
    std::ofstream out(options_.dialogLogPath, std::ios::app);
    out << caption << '|' << flat << '|' << answer << '\n';
  }
}

OperatorUi& processOperatorUi() {
  // Built once on first use from the environment and never destroyed; unset variables leave both
  // paths empty, meaning no scripted answers and no dialog log.
  static OperatorUi* ui = [] {
    OperatorUi::Options options;
    options.scriptPath = envText("TAVRIK_DIALOG_ANSWERS");
    options.dialogLogPath = envText("TAVRIK_DIALOG_LOG");
    return new OperatorUi(options);
  }();
  return *ui;
}

}  // namespace tavrik::platform
