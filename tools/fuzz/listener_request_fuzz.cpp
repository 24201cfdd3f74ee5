// One request text as the listener has read it: framing, header rules, the
// request's log line, the escaped Host, the preflight's answer and the call a
// method routes to.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pid/pid_xml.h"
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
  // Framing agrees with the header block and length it is built on.
  tavrik::RequestFrame f = tavrik::frameRequest(text, 4096);
  if (f.state == tavrik::RequestFrame::kWhole &&
      (end == std::string::npos || f.length < end || f.length > text.size() ||
       (length >= 0 && f.length != end + static_cast<size_t>(length))))
    std::abort();
  if (f.state != tavrik::RequestFrame::kTooLarge && text.size() > 4096) std::abort();
  // The log line of a request: one line, bounded, and no value of the body
  // longer than a short option value.
  std::string summary = tavrik::requestSummary(r);
  if (summary.find_first_of("\r\n") != std::string::npos || summary.size() > 300) std::abort();
  // The Host as the discovery answer carries it: no markup of its own.
  std::string escaped = tavrik::pid::escapeXmlAttribute(r.host);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
  for (size_t a = escaped.find('&'); a != std::string::npos; a = escaped.find('&', a + 1))
    if (escaped.compare(a, 4, "&lt;") != 0 && escaped.compare(a, 4, "&gt;") != 0 &&
        escaped.compare(a, 5, "&amp;") != 0 && escaped.compare(a, 6, "&quot;") != 0 &&
        escaped.compare(a, 6, "&apos;") != 0)
      std::abort();
  // The preflight's Allow-Headers value: header-name tokens joined by ", ",
  // bounded, never a line break or anything else of the client's.
  const std::string tchar = "!#$%&'*+-.^_`|~";
  std::string items = r.allowHeaders + ", ";
  if (r.allowHeaders.size() > 2 * tavrik::kMaxAskedHeaders) std::abort();
  for (size_t at = 0, comma; at < items.size(); at = comma + 2) {
    comma = items.find(", ", at);
    if (comma == at) std::abort();  // an empty item
    for (size_t i = at; i < comma; ++i)
      if (!std::isalnum(static_cast<unsigned char>(items[i])) &&
          tchar.find(items[i]) == std::string::npos)
        std::abort();
  }
  std::string preflight = tavrik::preflightAnswer(r.allowHeaders, r.privateNetwork, r.origin);
  if (preflight.size() < 2 || preflight.compare(preflight.size() - 2, 2, "\n\n") != 0 ||
      preflight.find("\n\n") != preflight.size() - 2)
    std::abort();
  // The three RD methods decide their call whatever the path.
  tavrik::RdCall call = tavrik::routeRdCall(r.method, r.path);
  if ((r.method == "RDSERVICE" && call != tavrik::RdCall::kDiscovery) ||
      (r.method == "DEVICEINFO" && call != tavrik::RdCall::kDeviceInfo) ||
      (r.method == "CAPTURE" && call != tavrik::RdCall::kCapture))
    std::abort();
  tavrik::requestPath(tavrik::requestMethod(text), text);
  tavrik::answerBlock(r.body, r.host, r.origin);
  return 0;
}
