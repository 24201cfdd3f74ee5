// The service's message boxes and its one-time-token question, for a service
// that has no display of its own. A notice (OK only) is kept in a short list
// of recent messages and returns at once: a headless service must go on with
// its retries without a person. A question waits, as the one pending
// question, until an operator answers it over the control socket; nothing is
// ever answered by default or after a time.
//
// For tests, $TAVRIK_DIALOG_ANSWERS names a file of scripted answers (one a
// line: OK, CANCEL, YES, NO, "TOKEN <text>"), re-read at every question so a
// test may append to it while the service runs; while the script has a line
// left, that line answers at once. $TAVRIK_DIALOG_LOG gets every notice and
// answered question as "caption|text|answer" (a token is never written).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/control_protocol.h"
#include "platform/env.h"

namespace tavrik::platform {

class OperatorUi : public UserInterface {
 public:
  struct Options {
    std::string scriptPath;     // scripted answers, "" for none
    std::string dialogLogPath;  // "" for none
    size_t keepMessages = 50;
    // How often a waiting question looks at the script again.
    int scriptPollMs = 100;
  };

  explicit OperatorUi(Options options);

  DialogAnswer messageBox(const std::string& caption, const std::string& text,
                          DialogButtons buttons, DialogIcon icon) override;
  bool askToken(const std::string& prompt, std::string* token) override;

  // For the control socket. JSON of the pending question, "null" when none.
  std::string questionJson();
  // JSON array of the recent messages, oldest first.
  std::string messagesJson();
  // ANSWER: a box's button, or CANCEL to the token question.
  ControlError answer(uint64_t questionId, ControlAnswerWord word);
  ControlError answerToken(uint64_t questionId, const std::string& token);
  // Id of the pending question, 0 when none.
  uint64_t pendingQuestion();

 private:
  enum class Kind { kNotice, kOkCancel, kYesNo, kToken };
  struct Message {
    uint64_t id = 0;
    int64_t time = 0;
    Kind kind = Kind::kNotice;
    std::string caption, text, icon;
    std::string answer;  // "" while the question waits
  };
  struct Pending {
    uint64_t id = 0;
    Kind kind = Kind::kNotice;
    bool answered = false;
    ControlAnswerWord word = ControlAnswerWord::kOk;
    std::string token;
  };

  // Asks and waits; returns the answer (and the token for a token question).
  ControlAnswerWord ask(Kind kind, const std::string& caption, const std::string& text,
                        const std::string& icon, std::string* token);
  bool scriptedAnswer(Kind kind, ControlAnswerWord* word, std::string* token);
  std::string nextScriptLine();
  uint64_t addMessage(Kind kind, const std::string& caption, const std::string& text,
                      const std::string& icon, const std::string& answer);
  void setAnswer(uint64_t id, const std::string& answer);
  void record(const std::string& caption, const std::string& text, const std::string& answer,
              const std::string& icon);
  static std::string messageJson(const Message& m);

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::optional<Pending> pending_;
  uint64_t nextId_ = 1;

  std::mutex scriptMu_;
  size_t scriptUsed_ = 0;
};

// The process's own, set up from $TAVRIK_DIALOG_ANSWERS and $TAVRIK_DIALOG_LOG
// at first use. Never destroyed.
OperatorUi& processOperatorUi();

}  // namespace tavrik::platform
