// The transport's text rules: header block, request signature, key lookup,
// answer classification and chunked decoding.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "mgmt/answer.h"
#include "mgmt/json_text.h"
#include "mgmt/request_signature.h"
#include "mgmt/server_error.h"
#include "mgmt/transport.h"
#include "tests/mgmt/shared_keys.h"
#include "tests/support/test_env.h"

namespace tavrik::mgmt {
namespace {

using testing::decryptCbc;
constexpr const char* kKey1 = testing::kSharedKey1;
constexpr const char* kKey2 = testing::kSharedKey2;

// Computed independently (Python hashlib) for the body "{}".
const char kBodyDigest[] = "4cc874253de4a150296a0c36a54f315140dd37d657bc3a8b46326849da9e6a22";
const char kRequestDigest[] =
    "d06ccfbfd48d423204a3cd78ffabfd30d126859fe89080c2194d48026bae34c2"
    "19cee7edc856f2203a43729eb4c2d0e20d8d433796a864414cc8f9d419ba3c22";

class TextTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  RdLog log{&env};
};

// The string to sign is seven lines joined by "\n" with no trailing newline: method, body length
// (2 for "{}"), body digest, content type, timestamp, then "rdm/" followed by kKey2, the path and
// a trailing slash.
TEST_F(TextTest, StringToSignForEmptyObject) {
  std::string s = authStringToSign("/telemetry", "POST", "{}", kKey2, "2024-03-05T14:07:09");
  EXPECT_EQ(s, std::string("POST\n2\n") + kBodyDigest + "\napplication/json\n" +
                   "2024-03-05T14:07:09\nrdm/" + kKey2 + "/telemetry/");
  // 1024 rounds of iterated SHA-512 turn the string above into the hex text that the authorization
  // header carries.
  EXPECT_EQ(iteratedSha512Hex(s, 1024), kRequestDigest);
}

// The header value is "auth rdm:" plus kKey2 plus ":" plus base64 of IV and ciphertext. The
// 128-character hex digest is padded to 144 bytes, and the 16-byte IV in front makes 160 raw
// bytes. Those 160 bytes base64-encode to 216 characters.
TEST_F(TextTest, AuthorizationValueCarriesEncryptedRequestDigest) {
  std::string v = buildAuthorizationInformation("/telemetry", "POST", "{}", kKey1, kKey2,
                                                "2024-03-05T14:07:09", &log);
  std::string prefix = std::string("auth rdm:") + kKey2 + ":";
  ASSERT_EQ(v.compare(0, prefix.size(), prefix), 0) << v;
  std::string b64 = v.substr(prefix.size());
  EXPECT_EQ(b64.size(), 216u);
  std::string raw, key;
  ASSERT_EQ(base64Decode(b64, &raw), 0);
  // kKey1 is base64 text that decodes to the AES key, while kKey2 is used as is in the signed
  // string and in the header prefix.
  ASSERT_EQ(base64Decode(kKey1, &key), 0);
  ASSERT_EQ(raw.size(), 160u);
  // The first 16 raw bytes are the IV and the rest is CBC ciphertext, which must decrypt to
  // exactly the digest text with no padding left over.
  EXPECT_EQ(decryptCbc(key, raw.substr(0, 16), raw.substr(16)), kRequestDigest);
  // A fresh IV every time.
  EXPECT_NE(v, buildAuthorizationInformation("/telemetry", "POST", "{}", kKey1, kKey2,
                                             "2024-03-05T14:07:09", &log));
}

// A first key that fails base64 decoding gives an empty value rather than a partial header, and
// the failure is logged under the name build_auth_header.
TEST_F(TextTest, AuthorizationValueEmptyWhenKeyDoesNotDecode) {
  EXPECT_EQ(buildAuthorizationInformation("/x", "POST", "{}", "not base64!", kKey2, "d", &log), "");
  EXPECT_NE(env.readLog().find("build_auth_header"), std::string::npos);
  std::string key(32, 'k');
  // build_auth_header also gives an empty value when called with a 32-byte key and the 8-character
  // "short iv".
  EXPECT_EQ(build_auth_header(key, "short iv", "text", &log), "");
}

// requestPathOf keeps everything from the first slash after the host, including the port-free
// path, query text and later double slashes. A URL with no path gives an empty string.
TEST_F(TextTest, RequestPathOfUrl) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://mgmt.example:8443/rdm/telemetry", "/rdm/telemetry"},
      {"https://mgmt.example/keyrotation/TXN1", "/keyrotation/TXN1"},
      {"https://mgmt.example/a?b=c//d", "/a?b=c//d"},
      {"https://mgmt.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestPathOf(c.url), c.path) << c.url;
}

// The headers are compared byte for byte. Each header ends in CRLF, and Host carries the port even
// for 443. The authorization and date headers appear only when the fourth argument is nonzero;
// with 0 their two arguments are ignored.
TEST_F(TextTest, HeaderBlockByteForByte) {
  EXPECT_EQ(buildRequestHeaders("mgmt.example", 8443, 2, 0, "ignored", "ignored"),
            "Accept: application/json\r\nContent-Type: application/json\r\n"
            "User-Agent: Jakarta Commons-HttpClient/3.1\r\nHost: mgmt.example:8443\r\n"
            "Content-Length: 2\r\n");
  EXPECT_EQ(buildRequestHeaders("h", 443, 10, 1, "auth rdm:k:v", "2024-03-05T14:07:09"),
            "Accept: application/json\r\nContent-Type: application/json\r\n"
            "User-Agent: Jakarta Commons-HttpClient/3.1\r\nHost: h:443\r\n"
            "Content-Length: 10\r\nAuthorizationInformation: auth rdm:k:v\r\n"
            "Service-Date: 2024-03-05T14:07:09\r\n");
}

TEST_F(TextTest, RegistrationEnvelope) {
  // The timestamp goes in unquoted, as a JSON number, while the other three values are quoted.
  // keyGenType is fixed text, and the exact spacing after the colons is part of the expected
  // output.
  EXPECT_EQ(buildRegistrationEnvelope("ENC", "1709647629000", "KEY", "7"),
            "{\"registerDeviceData\": \"ENC\", \"timestamp\":1709647629000, \"encSessionKey\": "
            "\"KEY\", \"keyGenType\": \"clientSide\", \"tenantPublicKeyId\": \"7\"}");
}

// parseJSONResponse searches the text rather than parsing it. A key matches as the tail of any
// quoted name, so "Id" finds "txnId". A quoted value runs to the next quote, so escapes are not
// honoured. An unquoted value stops at the next quote or closing brace, which leaves just "[{" for
// an array.
TEST_F(TextTest, ParseJsonResponseTextSearch) {
  struct Case {
    const char* text;
    const char* key;
    int rc;
    const char* value;
  } cases[] = {
      {R"({"status":"success","txnId":"12"})", "status", 0, "success"},
      {R"({"status":"success","txnId":"12"})", "txnId", 0, "12"},
      {R"({"errorCode":1105,"errorMessage":"x"})", "errorCode", 0, "1105"},
      {R"({"deviceCommands":[{"command":"a"}]})", "deviceCommands", 0, "[{"},
      {R"({"status":"success","txnId":"12"})", "Id", 0, "12"},  // inside "txnId"
      {R"({"n":12})", "n", 0, "12"},
      {R"({"s": "x"})", "s", 0, " "},      // no blank is skipped after the colon
      {R"({"a":"x\"y"})", "a", 0, "x\\"},  // escaped quotes are not recognised
      {R"({"status":"success"})", "missing", -1, ""},
      {R"({"status")", "status", -1, ""},        // no colon
      {R"({"status":"succ)", "status", -1, ""},  // value never ends
  };
  for (const auto& c : cases) {
    // The output is seeded so that failing cases prove it is left as it was, not cleared.
    std::string value = "untouched";
    EXPECT_EQ(parseJSONResponse(c.text, c.key, &value), c.rc) << c.text << " / " << c.key;
    EXPECT_EQ(value, c.rc == 0 ? c.value : "untouched") << c.text << " / " << c.key;
  }
  // A NUL ends the text as it would in a C buffer.
  const char withNul[] = "{\"a\":\"x\0\"b\":\"y\"}";
  std::string value;
  // sizeof minus 1 drops only the array's own terminator and keeps the NUL inside the text.
  EXPECT_EQ(parseJSONResponse(std::string(withNul, sizeof withNul - 1), "b", &value), -1);
}

// Values are capped by the buffer size, one byte short for the terminator. By default 5000 'A's
// come back as 2999; with a cap of 512 they come back as 511.
TEST_F(TextTest, ParseJsonResponseBoundsTheValue) {
  std::string text = "{\"sig\":\"" + std::string(5000, 'A') + "\"}";
  std::string value;
  ASSERT_EQ(parseJSONResponse(text, "sig", &value), 0);
  EXPECT_EQ(value.size(), 2999u);  // a 3000-byte buffer with its terminator
  ASSERT_EQ(parseJSONResponse(text, "sig", &value, 512), 0);
  EXPECT_EQ(value.size(), 511u);
  // Only the first 50 characters of a key are searched.
  std::string longKey(60, 'k');
  std::string t2 = "{\"" + std::string(50, 'k') + "\":\"v\"}";
  ASSERT_EQ(parseJSONResponse(t2, longKey, &value), 0);
  EXPECT_EQ(value, "v");
}

// The numbers reach the log and the management server; the texts are what
// the exchanges log for a transport failure.
TEST_F(TextTest, TransportResultsKeepTheirNumbersAndTexts) {
  using R = TransportResult;
  // Each known result has its numeric code and either its own log text or null, where the answer's
  // message is logged instead.
  const struct {
    R result;
    int number;
    const char* text;  // null: no text of its own, the answer's message is logged
  } known[] = {
      {R::kOk, 0, nullptr},
      {R::kSocketInitError, -101, "Error in Socket Initialisation. Please Try Again"},
      {R::kServerAddressError, -102, "Error in getting Server Address. Please Try Again"},
      {R::kSocketCreateError, -103, "Error in Socket Creation. Please Try Again"},
      {R::kHandshakeFailure, -108, "SSL Handshake Failure. Please Try Again"},
      {R::kSendDataFailed, -109, "SSL Send Data failed. Please Try Again"},
      {R::kNoResponse, -110, "No response from Server. Please Try Again"},
      {R::kServerError500, -111, nullptr},
      {R::kServerConnectionError, -112, "Error in Server Connection. Please Try Again"},
      {R::kSslConnectError, -113, "SSL Connect Error. Please Try Again"},
      {R::kSslConnectionTimeout, -117, "SSL Connection Timeout. Please Try Again"},
      {R::kSslReadTimeout, -118, "SSL Read data Timeout. Please Try Again"},
      {R::kNonBlockingError, -119, "Error in ioctlsocket. Please Try Again"},
  };
  // isTransportError must be true exactly when a result has its own text. kOk and kServerError500
  // fall back to "Unknown Error".
  for (const auto& k : known) {
    EXPECT_EQ(resultNumber(k.result), k.number);
    EXPECT_EQ(isTransportError(k.result), k.text != nullptr) << k.number;
    EXPECT_STREQ(transportResultText(k.result), k.text != nullptr ? k.text : "Unknown Error")
        << k.number;
  }
  // A number no exchange produces (a peer's, say) has no text either.
  for (int other : {-1, -104, -120}) {
    EXPECT_FALSE(isTransportError(static_cast<R>(other))) << other;
    EXPECT_STREQ(transportResultText(static_cast<R>(other)), "Unknown Error") << other;
  }
}

}  // namespace
}  // namespace tavrik::mgmt
