// The management-server transport: one member per exchange, each sending one
// request and handing back the answer text with a result code (0, or a code
// of mgmt/server_error.h). Every exchange tries HttpClient first and, only
// when the server cannot be reached at all, once more without the proxy.
// Both tries share one deadline, one certificate rule and one size cap.
// Nothing survives an exchange: no connection, session or answer is kept.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/rd_config.h"
#include "core/rd_log.h"
#include "mgmt/http_client.h"
#include "mgmt/server_error.h"
#include "platform/env.h"

namespace tavrik::mgmt {

// Time limits and trust anchors. The defaults are the service's; tests
// shorten the waits and name their own certificate authority.
struct TransportOptions {
  int64_t resolveTimeoutMs = 300000;
  int64_t connectTimeoutMs = 300000;
  int64_t sendTimeoutMs = 300000;
  int64_t receiveTimeoutMs = 300000;
  // The whole exchange, both tries: a trickling server cannot hold the
  // lifecycle longer than this.
  int64_t exchangeLimitMs = 120000;
  // CA certificates trusted beside the system's; empty: the "ServerCAFile"
  // setting.
  std::string caFile;
};

// Largest answer kept in memory (the JSON answers are a few KB).
constexpr size_t kMaxAnswerBytes = 1u << 20;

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

  // Each returns kOk when the answer was "HTTP/1.1 200 OK", else a failure.
  // `out` receives the answer on kOk and kServerError500 and is left alone
  // otherwise.
  TransportResult postToServer(const std::string& encryptedData, const std::string& timestamp,
                               const std::string& encryptedSessionKey, std::string* out,
                               RdConfig config, RdServerUrls urls);
  TransportResult postToServer_Telemetry(const std::string& body, std::string* out, RdConfig config,
                                         RdServerUrls urls);
  TransportResult postToServer_keyRotate_POST(const std::string& body, std::string* out,
                                              RdConfig config, RdServerUrls urls);
  // `deviceCode` is carried for the caller's convenience and not sent.
  TransportResult postToServer_keyRotate_PUT(const std::string& txnId,
                                             const std::string& deviceCode, const std::string& body,
                                             std::string* out, RdConfig config, RdServerUrls urls);
  // Downloads `url` (at most kMaxAnswerBytes); `out` receives the body bytes.
  TransportResult postToServer_getUpdate(const std::string& url, std::string* out, RdConfig config,
                                         RdServerUrls urls);
  // Downloads `url` into the file `path` (made anew), at most `maxBytes`; a
  // larger or broken-off answer fails. The file's contents are then
  // undefined: the caller removes it.
  TransportResult downloadToFile(const std::string& url, const std::string& path, uint64_t maxBytes,
                                 RdConfig config, RdServerUrls urls);

 private:
  struct Request {
    Request(std::string m, std::string u, std::string b, bool s = true, bool d = false)
        : method(std::move(m)), url(std::move(u)), body(std::move(b)), signable(s), download(d) {}
    std::string method;
    std::string url;
    std::string body;
    bool signable = true;  // header block and, with ClientValidation 1, the signature
    bool download = false;
    std::string bodyPath;  // download into this file
    size_t maxBytes = kMaxAnswerBytes;
  };

  void logDomain(const RdServerUrls& urls);
  // HttpClient first; a direct try only when the server cannot be reached.
  TransportResult exchange(const Request& request, const RdConfig& config, const RdServerUrls& urls,
                           std::string* out);
  void prepare(HttpClient* client, const Request& request, const RdConfig& config,
               const std::string& headers, int64_t remainingMs) const;
  // The header block, signed with ClientValidation 1.
  std::string headersFor(const Request& request, const RdConfig& config, const RdServerUrls& urls);

  platform::Env* env_;
  RdLog* log_;
  TransportOptions options_;
};

}  // namespace tavrik::mgmt
