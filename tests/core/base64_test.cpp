/*
 * Checks base64Encode and base64Decode against the RFC 4648 test vectors in both directions, a
 * round trip of all 256 byte values, and the rejection of malformed text. Outputs are pre-filled
 * with "stale" so each check also shows that a result replaces the output. A failed decode must
 * leave the output empty.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrik {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    // The pre-filled text would survive in the result if the encoder appended instead of
    // replacing.
    std::string text = "stale";
    ASSERT_EQ(base64Encode(plain, &text), 0);
    EXPECT_EQ(text, encoded) << plain;
    std::string bytes = "stale";
    ASSERT_EQ(base64Decode(encoded, &bytes), 0) << encoded;
    EXPECT_EQ(bytes, plain) << encoded;
  }
}

TEST(Base64, EveryByteValueRoundTripsWithoutLineBreaks) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string text;
  ASSERT_EQ(base64Encode(all, &text), 0);
  // 256 bytes are 86 groups of three (the last one padded), so the text is 86 * 4 = 344 characters
  // with no line breaks.
  EXPECT_EQ(text.size(), (all.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Encoding all byte values must use both of the standard alphabet's last two characters.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  std::string back;
  ASSERT_EQ(base64Decode(text, &back), 0);
  EXPECT_EQ(back, all);
}

TEST(Base64, DecodeRejectsMalformedText) {
  const std::vector<std::string> bad = {
      "Zm9vY",       // length 5
      "Zm9",         // length 3
      "Zm9v\nYmFy",  // line break
      "Zm 9",        // space
      "Zm9-",        // URL-safe alphabet is not ours
      "Zm=v",        // padding in the middle
      "Zg==Zm9v",    // padding before the end
      "A===",        // three padding characters
      "====",
  };
  for (const auto& text : bad) {
    std::string bytes = "stale";
    EXPECT_EQ(base64Decode(text, &bytes), -1) << text;
    EXPECT_TRUE(bytes.empty()) << text;
  }
}

}  // namespace
}  // namespace tavrik
