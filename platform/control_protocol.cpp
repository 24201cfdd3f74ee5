/*
 * Implements the text side of the control protocol: parsing request lines into ControlRequest,
 * rendering answer lines as JSON objects, escaping strings, formatting UTC times, deciding which
 * peers may use the socket, and a bounded JSON reader for the operator's programs. Refusals draw
 * on one table that gives each ControlError a stable name and a text, which controlErrorAnswer
 * combines into an answer line. parseJson runs JsonReader over the whole input and replaces the
 * caller's value only when the document parsed completely.
 */
#include "platform/control_protocol.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tavrik::platform {
namespace {

struct ErrorEntry {
  ControlError error;
  const char* name;
  const char* text;
};

// Searched linearly by entry, so row order is free; a value with no row falls back to the first
// row.
constexpr ErrorEntry kErrors[] = {
    {ControlError::kNone, "none", "No error."},
    {ControlError::kEmpty, "empty-request", "The request is empty."},
    {ControlError::kTooLong, "request-too-long", "The request line is too long."},
    {ControlError::kBadCharacter, "bad-character", "The request holds a control character."},
    {ControlError::kUnknownRequest, "unknown-request", "Unknown request."},
    {ControlError::kBadArgument, "bad-argument", "The request's argument is not valid."},
    {ControlError::kNotAllowed, "not-allowed",
     "Only root, the service's user and members of the group tavrik-rd-admin may control the "
     "service."},
    {ControlError::kBusy, "busy", "Too many operator connections at once; try again."},
    {ControlError::kTimedOut, "timed-out", "The request line did not arrive in time."},
    {ControlError::kNoQuestion, "no-question", "No question is waiting for an answer."},
    {ControlError::kWrongKind, "wrong-kind", "The pending question takes another kind of answer."},
    {ControlError::kOtherQuestion, "other-question", "That question is no longer the pending one."},
};

const ErrorEntry& entry(ControlError e) {
  for (const ErrorEntry& x : kErrors)
    if (x.error == e) return x;
  return kErrors[0];
}

// ASCII-only folding: "answer" equals "ANSWER", and bytes outside a–z must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// "ANSWER@12" → verb "ANSWER", id 12; false for a malformed or zero id.
bool splitQuestionId(std::string_view word, std::string_view* verb, uint64_t* id) {
  // Without '@' the whole word is the verb and the id stays 0. "TOKEN@" fails on empty digits and
  // "ANSWER@0" on a zero id; at most 18 digits keeps the id below 10^18, so it cannot overflow.
  size_t at = word.find('@');
  *verb = word.substr(0, at);
  *id = 0;
  if (at == std::string_view::npos) return true;
  std::string_view digits = word.substr(at + 1);
  if (digits.empty() || digits.size() > 18) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    *id = *id * 10 + static_cast<uint64_t>(c - '0');
  }
  return *id != 0;
}

// Recursive-descent reader over a view that must outlive it; every method advances the one cursor
// pos_ and returns false at the first malformed byte, leaving partly filled output behind.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // One value with only blanks after it; "{} x" fails because pos_ stops before the x.
  bool document(JsonValue* v) {
    if (!value(v, 0)) return false;
    blanks();
    return pos_ == s_.size();
  }

 private:
  // Deeper nesting is refused, bounding recursion on hostile input.
  static constexpr int kMaxDepth = 32;

  void blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    // substr clamps at the end, so a truncated "tru" simply fails to match.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts the containers entered so far; the limit is checked here, at each nested value.
  bool value(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return false;
    blanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v->type = JsonValue::Type::kString;
      return string(&v->text);
    }
    if (literal("true")) {
      v->type = JsonValue::Type::kBool;
      v->boolean = true;
      return true;
    }
    if (literal("false")) {
      // boolean keeps its default false.
      v->type = JsonValue::Type::kBool;
      return true;
    }
    // The value keeps its default kNull type.
    if (literal("null")) return true;
    return number(v);
  }

  // Takes a loose run of digits, signs, dots and exponent letters and lets strtod judge it. The
  // run must be fully consumed: "1-2" is one run, strtod stops at '-', and the parse fails. A lone
  // "-" fails because no character follows the sign.
  bool number(JsonValue* v) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
            s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
      ++pos_;
    // Runs longer than 40 characters are refused.
    if (pos_ == digits || pos_ - start > 40) return false;
    // Copied because strtod needs a NUL-terminated buffer.
    std::string text(s_.substr(start, pos_ - start));
    char* end = nullptr;
    v->number = std::strtod(text.c_str(), &end);
    v->type = JsonValue::Type::kNumber;
    return end != nullptr && *end == '\0';
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Entered with pos_ on the opening quote; appends decoded bytes to out and leaves pos_ just past
  // the closing quote. Raw bytes below 0x20 are refused.
  bool string(std::string* out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex(s_[pos_++]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          // Surrogates stand for themselves here: the service never sends them.
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          return false;
      }
    }
    // Input ended before the closing quote.
    return false;
  }

  // Each element is appended before it is parsed, so it is built in place. "[1,]" fails because
  // value finds ']' where a value must start.
  bool array(JsonValue* v, int depth) {
    ++pos_;
    v->type = JsonValue::Type::kArray;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      v->items.emplace_back();
      if (!value(&v->items.back(), depth + 1)) return false;
      blanks();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Keys must be strings; duplicate keys are all kept in order, and get returns the first.
  bool object(JsonValue* v, int depth) {
    ++pos_;
    v->type = JsonValue::Type::kObject;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      blanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      blanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      v->members.emplace_back(std::move(key), JsonValue());
      if (!value(&v->members.back().second, depth + 1)) return false;
      blanks();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

const char* controlErrorName(ControlError e) {
  return entry(e).name;
}
const char* controlErrorText(ControlError e) {
  return entry(e).text;
}

// Checks run in order: strip the carriage return, length, control bytes, leading spaces, then
// split at the first space into head and rest and trim the rest. Example: "  answer@5  yes " gives
// verb "answer", id 5, rest "yes", so kAnswer with kYes for question 5.
ControlError parseControlRequest(std::string_view line, ControlRequest* request) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Up to 1023 bytes pass, which with the line feed makes kMaxControlRequest.
  if (line.size() >= kMaxControlRequest) return ControlError::kTooLong;
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return ControlError::kBadCharacter;
  size_t first = line.find_first_not_of(' ');
  // Empty or all-space line.
  if (first == std::string_view::npos) return ControlError::kEmpty;
  line.remove_prefix(first);
  size_t space = line.find(' ');
  std::string_view head = line.substr(0, space);
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);

  std::string_view verb;
  uint64_t id = 0;
  // A malformed id suffix counts as a bad argument, not an unknown request.
  if (!splitQuestionId(head, &verb, &id)) return ControlError::kBadArgument;
  ControlRequest r;
  r.questionId = id;
  bool takesId = equalsNoCase(verb, "ANSWER") || equalsNoCase(verb, "TOKEN");
  // "STATUS@3" is refused: only ANSWER and TOKEN take ids.
  if (id != 0 && !takesId) return ControlError::kUnknownRequest;
  if (equalsNoCase(verb, "STATUS") || equalsNoCase(verb, "MESSAGES")) {
    if (!rest.empty()) return ControlError::kBadArgument;
    r.verb = equalsNoCase(verb, "STATUS") ? ControlVerb::kStatus : ControlVerb::kMessages;
  } else if (equalsNoCase(verb, "ANSWER")) {
    r.verb = ControlVerb::kAnswer;
    if (equalsNoCase(rest, "OK"))
      r.word = ControlAnswerWord::kOk;
    else if (equalsNoCase(rest, "CANCEL"))
      r.word = ControlAnswerWord::kCancel;
    else if (equalsNoCase(rest, "YES"))
      r.word = ControlAnswerWord::kYes;
    else if (equalsNoCase(rest, "NO"))
      r.word = ControlAnswerWord::kNo;
    else
      return ControlError::kBadArgument;
  } else if (equalsNoCase(verb, "TOKEN")) {
    r.verb = ControlVerb::kToken;
    // The token is the trimmed rest and may hold inner spaces.
    if (rest.empty() || rest.size() > kMaxControlToken) return ControlError::kBadArgument;
    r.token = std::string(rest);
  } else {
    return ControlError::kUnknownRequest;
  }
  *request = std::move(r);
  return ControlError::kNone;
}

// For kBusy: {"ok":false,"error":"busy","message":"Too many operator connections at once; try
// again."} and a line feed.
std::string controlErrorAnswer(ControlError e) {
  return std::string("{\"ok\":false,\"error\":") + jsonQuote(controlErrorName(e)) +
         ",\"message\":" + jsonQuote(controlErrorText(e)) + "}\n";
}

std::string controlOkAnswer() {
  return "{\"ok\":true}\n";
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c >= 0x80) {
      size_t n = utf8Length(text, i);
      if (n == 0) {
        out += "\\ufffd";  // not UTF-8: replaced, so the answer stays valid JSON
        ++i;
        continue;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// gmtime_r splits the seconds into UTC fields: 0 gives "1970-01-01T00:00:00Z".
std::string isoUtc(int64_t secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Root and the service's user always pass. Anyone else passes only when the operators' group
// exists and is the peer's primary group or one of its listed groups.
bool controlPeerAllowed(uid_t peerUid, gid_t peerGid, const std::vector<gid_t>& peerGroups,
                        uid_t serviceUid, std::optional<gid_t> operatorGroup) {
  if (peerUid == 0 || peerUid == serviceUid) return true;
  if (!operatorGroup) return false;
  if (peerGid == *operatorGroup) return true;
  return std::find(peerGroups.begin(), peerGroups.end(), *operatorGroup) != peerGroups.end();
}

// Linear search; the first member with the key wins.
const JsonValue* JsonValue::get(std::string_view key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// A member that is not a string also yields "".
std::string JsonValue::str(std::string_view key) const {
  const JsonValue* v = get(key);
  return v != nullptr && v->type == Type::kString ? v->text : std::string();
}

bool parseJson(std::string_view text, JsonValue* value) {
  // Inputs above 1 MiB are refused before any parsing.
  if (text.size() > (1u << 20)) return false;
  JsonValue v;
  JsonReader reader(text);
  // Parsed into a local, so a failure leaves *value as it was.
  if (!reader.document(&v)) return false;
  *value = std::move(v);
  return true;
}

}  // namespace tavrik::platform
