/*
 * Tests four parts of the control protocol. parseControlRequest turns one text line into a verb,
 * an optional positive question id and an answer word or token, or refuses it with one
 * ControlError. controlErrorAnswer writes each error as a single JSON line, which the package's
 * own parseJson reads back. jsonQuote and parseJson must round-trip arbitrary bytes, with invalid
 * UTF-8 replaced. controlPeerAllowed decides from a peer's uid and groups whether it may use the
 * control channel.
 */
#include "platform/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik::platform {
namespace {

// The rows assert these rules. Surrounding blanks and a trailing CR are dropped. Verbs and answer
// words ignore case, and answer words come back upper-cased. "@id" is allowed only on ANSWER and
// TOKEN, and must be a positive decimal that fits in uint64. A token keeps its inner spaces.
// Control characters inside the line, DEL included, are refused. A line of kMaxControlRequest
// characters is already too long.
TEST(ControlProtocol, ParsesRequestsAndRefusesHostileLines) {
  struct Case {
    std::string line;
    ControlError error;
    ControlVerb verb;
    std::string detail;  // the answer word or the token
    uint64_t id;
  } cases[] = {
      {"STATUS", ControlError::kNone, ControlVerb::kStatus, "", 0},
      {"status\r", ControlError::kNone, ControlVerb::kStatus, "", 0},
      {"  MESSAGES  ", ControlError::kNone, ControlVerb::kMessages, "", 0},
      {"ANSWER ok", ControlError::kNone, ControlVerb::kAnswer, "OK", 0},
      {"answer Cancel", ControlError::kNone, ControlVerb::kAnswer, "CANCEL", 0},
      {"ANSWER YES", ControlError::kNone, ControlVerb::kAnswer, "YES", 0},
      {"ANSWER@12 NO", ControlError::kNone, ControlVerb::kAnswer, "NO", 12},
      {"TOKEN 4711-0815-42", ControlError::kNone, ControlVerb::kToken, "4711-0815-42", 0},
      {"TOKEN@3 a b", ControlError::kNone, ControlVerb::kToken, "a b", 3},
      {"", ControlError::kEmpty, ControlVerb::kStatus, "", 0},
      {"   ", ControlError::kEmpty, ControlVerb::kStatus, "", 0},
      {"STATUS now", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER MAYBE", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER OK OK", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"TOKEN", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"TOKEN " + std::string(kMaxControlToken + 1, 'x'), ControlError::kBadArgument,
       ControlVerb::kStatus, "", 0},
      {"ANSWER@ OK", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER@0 OK", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER@1x OK", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"ANSWER@99999999999999999999 OK", ControlError::kBadArgument, ControlVerb::kStatus, "", 0},
      {"STATUS@1", ControlError::kUnknownRequest, ControlVerb::kStatus, "", 0},
      {"DELETE everything", ControlError::kUnknownRequest, ControlVerb::kStatus, "", 0},
      {"ANSWERX OK", ControlError::kUnknownRequest, ControlVerb::kStatus, "", 0},
      {"TOKEN ab\tc", ControlError::kBadCharacter, ControlVerb::kStatus, "", 0},
      {std::string("TOKEN a\0b", 9), ControlError::kBadCharacter, ControlVerb::kStatus, "", 0},
      {"ANSWER OK\r\nANSWER OK", ControlError::kBadCharacter, ControlVerb::kStatus, "", 0},
      {"STATUS\x7f", ControlError::kBadCharacter, ControlVerb::kStatus, "", 0},
      {std::string(kMaxControlRequest, 'A'), ControlError::kTooLong, ControlVerb::kStatus, "", 0},
  };
  // Indexed by the numeric value of r.word, so this order must match the order of that enum.
  const char* words[] = {"OK", "CANCEL", "YES", "NO"};
  for (const Case& c : cases) {
    ControlRequest r;
    // The message is cut to 60 characters because one row is longer than kMaxControlToken.
    ASSERT_EQ(parseControlRequest(c.line, &r), c.error) << c.line.substr(0, 60);
    if (c.error != ControlError::kNone) continue;
    EXPECT_EQ(r.verb, c.verb) << c.line;
    EXPECT_EQ(r.questionId, c.id) << c.line;
    if (c.verb == ControlVerb::kAnswer) {
      EXPECT_EQ(words[static_cast<int>(r.word)], c.detail) << c.line;
    }
    if (c.verb == ControlVerb::kToken) {
      EXPECT_EQ(r.token, c.detail) << c.line;
    }
  }
}

// Walks every error from kEmpty to kOtherQuestion, which requires those enumerators to be
// contiguous. The first newline must be the last character, so the answer is exactly one line.
TEST(ControlProtocol, EveryErrorAnswerIsOneLineOfJsonWithItsName) {
  for (int e = static_cast<int>(ControlError::kEmpty);
       e <= static_cast<int>(ControlError::kOtherQuestion); ++e) {
    auto error = static_cast<ControlError>(e);
    std::string answer = controlErrorAnswer(error);
    ASSERT_EQ(answer.find('\n'), answer.size() - 1) << answer;
    JsonValue v;
    ASSERT_TRUE(parseJson(answer, &v)) << answer;
    EXPECT_FALSE(v.get("ok")->boolean);
    EXPECT_EQ(v.str("error"), controlErrorName(error));
    // An error with no name of its own would show up here as "none".
    EXPECT_NE(v.str("error"), "none") << "error " << e << " has no entry of its own";
    EXPECT_FALSE(v.str("message").empty());
  }
}

// Each text must quote to JSON with no raw newline, and read back to the same bytes. That includes
// NUL, tab, CR, quote and backslash.
TEST(ControlProtocol, QuotedTextReadsBackAndStaysOneLine) {
  const std::string texts[] = {
      "plain",
      "line\nbreak",
      "quote \" and \\ backslash",
      std::string("nul\0byte", 8),
      "tab\tand\rcr",
      "caf\xc3\xa9 \xe2\x82\xac",  // valid UTF-8 passes through
  };
  for (const std::string& t : texts) {
    std::string q = jsonQuote(t);
    EXPECT_EQ(q.find('\n'), std::string::npos) << q;
    JsonValue v;
    ASSERT_TRUE(parseJson(q, &v)) << q;
    EXPECT_EQ(v.text, t);
  }
  // Bytes that are not UTF-8 are replaced, so the answer stays valid.
  JsonValue v;
  // 0xff and the lone lead byte 0xc3 are each replaced by the same three-byte sequence.
  ASSERT_TRUE(parseJson(jsonQuote("a\xff\xc3"), &v));
  EXPECT_EQ(v.text, "a\xef\xbf\xbd\xef\xbf\xbd");
}

// The refusals cover trailing text after a value, unquoted keys, a raw newline in a string, bad or
// short escapes, trailing commas and lone "-" or "1e". Forty nested empty arrays are also refused,
// so the reader has a depth limit below 40.
TEST(ControlProtocol, JsonReaderRefusesBrokenAndHostileInput) {
  const std::string bad[] = {
      "",      "{",      "{\"a\":}", "{\"a\" 1}", "[1,]",
      "[1 2]", "\"open", "\"\\x\"",  "\"\\u12\"", "{\"a\":1}x",
      "tru",   "nul",    "{a:1}",    "\"a\nb\"",  std::string(40, '[') + std::string(40, ']'),
      "-",     "1e",
  };
  for (const std::string& text : bad) {
    JsonValue v;
    EXPECT_FALSE(parseJson(text, &v)) << text;
  }
  JsonValue v;
  ASSERT_TRUE(
      parseJson(R"({"ok":true,"n":-12.5,"list":[1,"x",null,{"k":false}],"s":"\u00e9"})", &v));
  EXPECT_TRUE(v.get("ok")->boolean);
  EXPECT_EQ(v.get("n")->number, -12.5);
  ASSERT_EQ(v.get("list")->items.size(), 4u);
  EXPECT_EQ(v.get("list")->items[3].get("k")->type, JsonValue::Type::kBool);
  EXPECT_EQ(v.str("s"), "\xc3\xa9");
  EXPECT_EQ(v.get("absent"), nullptr);
}

// A peer is allowed if its uid is 0 or the service uid. It is also allowed if the admin group
// exists and is the peer's primary or a supplementary group. When adminGroup is nullopt, group
// membership never allows a peer.
TEST(ControlProtocol, PeersAllowed) {
  const uid_t service = 120;
  const gid_t admin = 990;
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> adminGroup;
    bool allowed;
  } cases[] = {
      {0, 0, {}, std::nullopt, true},                  // root
      {service, 500, {}, std::nullopt, true},          // the service's own user
      {1000, 1000, {27, admin}, admin, true},          // supplementary member
      {1000, admin, {}, admin, true},                  // primary group
      {1000, 1000, {27, 100}, admin, false},           // not a member
      {1000, 1000, {27, admin}, std::nullopt, false},  // no such group on this machine
      {65534, 65534, {65534}, admin, false},           // nobody
  };
  for (const Case& c : cases)
    EXPECT_EQ(controlPeerAllowed(c.uid, c.gid, c.groups, service, c.adminGroup), c.allowed)
        << "uid " << c.uid;
}

}  // namespace
}  // namespace tavrik::platform
