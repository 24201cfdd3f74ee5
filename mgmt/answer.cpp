#include "mgmt/answer.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "mgmt/raw_https.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

namespace {

constexpr const char* kOk = "HTTP/1.1 200 OK";
constexpr const char* k500 = "HTTP/1.1 500";

bool contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// A chunk-size line: hexadecimal digits; a chunk extension (";...") ends the
// number. Any other character adds nothing but still takes its place.
size_t chunkSize(const std::string& line) {
  size_t value = 0;
  const size_t cap = std::numeric_limits<size_t>::max() / 16;
  for (char c : line) {
    if (c == ';') break;
    size_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<size_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<size_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<size_t>(c - 'A' + 10);
    } else {
      std::fputs(" Invalid Hexadecimal Number \n", stdout);
    }
    value = value > cap ? std::numeric_limits<size_t>::max() : value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string decodeChunked(const std::string& body) {
  std::string decoded;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = chunkSize(body.substr(pos, eol - pos));
    if (size == 0) break;
    size_t start = eol + 2;
    size_t available = body.size() - start;
    if (size > available) {
      decoded.append(body, start, available);
      break;
    }
    decoded.append(body, start, size);
    pos = start + size + 2;
  }
  return decoded;
}

std::string narrowLowByte(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : text) out.push_back(static_cast<char>(u & 0xFF));
  return out;
}

int classifyRawAnswer(const std::string& received, AnswerKind kind, RdLog* log, std::string* out) {
  if (contains(received, k500)) {
    log->writeLog(k500);
    *out = received;
    return kServerError500;
  }
  if (!contains(received, kOk)) {
    log->writeLog("SSL_RECEIVE_ERROR");
    return kNoResponse;
  }
  log->writeLog(kOk);
  size_t blank = received.find("\r\n\r\n");
  size_t headEnd = blank == std::string::npos ? received.size() : blank + 4;
  std::string head = received.substr(0, headEnd);
  std::string body = received.substr(headEnd);
  // Only the head can announce the transfer coding; a body that mentions it
  // must not be taken apart as chunks.
  if (contains(head, "Transfer-Encoding")) body = decodeChunked(body);
  // A download is written to disk as it is, so it gets the body alone.
  if (kind == AnswerKind::kDownload) {
    // ...and only whole: a program cut at the receive buffer or short of
    // its announced length must never be started.
    std::string length = headContentLength(head);
    if (received.size() >= kRawReceiveCapacity - 1 ||
        (!length.empty() && (length.size() > 18 || body.size() < std::stoull(length)))) {
      log->writeLog("SSL_RECEIVE_ERROR");
      return kNoResponse;
    }
    *out = body;
    return 0;
  }
  *out = head + body;
  return 0;
}

int classifyClientAnswer(const HttpClient& client, AnswerKind kind, RdLog* log, std::string* out) {
  std::string head = client.responseHeader();
  auto body = [&] {
    return kind == AnswerKind::kDownload ? client.responseBytes()
                                         : narrowLowByte(client.responseBody());
  };
  if (contains(head, k500)) {
    log->writeLog(k500);
    *out = body();
    return kServerError500;
  }
  if (!contains(head, kOk)) {
    log->writeLog("SSL_RECEIVE_ERROR");
    return kNoResponse;
  }
  if (kind == AnswerKind::kDownload && !client.responseComplete()) {
    // A program that broke off in transit must never be started.
    log->writeLog("SSL_RECEIVE_ERROR");
    return kNoResponse;
  }
  log->writeLog(kOk);
  *out = body();
  return 0;
}

}  // namespace tavrik::mgmt
