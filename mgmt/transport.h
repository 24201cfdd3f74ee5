// The management-server transport: one member per exchange, each sending one
// request and handing back the answer text with a result code (0, or a code
// of mgmt/server_error.h). Every exchange tries HttpClient first and falls
// back to the raw socket path only when the server cannot be reached at all.
// Nothing survives an exchange: no connection, session or answer is kept.
#pragma once

#include <cstdint>
#include <string>

#include "core/rd_config.h"
#include "core/rd_log.h"
#include "platform/env.h"

namespace tavrik::mgmt {

// Time limits and trust anchors. The defaults are the service's; tests
// shorten the waits and name their own certificate authority.
struct TransportOptions {
  int64_t resolveTimeoutMs = 300000;
  int64_t connectTimeoutMs = 300000;
  int64_t sendTimeoutMs = 300000;
  int64_t receiveTimeoutMs = 300000;
  int64_t handshakeWaitMs = 30000;      // raw path: per handshake wait
  int64_t silenceMs = 5000;             // raw path: silence that ends an answer
  int64_t rawExchangeLimitMs = 300000;  // raw path: the whole exchange after connecting
  std::string caFile;                   // empty: the system's trust store
};

// The request header block, in its fixed order. With ClientValidation 1 it
// carries "AuthorizationInformation" (possibly empty) and "Service-Date".
std::string buildRequestHeaders(const std::string& host, int port, size_t bodyLength,
                                int clientValidation, const std::string& authorization,
                                const std::string& serviceDate);

// The registration request body around the three texts from registration.
std::string buildRegistrationEnvelope(const std::string& encryptedData,
                                      const std::string& timestamp,
                                      const std::string& encryptedSessionKey,
                                      const std::string& tenantPublicKeyId);

class Transport {
 public:
  Transport(platform::Env* env, RdLog* log, TransportOptions options = {});

  // Each returns 0 when the answer was "HTTP/1.1 200 OK", else a negative
  // code. `out` receives the answer on 0 and -111 and is left alone
  // otherwise.
  int postToServer(const std::string& encryptedData, const std::string& timestamp,
                   const std::string& encryptedSessionKey, std::string* out, RdConfig config,
                   RdServerUrls urls);
  int postToServer_Telemetry(const std::string& body, std::string* out, RdConfig config,
                             RdServerUrls urls);
  int postToServer_keyRotate_POST(const std::string& body, std::string* out, RdConfig config,
                                  RdServerUrls urls);
  // `deviceCode` is carried for the caller's convenience and not sent.
  int postToServer_keyRotate_PUT(const std::string& txnId, const std::string& deviceCode,
                                 const std::string& body, std::string* out, RdConfig config,
                                 RdServerUrls urls);
  // Downloads `url`; `out` receives the body bytes.
  int postToServer_getUpdate(const std::string& url, std::string* out, RdConfig config,
                             RdServerUrls urls);

 private:
  struct Request {
    std::string method;
    std::string url;
    std::string body;
    bool signable = true;  // header block and, with ClientValidation 1, the signature
    bool download = false;
  };

  void logDomain(const RdServerUrls& urls);
  // HttpClient first; the raw socket path only when the server cannot be reached.
  int exchange(const Request& request, const RdConfig& config, const RdServerUrls& urls,
               std::string* out);
  // The header block, signed with ClientValidation 1.
  std::string headersFor(const Request& request, const RdConfig& config, const RdServerUrls& urls);
  // The raw socket exchange; `received` gets the whole answer text.
  int rawExchange(const Request& request, const std::string& headers, const RdConfig& config,
                  const RdServerUrls& urls, std::string* received);

  platform::Env* env_;
  RdLog* log_;
  TransportOptions options_;
};

}  // namespace tavrik::mgmt
