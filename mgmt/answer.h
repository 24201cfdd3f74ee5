// How an answer becomes a result code. Only two status lines count:
// "HTTP/1.1 200 OK" is success and "HTTP/1.1 500" hands the server's error
// answer to the caller; anything else (404, a 200 with another reason) is
// "no response".
#pragma once

#include <string>

#include "core/rd_log.h"
#include "mgmt/http_client.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

// What a caller gets back: the answer text, or for a download the body bytes.
enum class AnswerKind { kText, kDownload };

// Classifies what HttpClient read; hands back the body bytes as received
// (the answers are UTF-8 and stay so). An answer must have arrived whole.
// `out` is written on kOk and kServerError500 only.
TransportResult classifyClientAnswer(const HttpClient& client, AnswerKind kind, RdLog* log,
                                     std::string* out);

}  // namespace tavrik::mgmt
