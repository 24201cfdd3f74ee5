// What a connection thread works out from one request, and the exact bytes it
// writes back. Pure text functions, so every rule can be tested without sockets.
#pragma once

#include <cstddef>
#include <string>

namespace tavrik {

enum class ListenerMode { kHttps, kPlain };

struct RdRequest {
  std::string method;      // after a preflight has replaced it
  bool preflight = false;  // the preflight block goes out before the answer
  // The preflight asked "Access-Control-Request-Private-Network: true": a page
  // of a public site reaching this loopback service must be allowed in so.
  bool privateNetwork = false;
  // What the preflight's Access-Control-Allow-Headers line grants: the
  // headers it asked for, when they are a plain list (allowedHeaders).
  std::string allowHeaders = "content-type";
  std::string path;
  std::string body;
  std::string origin;  // for the Access-Control-Allow-Origin line
  std::string host;    // "Host: " value, "" when the request has none
};

// Offset just past the blank line that ends the header block ("\r\n\r\n", or
// "\n\n" from clients that send bare line feeds); npos while it is incomplete.
size_t headerBlockEnd(const std::string& text);

// How far a request text has come: still arriving, whole (its first `length`
// bytes are the request; with no Content-Length, everything so far), or
// longer than `limit` allows.
struct RequestFrame {
  enum State { kPartial, kWhole, kTooLarge } state = kPartial;
  size_t length = 0;
};
RequestFrame frameRequest(const std::string& text, size_t limit);

// The "Content-Length" value of a header block (name matched in any case);
// -1 when absent or not a plain decimal number.
long long contentLength(const std::string& headerBlock);

// The text before the first space.
std::string requestMethod(const std::string& text);
// Header names match whole, in any case, at the start of a line.
// Scheme and host of "Referer:", else the "Origin:" value, else "null".
std::string requestOrigin(const std::string& headers);
// The path that routes the request, from its first line.
std::string requestPath(const std::string& method, const std::string& requestLine);

bool isRdMethod(const std::string& method);

// What a request asks the RD API for. The three RD methods decide by
// themselves, whatever the path (clients hard-code all sorts of paths, and a
// device query must never turn into a capture or a discovery); a call
// without one of them routes by path: "/", "/getDeviceInfo", "/capture",
// anything else an invalid URL.
enum class RdCall { kDiscovery, kDeviceInfo, kCapture, kInvalidUrl };
RdCall routeRdCall(const std::string& method, const std::string& path);

// The value of an Access-Control-Allow-Headers line for a preflight that
// asked for `asked` (its Access-Control-Request-Headers value): the asked
// names, comma-separated, when every one is an HTTP token and the value is at
// most kMaxAskedHeaders bytes; otherwise only "content-type", the one header
// our own answers need.
constexpr size_t kMaxAskedHeaders = 512;
std::string allowedHeaders(const std::string& asked);

// Everything the connection thread needs from a request text.
RdRequest parseRdRequest(const std::string& text);

// One log line about a request: method, path, body length and, for a body,
// the capture options that shape the work (fCount, fType, format, env,
// timeout) and whether an OTP or Demo was sent, never their values.
std::string requestSummary(const RdRequest& request);

// Byte layouts; every line ends in a single "\n".
// The whole answer to a preflight: what the page may send, from the
// preflight's own headers, and an empty body. With allowPrivateNetwork it
// also grants the private-network request.
std::string preflightAnswer(const std::string& allowHeaders, bool allowPrivateNetwork,
                            const std::string& origin);
std::string answerBlock(const std::string& answer, const std::string& rdHost,
                        const std::string& origin);
std::string methodNotAllowed(ListenerMode mode);

}  // namespace tavrik
