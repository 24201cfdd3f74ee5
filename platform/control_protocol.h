// The control socket's line protocol: one request line from the operator's
// program, one answer (a JSON object and a line feed), then the service
// closes. Pure text functions, so every rule is tested without sockets.
//
//   STATUS                   the service's state, the pending question, recent messages
//   MESSAGES                 recent messages (notices and questions, oldest first)
//   ANSWER OK|CANCEL|YES|NO  answers the pending message box
//   TOKEN <text>             answers the pending one-time-token question
// ANSWER and TOKEN may name the question they mean as "ANSWER@<id>" or
// "TOKEN@<id>": a desktop agent that showed question 5 must not answer a
// question 6 that came up meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::platform {

// With its line feed; a longer request is refused unread.
constexpr size_t kMaxControlRequest = 1024;
// Longest token accepted; the management server's tokens are far shorter.
constexpr size_t kMaxControlToken = 256;

enum class ControlVerb { kStatus, kMessages, kAnswer, kToken };
enum class ControlAnswerWord { kOk, kCancel, kYes, kNo };

struct ControlRequest {
  ControlVerb verb = ControlVerb::kStatus;
  ControlAnswerWord word = ControlAnswerWord::kOk;  // ANSWER only
  std::string token;                                // TOKEN only
  uint64_t questionId = 0;                          // 0: whichever question is pending
};

// Every refusal the socket gives, with one name and one text each
// (controlErrorName, controlErrorText).
enum class ControlError {
  kNone,
  kEmpty,
  kTooLong,
  kBadCharacter,
  kUnknownRequest,
  kBadArgument,
  kNotAllowed,
  kBusy,
  kTimedOut,
  kNoQuestion,
  kWrongKind,
  kOtherQuestion,
};

const char* controlErrorName(ControlError e);
const char* controlErrorText(ControlError e);

// `line` without its line feed (a trailing carriage return is allowed).
ControlError parseControlRequest(std::string_view line, ControlRequest* request);

// The answer line for a refusal: {"ok":false,"error":NAME,"message":TEXT}.
std::string controlErrorAnswer(ControlError e);
// The answer to a request that succeeded and carries nothing else.
std::string controlOkAnswer();

// A JSON string literal (quotes included) of `text`; bytes below 0x20 and
// invalid UTF-8 are escaped so the answer stays one line of valid JSON.
std::string jsonQuote(std::string_view text);
// "2026-12-13T01:02:03Z".
std::string isoUtc(int64_t secondsSinceEpoch);

// Who may use the socket: root, the service's own user, and members of the
// operators' group (as primary group or supplementary).
bool controlPeerAllowed(uid_t peerUid, gid_t peerGid, const std::vector<gid_t>& peerGroups,
                        uid_t serviceUid, std::optional<gid_t> operatorGroup);

// A small JSON reader for the operator's programs: enough for the service's
// answers, and bounded (depth, size) against anything else.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;                            // array
  std::vector<std::pair<std::string, JsonValue>> members;  // object, in order

  // The member `key` of an object, or null when absent.
  const JsonValue* get(std::string_view key) const;
  std::string str(std::string_view key) const;  // member text, "" when absent
};

bool parseJson(std::string_view text, JsonValue* value);

}  // namespace tavrik::platform
