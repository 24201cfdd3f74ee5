/*
 * Checks the request-text functions the listener relies on, each fed whole request strings and
 * compared with exact results. frameRequest decides whether raw bytes are partial, whole or over
 * the limit, and how long the request is. parseRdRequest then splits the text into method, path,
 * body, host, origin and the preflight fields; it reads headers only from the header block and
 * matches a name only whole at a line start. routeRdCall picks the call from method and path,
 * requestSummary builds the log line, and answerBlock, preflightAnswer and methodNotAllowed build
 * the reply bytes.
 */
#include "service/listener_request.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

// Each case shows where the path comes from. CAPTURE keeps "/capture" cut from the end of the
// target, with the query dropped. DEVICEINFO keeps a trailing "/getDeviceInfo" or "/capture", and
// otherwise the target up to "?". RDSERVICE is always "/", and a CAPTURE line with no target gives
// an empty path.
TEST(ListenerRequest, PathFromTarget) {
  struct Case {
    const char* method;
    const char* line;
    const char* path;
  } cases[] = {
      {"CAPTURE", "CAPTURE /rd/127.0.0.1:11100/capture?x=1&y=2 HTTP/1.1", "/capture"},
      {"CAPTURE", "CAPTURE /capture HTTP/1.0", "/capture"},
      {"DEVICEINFO", "DEVICEINFO /getDeviceInfo HTTP/1.1", "/getDeviceInfo"},
      {"DEVICEINFO", "DEVICEINFO /x/capture/getDeviceInfo HTTP/1.1", "/getDeviceInfo"},
      // The path as the path rules cut it; what runs is the method's call.
      {"DEVICEINFO", "DEVICEINFO /foo/capture HTTP/1.1", "/capture"},
      {"DEVICEINFO", "DEVICEINFO /other/path?q HTTP/1.1", "/other/path"},
      {"RDSERVICE", "RDSERVICE /anything/capture?z HTTP/1.1", "/"},
      {"RDSERVICE", "RDSERVICE", "/"},
      {"CAPTURE", "CAPTURE", ""},
  };
  // The streamed line names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(requestPath(c.method, c.line), c.path) << c.line;
}

// The Referer is cut to scheme, host and port, and where both headers appear, the Referer's value
// is the one taken. A bare LF ends a line as CRLF does. A value that is not a URL, such as "file"
// or "nonsense", or no header at all, gives "null".
TEST(ListenerRequest, OriginFromRefererOrOrigin) {
  struct Case {
    const char* headers;
    const char* origin;
  } cases[] = {
      {"X / HTTP/1.1\r\nReferer: http://localhost:8080/app/page.html?a=1\r\n\r\n",
       "http://localhost:8080"},
      {"X / HTTP/1.1\r\nreferer: https://host.example/\r\nOrigin: http://other\r\n\r\n",
       "https://host.example"},
      {"X / HTTP/1.1\r\nOrigin: https://app.example:8443\r\n\r\n", "https://app.example:8443"},
      {"X / HTTP/1.1\r\norigin: http://a:1\nHost: h\n\n", "http://a:1"},
      {"X / HTTP/1.1\r\nOrigin: null\r\n\r\n", "null"},
      {"X / HTTP/1.1\r\nOrigin: file\r\n\r\n", "null"},
      {"X / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "null"},
      {"X / HTTP/1.1\r\nReferer: nonsense\r\n\r\n", "null"},
      // A bare CR ends the value: it must not split the answer's header.
      {"X / HTTP/1.1\r\nOrigin: http://a:1\rSet-Cookie: x=1\r\n\r\n", "http://a:1"},
      {"X / HTTP/1.1\r\nReferer: http://a:1\rX: y\r\n\r\n", "http://a:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestOrigin(c.headers), c.origin) << c.headers;
}

// headerBlockEnd returns the index just past the blank line. "A\r\nB: c\r\n\r\n" is 1 + 2 + 4 + 2
// + 2 = 11 bytes, and the LF-only form is 1 + 1 + 4 + 1 + 1 = 8. Without a blank line the result
// is npos.
TEST(ListenerRequest, HeaderBlockAndContentLength) {
  EXPECT_EQ(headerBlockEnd("A\r\nB: c\r\n\r\nbody"), 11u);
  EXPECT_EQ(headerBlockEnd("A\nB: c\n\nbody"), 8u);
  EXPECT_EQ(headerBlockEnd("A\r\nB: c\r\n"), std::string::npos);
  // contentLength accepts spaces around the digits and any case in the name. It gives -1 for stray
  // characters, a sign, a value too large to hold, or a header whose name only ends in
  // Content-Length.
  EXPECT_EQ(contentLength("A\r\nContent-Length: 42\r\n\r\n"), 42);
  EXPECT_EQ(contentLength("A\r\ncontent-length:7 \r\n\r\n"), 7);
  EXPECT_EQ(contentLength("A\r\nContent-Length: 4x\r\n\r\n"), -1);
  EXPECT_EQ(contentLength("A\r\nContent-Length: -4\r\n\r\n"), -1);
  EXPECT_EQ(contentLength("A\r\nContent-Length: 99999999999999999999999\r\n\r\n"), -1);
  EXPECT_EQ(contentLength("A\r\nX-Content-Length: 4\r\n\r\n"), -1);
}

// Content-Length 60 is the body's size: 21 + 2 for the declaration line, 22 + 2 for the opening
// tag line, and 13 for the closing tag.
TEST(ListenerRequest, ParseWholeRequest) {
  std::string body = "<?xml version=\"1.0\"?>\r\n<PidOptions ver=\"1.0\">\r\n</PidOptions>";
  RdRequest r = parseRdRequest(
      "CAPTURE /capture HTTP/1.1\r\nHost: localhost:11101\r\nContent-Length: 60\r\n\r\n" + body);
  EXPECT_EQ(r.method, "CAPTURE");
  EXPECT_FALSE(r.preflight);
  EXPECT_EQ(r.path, "/capture");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.host, "localhost:11101");
  // There is no Origin or Referer, so the origin falls back to "null".
  EXPECT_EQ(r.origin, "null");

  // The bare CR ends the Host value, so the text after it is not part of it.
  r = parseRdRequest("RDSERVICE / HTTP/1.1\r\nHost: h:1\rX-Injected: 1\r\n\r\n");
  EXPECT_EQ(r.host, "h:1");

  // A body cannot pose as a header.
  r = parseRdRequest("DEVICEINFO /getDeviceInfo HTTP/1.1\r\n\r\nOrigin: http://evil\r\n");
  EXPECT_EQ(r.origin, "null");
  EXPECT_EQ(r.body, "Origin: http://evil\r\n");

  // An OPTIONS asking for an RD method is a preflight. Its method becomes the asked one, and it
  // keeps the target's path.
  r = parseRdRequest("OPTIONS /capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n");
  EXPECT_TRUE(r.preflight);
  EXPECT_EQ(r.method, "CAPTURE");
  EXPECT_EQ(r.path, "/capture");

  // Asking for a non-RD method makes no preflight, yet the method still takes the asked value.
  // isRdMethod then rejects it, as it rejects an empty method and lower case.
  r = parseRdRequest("OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_FALSE(r.preflight);
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(isRdMethod(r.method));
  EXPECT_FALSE(isRdMethod(parseRdRequest("OPTIONS / HTTP/1.1\r\n\r\n").method));
  EXPECT_FALSE(isRdMethod("rdservice"));
}

// A header counts only when its whole name starts a line, in any case.
TEST(ListenerRequest, HeaderNamesMatchWholeAtLineStart) {
  // A longer name that only shares a suffix (X-Forwarded-Host, X-Origin, X-Referer) or a prefix
  // (Hostile) never counts, nor does a name with a space before the colon. Case does not matter,
  // and the space after the colon may be missing or be a tab.
  struct Case {
    const char* request;
    const char* host;
    const char* origin;
  } cases[] = {
      {"X / HTTP/1.1\r\nX-Forwarded-Host: evil\r\nHost: good:1\r\n\r\n", "good:1", "null"},
      {"X / HTTP/1.1\r\nX-Forwarded-Host: evil\r\n\r\n", "", "null"},
      {"X / HTTP/1.1\r\nX-Origin: http://evil:1\r\n\r\n", "", "null"},
      {"X / HTTP/1.1\r\nX-Origin: http://evil:1\r\nOrigin: http://good:2\r\n\r\n", "",
       "http://good:2"},
      {"X / HTTP/1.1\r\nX-Referer: http://evil:1/\r\n\r\n", "", "null"},
      {"X / HTTP/1.1\r\nHOST: Up:1\r\nORIGIN: http://up:3\r\n\r\n", "Up:1", "http://up:3"},
      {"X / HTTP/1.1\r\nhost:tight:1\r\norigin:\thttp://tab:4\r\n\r\n", "tight:1", "http://tab:4"},
      {"X / HTTP/1.1\r\nHostile: x\r\nHost : spaced\r\n\r\n", "", "null"},
      // Inside a value, or as the request target, a name is not a header.
      {"X /Host: target HTTP/1.1\r\nY: Host: inner\r\n\r\n", "", "null"},
  };
  for (const Case& c : cases) {
    RdRequest r = parseRdRequest(c.request);
    EXPECT_EQ(r.host, c.host) << c.request;
    EXPECT_EQ(r.origin, c.origin) << c.request;
  }
  // The preflight header follows the same rule: lower case counts, and an X- prefix does not.
  EXPECT_TRUE(parseRdRequest("OPTIONS / HTTP/1.1\r\naccess-control-request-method: CAPTURE\r\n\r\n")
                  .preflight);
  EXPECT_FALSE(
      parseRdRequest("OPTIONS / HTTP/1.1\r\nX-Access-Control-Request-Method: CAPTURE\r\n\r\n")
          .preflight);
}

// With a 64-byte limit, text with no blank line yet is partial. With no Content-Length, the whole
// text is the request: 24 bytes, or 29 with "extra". With Content-Length 5, the 28-byte header
// block plus 5 gives 33, cutting "fg" off, and fewer body bytes stay partial.
TEST(ListenerRequest, FramingAgainstTheLimit) {
  struct Case {
    std::string text;
    RequestFrame::State state;
    size_t length;
  } cases[] = {
      {"RDSERVICE / HTTP/1.1\r\nHost: h", RequestFrame::kPartial, 0},
      {"RDSERVICE / HTTP/1.1\r\n\r\n", RequestFrame::kWhole, 24},
      {"RDSERVICE / HTTP/1.1\r\n\r\nextra", RequestFrame::kWhole, 29},  // no length: all of it
      {"C / H\r\nContent-Length: 5\r\n\r\nabc", RequestFrame::kPartial, 0},
      {"C / H\r\nContent-Length: 5\r\n\r\nabcdefg", RequestFrame::kWhole, 33},
      {"C / H\r\nContent-Length: 70\r\n\r\n", RequestFrame::kTooLarge, 0},
      {"C / H\r\nContent-Length: 70\r\n", RequestFrame::kPartial, 0},
      {std::string(65, 'x'), RequestFrame::kTooLarge, 0},
      {"C / H\r\nContent-Length: 35\r\n\r\n", RequestFrame::kPartial, 0},  // exactly the limit
  };
  for (const Case& c : cases) {
    // Content-Length 70 on a 29-byte header block needs 99 bytes, over 64, so it is refused as
    // soon as the block ends; without its blank line it is still partial. 65 bytes with no header
    // end are refused. Content-Length 35 gives 29 + 35 = 64, exactly the limit, which is allowed
    // and waits for the body.
    RequestFrame f = frameRequest(c.text, 64);
    EXPECT_EQ(f.state, c.state) << c.text;
    EXPECT_EQ(f.length, c.length) << c.text;
  }
}

// The log line of a request carries its shape, never what the client typed.
TEST(ListenerRequest, SummaryNamesShapeNotValues) {
  // The body holds option values, an OTP, a wadh value and a Demo block with personal details. The
  // summary may show only the short option values and whether an OTP and a Demo block are present.
  const std::string body =
      "<PidOptions ver=\"1.0\"><Opts fCount=\"2\" fType='0' format = \"1\" env=\"P\" "
      "timeout=\"10000\" otp=\"482913\" wadh=\"c2VjcmV0IHdhZGg=\"/>"
      "<Demo lang=\"06\"><Pi name=\"Asha Verma\" dob=\"1990-01-02\" phone=\"9876543210\"/>"
      "</Demo></PidOptions>";
  // Content-Length is the body's exact size, so the whole body is parsed and the byte count
  // matches.
  std::string s = requestSummary(parseRdRequest("CAPTURE /capture HTTP/1.1\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(s, "CAPTURE /capture, body " + std::to_string(body.size()) +
                   " bytes, fCount=2 fType=0 format=1 env=P timeout=10000, otp present, demo "
                   "present");
  // None of the OTP, the Demo values or the wadh text may appear anywhere in the line.
  for (const char* secret : {"482913", "Asha", "1990", "9876543210", "c2VjcmV0"})
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;

  // In the summary, "-" marks an absent option and "?" one whose value is too long or not plain.
  // An empty otp counts as absent, and only an element named exactly Demo counts as demo.
  struct Case {
    std::string request, summary;
  } cases[] = {
      {"RDSERVICE / HTTP/1.1\r\n\r\n", "RDSERVICE /, body 0 bytes"},
      {"OPTIONS /capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n",
       "OPTIONS preflight CAPTURE /capture, body 0 bytes"},
      // Values that are long or not plain, an empty OTP, a Demo-like name:
      // nothing of them is copied.
      {"CAPTURE /capture HTTP/1.1\r\n\r\n<Opts fCount=\"1\nInjected: x\" env=\"" +
           std::string(40, 'P') + "\" timeout=\"5\" otp=\"\"/><Demographics/>",
       "CAPTURE /capture, body 111 bytes, fCount=? fType=- format=- env=? timeout=5, otp absent, "
       "demo absent"},
      {"CAPTURE /cap\r\x01ture HTTP/1.1\r\n\r\n<a xfCount=\"9\"/>",
       "CAPTURE /cap, body 16 bytes, fCount=- fType=- format=- env=- timeout=-, otp absent, demo "
       "absent"},
      {"GET\x7f\x01 /x HTTP/1.1\r\n\r\n", "GET?? /x, body 0 bytes"},
  };
  // Control and DEL bytes in the method show as "?", the path ends at the CR, and an attribute
  // whose name only ends in fCount is not read.
  for (const Case& c : cases) EXPECT_EQ(requestSummary(parseRdRequest(c.request)), c.summary);
}

// The private-network grant goes into the preflight block only when a
// preflight for one of our methods asks for it with "true".
TEST(ListenerRequest, PrivateNetworkPreflight) {
  // privateNetwork is set only on a preflight for an RD method, only for the exact value "true",
  // and only when the header is inside the header block.
  const std::string pna = "Access-Control-Request-Private-Network: true\r\n";
  struct Case {
    std::string request;
    bool preflight;
    bool privateNetwork;
  } cases[] = {
      {"OPTIONS /capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n" + pna +
           "Origin: https://bank.example\r\n\r\n",
       true, true},
      {"OPTIONS / HTTP/1.1\r\n" + pna + "Access-Control-Request-Method: RDSERVICE\r\n\r\n", true,
       true},
      {"OPTIONS /capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n", true, false},
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: DEVICEINFO\r\n"
       "Access-Control-Request-Private-Network: false\r\n\r\n",
       true, false},
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: DEVICEINFO\r\n"
       "Access-Control-Request-Private-Network: true-ish\r\n\r\n",
       true, false},
      // Not a preflight for our methods, or not a preflight at all.
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n" + pna + "\r\n", false, false},
      {"OPTIONS / HTTP/1.1\r\n" + pna + "\r\n", false, false},
      {"RDSERVICE / HTTP/1.1\r\n" + pna + "\r\n", false, false},
      // Only the header block counts.
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n" + pna, true, false},
  };
  for (const Case& c : cases) {
    RdRequest r = parseRdRequest(c.request);
    EXPECT_EQ(r.preflight, c.preflight) << c.request;
    EXPECT_EQ(r.privateNetwork, c.privateNetwork) << c.request;
  }
  // The grant is one more line; the rest of the answer stays as it is.
  EXPECT_EQ(preflightAnswer("content-type", true, "https://bank.example"),
            "HTTP/1.1 200 OK\nCACHE-CONTROL: no-cache\n"
            "Access-Control-Allow-Methods: RDSERVICE, CAPTURE, DEVICEINFO\n"
            "Access-Control-Allow-Headers: content-type\n"
            "Access-Control-Allow-Private-Network: true\nContent-Type: text/xml\n"
            "Content-Length: 0\nConnection: Close\n"
            "Access-Control-Allow-Origin: https://bank.example\n\n");
}

// The method decides what a request gets, whatever its path; without one of
// the three RD methods the path does.
TEST(ListenerRequest, MethodDecidesTheCall) {
  // The method decides when it is DEVICEINFO, CAPTURE or RDSERVICE, whatever the path. For any
  // other method the parsed path decides: "/" is discovery, a trailing getDeviceInfo or capture
  // picks that call, and anything else is kInvalidUrl.
  struct Case {
    const char* request;
    RdCall call;
  } cases[] = {
      {"DEVICEINFO / HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /rd/info HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /rd/info?a=1&b=/capture HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /getDeviceInfo HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /127.0.0.1:11100/getDeviceInfo HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /127.0.0.1:11100/capture HTTP/1.1", RdCall::kDeviceInfo},
      {"DEVICEINFO /capture HTTP/1.1", RdCall::kDeviceInfo},
      {"CAPTURE / HTTP/1.1", RdCall::kCapture},
      {"CAPTURE /rd/capture HTTP/1.1", RdCall::kCapture},
      {"CAPTURE /rd/info HTTP/1.1", RdCall::kCapture},
      {"CAPTURE /getDeviceInfo?x HTTP/1.1", RdCall::kCapture},
      {"CAPTURE /127.0.0.1:11100/capture?ts=1 HTTP/1.1", RdCall::kCapture},
      {"RDSERVICE /capture HTTP/1.1", RdCall::kDiscovery},
      {"RDSERVICE /getDeviceInfo HTTP/1.1", RdCall::kDiscovery},
      {"RDSERVICE /rd/info HTTP/1.1", RdCall::kDiscovery},
      // Methods are case-sensitive: anything else keeps the path rules.
      {"deviceinfo / HTTP/1.1", RdCall::kDiscovery},
      {"GET /getDeviceInfo HTTP/1.1", RdCall::kDeviceInfo},
      {"POST /x/capture?y HTTP/1.1", RdCall::kCapture},
      {"GET /rd/info HTTP/1.1", RdCall::kInvalidUrl},
      {"GET HTTP/1.1", RdCall::kInvalidUrl},
  };
  for (const Case& c : cases) {
    // The blank line is added so each request has a whole header block.
    RdRequest r = parseRdRequest(std::string(c.request) + "\r\n\r\n");
    EXPECT_EQ(routeRdCall(r.method, r.path), c.call) << c.request;
  }
  // A preflight routes as the method it asks about.
  RdRequest r = parseRdRequest(
      "OPTIONS /capture HTTP/1.1\r\nAccess-Control-Request-Method: DEVICEINFO\r\n\r\n");
  // The preflight's method is DEVICEINFO, so the /capture path does not decide.
  EXPECT_EQ(routeRdCall(r.method, r.path), RdCall::kDeviceInfo);
}

// The preflight grants the headers it was asked for when they are a plain
// list of header names; anything odd gets only "content-type", and nothing of
// it reaches the answer's header lines.
TEST(ListenerRequest, AllowedHeadersFromThePreflight) {
  // Accepted names use only the token characters of the fifth case. Spaces around names are
  // trimmed, empty entries dropped, and the rest joined with ", ". An empty list, an inner space,
  // a parameter, a quote or colon, parentheses, a control, DEL or non-ASCII byte, a slash, or more
  // than kMaxAskedHeaders characters all give "content-type".
  struct Case {
    std::string asked, allowed;
  } cases[] = {
      {"content-type", "content-type"},
      {"cache-control,content-type,x-requested-with",
       "cache-control, content-type, x-requested-with"},
      {" Content-Type ,\tX-Requested-With", "Content-Type, X-Requested-With"},
      {"x-a,,x-b,", "x-a, x-b"},
      {"!#$%&'*+-.^_`|~09azAZ", "!#$%&'*+-.^_`|~09azAZ"},
      {"", "content-type"},
      {" , ", "content-type"},
      {"x-a, x b", "content-type"},
      {"x-a;q=1", "content-type"},
      {"x-a:\"v\"", "content-type"},
      {"x-(a)", "content-type"},
      {"x-a\x01", "content-type"},
      {"x-\xc3\xa9", "content-type"},
      {"x-a\x7f", "content-type"},
      {"x-a/b", "content-type"},
      {std::string(kMaxAskedHeaders, 'a'), std::string(kMaxAskedHeaders, 'a')},
      {std::string(kMaxAskedHeaders + 1, 'a'), "content-type"},
  };
  for (const Case& c : cases) EXPECT_EQ(allowedHeaders(c.asked), c.allowed) << c.asked;

  // Read from the header block of a preflight only, and cut at a bare CR, so
  // a client's line break never becomes a line of our answer.
  struct Request {
    std::string text, allowed;
  } requests[] = {
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n"
       "access-control-request-headers: x-requested-with, cache-control\r\n\r\n",
       "x-requested-with, cache-control"},
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n"
       "Access-Control-Request-Headers: x-a\rSet-Cookie: y\r\n\r\n",
       "x-a"},
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n"
       "Access-Control-Request-Headers: x-body\r\n",
       "content-type"},
      {"OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n"
       "X-Access-Control-Request-Headers: x-other\r\n\r\n",
       "content-type"},
  };
  for (const Request& r : requests) {
    RdRequest parsed = parseRdRequest(r.text);
    // Each request asks for an RD method, so all are preflights. A header in the body or under an
    // X- prefixed name is ignored, and the default applies.
    EXPECT_TRUE(parsed.preflight);
    EXPECT_EQ(parsed.allowHeaders, r.allowed) << r.text;
  }
}

// Lines end in a bare LF, and the body follows the blank line. Content-Length 4 is the size of
// "<x/>", and LOCATION is built from the host argument.
TEST(ListenerRequest, ByteLayouts) {
  EXPECT_EQ(answerBlock("<x/>", "127.0.0.1:11100", "http://h:1"),
            "HTTP/1.1 200 OK\nCACHE-CONTROL: no-cache\nContent-Length: 4\n"
            "LOCATION: http://127.0.0.1:11100/\nContent-Type: text/xml\nConnection: Close\n"
            "Access-Control-Allow-Origin: http://h:1\n\n<x/>");
  EXPECT_EQ(preflightAnswer("content-type, x-requested-with", false, "null"),
            "HTTP/1.1 200 OK\nCACHE-CONTROL: no-cache\n"
            "Access-Control-Allow-Methods: RDSERVICE, CAPTURE, DEVICEINFO\n"
            "Access-Control-Allow-Headers: content-type, x-requested-with\n"
            "Content-Type: text/xml\nContent-Length: 0\nConnection: Close\n"
            "Access-Control-Allow-Origin: null\n\n");
  // The plain form is the bare status line. The HTTPS form has no protocol prefix and adds a
  // Content-Type line.
  EXPECT_EQ(methodNotAllowed(ListenerMode::kPlain), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(methodNotAllowed(ListenerMode::kHttps),
            "405 Method Not Allowed\nContent-Type: text/xml");
}

}  // namespace
}  // namespace tavrik
