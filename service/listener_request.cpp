#include "service/listener_request.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace tavrik {
namespace {

// The rest of the line that starts at `pos`, without its line end. A bare CR
// ends the line too: values are echoed into our answer's header lines, where
// a CR of the client's would start a line of its own.
std::string restOfLine(const std::string& text, size_t pos) {
  if (pos >= text.size()) return {};
  size_t end = text.find_first_of("\r\n", pos);
  return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of the first header line named `name` (without its colon). The name
// must start its line and match whole, in any case, so "X-Forwarded-Host:"
// never passes for "Host:"; spaces and tabs before the value are skipped.
// Lines are the ones after the request line, each ended by "\n".
bool headerValue(const std::string& headers, const std::string& name, std::string* value) {
  size_t lineStart = headers.find('\n');
  while (lineStart != std::string::npos) {
    ++lineStart;
    if (headers.size() - lineStart > name.size() && headers[lineStart + name.size()] == ':') {
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i)
        same = lowerAscii(headers[lineStart + i]) == lowerAscii(name[i]);
      if (same) {
        size_t pos = lineStart + name.size() + 1;
        while (pos < headers.size() && (headers[pos] == ' ' || headers[pos] == '\t')) ++pos;
        *value = restOfLine(headers, pos);
        return true;
      }
    }
    lineStart = headers.find('\n', lineStart);
  }
  return false;
}

// "Referer: http://host:port/page" gives "http://host:port": scheme through
// "://", host up to "/".
bool refererOrigin(const std::string& headers, std::string* origin) {
  std::string value;
  if (!headerValue(headers, "Referer", &value)) return false;
  size_t colon = value.find(':');
  if (colon == std::string::npos) {
    *origin = "null";
    return true;
  }
  std::string scheme = value.substr(0, std::min(colon + 3, value.size()));
  std::string rest = value.substr(scheme.size());
  *origin = scheme + rest.substr(0, rest.find('/'));
  return true;
}

bool originHeader(const std::string& headers, std::string* origin) {
  std::string value;
  if (!headerValue(headers, "Origin", &value)) return false;
  bool usable = !startsWith(value, "null") && value.find(':') != std::string::npos;
  *origin = usable ? value : "null";
  return true;
}

// The value of attribute `name` somewhere in a PidOptions text, for the
// request summary only: short plain values as they are, anything else "?",
// so no client text of any length or shape reaches a log line.
std::string summaryAttribute(const std::string& body, const std::string& name) {
  for (size_t pos = body.find(name); pos != std::string::npos; pos = body.find(name, pos + 1)) {
    if (pos == 0 || std::string(" \t\r\n").find(body[pos - 1]) == std::string::npos) continue;
    size_t q = pos + name.size();
    while (q < body.size() && (body[q] == ' ' || body[q] == '\t')) ++q;
    if (q >= body.size() || body[q] != '=') continue;
    ++q;
    while (q < body.size() && (body[q] == ' ' || body[q] == '\t')) ++q;
    if (q >= body.size() || (body[q] != '"' && body[q] != '\'')) continue;
    size_t close = body.find(body[q], q + 1);
    if (close == std::string::npos) return "?";
    std::string v = body.substr(q + 1, close - q - 1);
    if (v.size() > 12) return "?";
    for (char c : v)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return "?";
    return v;
  }
  return "-";
}

}  // namespace

size_t headerBlockEnd(const std::string& text) {
  size_t crlf = text.find("\r\n\r\n");
  size_t lf = text.find("\n\n");
  size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
  size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
  return std::min(a, b);
}

long long contentLength(const std::string& headerBlock) {
  static const std::string kName = "content-length:";
  size_t lineStart = 0;
  while (lineStart < headerBlock.size()) {
    std::string line = restOfLine(headerBlock, lineStart);
    std::string lower = line.substr(0, kName.size());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == kName) {
      std::string v = line.substr(kName.size());
      size_t b = v.find_first_not_of(" \t");
      size_t e = v.find_last_not_of(" \t");
      if (b == std::string::npos) return -1;
      v = v.substr(b, e - b + 1);
      if (v.size() > 18) return -1;  // also keeps the value far from overflow
      for (char c : v)
        if (c < '0' || c > '9') return -1;
      return std::stoll(v);
    }
    size_t nl = headerBlock.find('\n', lineStart);
    if (nl == std::string::npos) break;
    lineStart = nl + 1;
  }
  return -1;
}

std::string requestMethod(const std::string& text) {
  return text.substr(0, text.find(' '));
}

std::string requestOrigin(const std::string& headers) {
  std::string origin;
  if (refererOrigin(headers, &origin)) return origin;
  if (originHeader(headers, &origin)) return origin;
  return "null";
}

std::string requestPath(const std::string& method, const std::string& requestLine) {
  if (method == "RDSERVICE") return "/";
  size_t space = requestLine.find(' ');
  std::string path = space == std::string::npos ? std::string() : requestLine.substr(space + 1);
  size_t pos = path.find("/capture");
  if (pos != std::string::npos) path.erase(0, pos);
  pos = path.find("/getDeviceInfo");
  if (pos != std::string::npos) path.erase(0, pos);
  pos = path.find("HTTP/1.1");
  if (pos != std::string::npos) path.resize(pos + 8);
  if (path.size() >= 8 && path.compare(path.size() - 8, 7, "HTTP/1.") == 0)
    path.resize(path.size() - std::min<size_t>(9, path.size()));
  return path.substr(0, path.find('?'));
}

bool isRdMethod(const std::string& method) {
  return method == "RDSERVICE" || method == "CAPTURE" || method == "DEVICEINFO";
}

RdCall routeRdCall(const std::string& method, const std::string& path) {
  if (method == "RDSERVICE") return RdCall::kDiscovery;
  if (method == "DEVICEINFO") return RdCall::kDeviceInfo;
  if (method == "CAPTURE") return RdCall::kCapture;
  if (path == "/") return RdCall::kDiscovery;
  if (path == "/getDeviceInfo") return RdCall::kDeviceInfo;
  if (path == "/capture") return RdCall::kCapture;
  return RdCall::kInvalidUrl;
}

std::string allowedHeaders(const std::string& asked) {
  static const std::string kDefault = "content-type";
  if (asked.size() > kMaxAskedHeaders) return kDefault;
  // Token characters of HTTP field names; anything else (a quote, a colon, a
  // control or non-ASCII byte) makes the whole list suspect.
  auto isToken = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
  };
  std::string out;
  size_t pos = 0;
  while (pos <= asked.size()) {
    size_t comma = asked.find(',', pos);
    std::string item =
        asked.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
    for (char c : item)
      if (!isToken(c)) return kDefault;
    if (!item.empty()) out += (out.empty() ? "" : ", ") + item;  // empty items count for nothing
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out.empty() ? kDefault : out;
}

RdRequest parseRdRequest(const std::string& text) {
  RdRequest r;
  size_t end = headerBlockEnd(text);
  // Header rules look at the header block only, so a body can never supply an
  // origin or a method; the body is everything after the blank line.
  std::string headers = end == std::string::npos ? text : text.substr(0, end);
  r.body = end == std::string::npos ? std::string() : text.substr(end);
  r.method = requestMethod(text);
  r.origin = requestOrigin(headers);
  std::string asked;
  if (r.method == "OPTIONS" && headerValue(headers, "Access-Control-Request-Method", &asked)) {
    r.method = asked;
    r.preflight = isRdMethod(asked);
    std::string privateNetwork;
    r.privateNetwork =
        r.preflight &&
        headerValue(headers, "Access-Control-Request-Private-Network", &privateNetwork) &&
        privateNetwork == "true";
    std::string askedHeaders;
    if (r.preflight && headerValue(headers, "Access-Control-Request-Headers", &askedHeaders))
      r.allowHeaders = allowedHeaders(askedHeaders);
  }
  r.path = requestPath(r.method, restOfLine(text, 0));
  headerValue(headers, "Host", &r.host);
  return r;
}

RequestFrame frameRequest(const std::string& text, size_t limit) {
  RequestFrame f;
  if (text.size() > limit) {
    f.state = RequestFrame::kTooLarge;
    return f;
  }
  size_t end = headerBlockEnd(text);
  if (end == std::string::npos) return f;
  long long length = contentLength(text.substr(0, end));
  if (length < 0) {
    // No length: the body is what came with the headers.
    f.state = RequestFrame::kWhole;
    f.length = text.size();
  } else if (static_cast<unsigned long long>(length) > limit - std::min(end, limit)) {
    f.state = RequestFrame::kTooLarge;
  } else if (text.size() >= end + static_cast<size_t>(length)) {
    f.state = RequestFrame::kWhole;
    f.length = end + static_cast<size_t>(length);
  }
  return f;
}

std::string requestSummary(const RdRequest& r) {
  std::string method = r.method.size() <= 16 ? r.method : r.method.substr(0, 16);
  std::string path = r.path.size() <= 32 ? r.path : r.path.substr(0, 32);
  // Method and path come from the client too: printable ASCII only.
  for (std::string* s : {&method, &path})
    for (char& c : *s)
      if (c < 0x21 || c > 0x7e) c = '?';
  if (r.preflight) method = "OPTIONS preflight " + method;
  std::string s = method + " " + path + ", body " + std::to_string(r.body.size()) + " bytes";
  if (r.body.empty()) return s;
  s += ", fCount=" + summaryAttribute(r.body, "fCount") +
       " fType=" + summaryAttribute(r.body, "fType") +
       " format=" + summaryAttribute(r.body, "format") + " env=" + summaryAttribute(r.body, "env") +
       " timeout=" + summaryAttribute(r.body, "timeout");
  std::string otp = summaryAttribute(r.body, "otp");
  s += std::string(", otp ") + (otp != "-" && !otp.empty() ? "present" : "absent");
  size_t demo = r.body.find("<Demo");
  bool hasDemo = demo != std::string::npos && demo + 5 < r.body.size() &&
                 std::string(" \t\r\n/>").find(r.body[demo + 5]) != std::string::npos;
  s += std::string(", demo ") + (hasDemo ? "present" : "absent");
  return s;
}

std::string preflightAnswer(const std::string& allowHeaders, bool allowPrivateNetwork,
                            const std::string& origin) {
  return "HTTP/1.1 200 OK\n"
         "CACHE-CONTROL: no-cache\n"
         "Access-Control-Allow-Methods: RDSERVICE, CAPTURE, DEVICEINFO\n"
         "Access-Control-Allow-Headers: " +
         allowHeaders + "\n" +
         (allowPrivateNetwork ? "Access-Control-Allow-Private-Network: true\n" : "") +
         "Content-Type: text/xml\n"
         "Content-Length: 0\n"
         "Connection: Close\n"
         "Access-Control-Allow-Origin: " +
         origin + "\n\n";
}

std::string answerBlock(const std::string& answer, const std::string& rdHost,
                        const std::string& origin) {
  return "HTTP/1.1 200 OK\n"
         "CACHE-CONTROL: no-cache\n"
         "Content-Length: " +
         std::to_string(answer.size()) +
         "\n"
         "LOCATION: http://" +
         rdHost +
         "/\n"
         "Content-Type: text/xml\n"
         "Connection: Close\n"
         "Access-Control-Allow-Origin: " +
         origin + "\n\n" + answer;
}

std::string methodNotAllowed(ListenerMode mode) {
  return mode == ListenerMode::kPlain ? "HTTP/1.1 405 Method Not Allowed"
                                      : "405 Method Not Allowed\nContent-Type: text/xml";
}

}  // namespace tavrik
