// One request text as the listener's connection thread has read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/listener_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t end = tavrik::headerBlockEnd(text);
  if (end != std::string::npos && end > text.size()) std::abort();
  std::string head = end == std::string::npos ? text : text.substr(0, end);
  long long length = tavrik::contentLength(head);
  if (length < -1) std::abort();

  tavrik::RdRequest r = tavrik::parseRdRequest(text);
  // Header rules read the header block only: the body supplies no origin or Host.
  if (end != std::string::npos) {
    tavrik::RdRequest headOnly = tavrik::parseRdRequest(head);
    if (headOnly.origin != r.origin || headOnly.host != r.host) std::abort();
    if (r.body != text.substr(end)) std::abort();
  }
  if (r.preflight && !tavrik::isRdMethod(r.method)) std::abort();
  // Host and origin go into our answer's header lines: no line break of theirs.
  if (r.host.find_first_of("\r\n") != std::string::npos) std::abort();
  if (r.origin.find_first_of("\r\n") != std::string::npos) std::abort();
  tavrik::requestPath(tavrik::requestMethod(text), text);
  tavrik::answerBlock(r.body, r.host, r.origin);
  return 0;
}
