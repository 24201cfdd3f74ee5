// How an answer becomes a result code. Only two status lines count:
// "HTTP/1.1 200 OK" is success and "HTTP/1.1 500" hands the server's error
// answer to the caller; anything else (404, a 200 with another reason) is
// "no response".
#pragma once

#include <string>

#include "core/rd_log.h"
#include "mgmt/http_client.h"

namespace tavrik::mgmt {

// What a caller gets back: the answer text, or for a download the body bytes.
enum class AnswerKind { kText, kDownload };

// Classifies the text received on the raw socket path (head and body).
// Success hands back the whole text, or for a chunked answer the head
// followed by the decoded body; a download gets the (decoded) body alone.
// `out` is written on 0 and -111 only.
int classifyRawAnswer(const std::string& received, AnswerKind kind, RdLog* log, std::string* out);

// Classifies what HttpClient read; hands back the body (narrowed from UTF-16)
// or, for a download, the raw body bytes. `out` is written on 0 and -111 only.
int classifyClientAnswer(const HttpClient& client, AnswerKind kind, RdLog* log, std::string* out);

// The chunked body that starts at `body`: chunk-size lines in hexadecimal up
// to the zero chunk. A truncated answer yields what was decoded so far.
std::string decodeChunked(const std::string& body);

// Each UTF-16 unit keeps its low byte, as the answers have always been read.
std::string narrowLowByte(const std::u16string& text);

}  // namespace tavrik::mgmt
