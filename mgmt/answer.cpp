#include "mgmt/answer.h"

#include "core/text_util.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

namespace {

constexpr const char* kOk = "HTTP/1.1 200 OK";
constexpr const char* k500 = "HTTP/1.1 500";

}  // namespace

TransportResult classifyClientAnswer(const HttpClient& client, AnswerKind, RdLog* log,
                                     std::string* out) {
  const std::string head = client.responseHeader();
  if (contains(head, k500)) {
    log->writeLog(k500);
    *out = client.responseBytes();
    return TransportResult::kServerError500;
  }
  if (!contains(head, kOk)) {
    log->writeLog("SSL_RECEIVE_ERROR");
    return TransportResult::kNoResponse;
  }
  if (!client.responseComplete()) {
    // An answer cut off (by the server, the size cap or the deadline) is
    // never handed on, least of all a package.
    log->writeLog("SSL_RECEIVE_ERROR");
    return TransportResult::kNoResponse;
  }
  log->writeLog(kOk);
  *out = client.responseBytes();
  return TransportResult::kOk;
}

}  // namespace tavrik::mgmt
