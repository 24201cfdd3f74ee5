// The second client: plain TCP sockets with an OpenSSL TLS session, used only
// when the HTTP client cannot connect at all. It sends one prepared request
// text and collects the answer until the server closes or falls silent.
#pragma once

#include <cstdint>
#include <string>

#include "core/rd_log.h"

namespace tavrik::mgmt {

// The raw path keeps at most this many bytes of an answer (its receive
// buffer, terminator included); the rest of a longer answer is not read.
constexpr size_t kRawReceiveCapacity = 7000;

struct RawRequest {
  std::string host;
  std::string port;  // decimal text
  std::string text;  // request line, head and body, ready to send
  // Check the server certificate against the trust store and the host name.
  bool verifyCertificate = true;
  std::string caFile;               // trust anchors; empty means the system's store
  int64_t handshakeWaitMs = 30000;  // longest wait for the socket per handshake step
  int64_t silenceMs = 5000;         // silence that ends the answer
  // The whole exchange after the connection (handshake, request, answer):
  // a server that sends a byte now and then must not hold the caller for ever.
  int64_t exchangeLimitMs = 300000;
};

// Returns 0 with the received text in `received`, or one of the transport
// codes: -101, -102, -103, -108, -109, -112, -113, -117, -119.
int rawHttpsExchange(const RawRequest& request, RdLog* log, std::string* received);

}  // namespace tavrik::mgmt
