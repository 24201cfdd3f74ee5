/*
 * Sends the management-server requests. Each public member logs, builds a Request and passes it to
 * exchange. exchange computes the header block, configures an HttpClient through prepare, sends,
 * and classifies the answer into a TransportResult. Only a send that cannot reach the server is
 * repeated, once, on a second client without the proxy, under the deadline fixed at the start of
 * exchange. The header and body builders stand alone so their byte layout can be checked apart
 * from sending.
 */
#include "mgmt/transport.h"

#include <algorithm>
#include <chrono>

#include "mgmt/answer.h"
#include "mgmt/http_client.h"
#include "mgmt/request_signature.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

std::string buildRequestHeaders(const std::string& host, int port, size_t bodyLength,
                                int clientValidation, const std::string& authorization,
                                const std::string& serviceDate) {
  // The Host line always carries the port, e.g. "h:8443". Each line is joined with CRLF, and the
  // last one gets its CRLF at the return.
  std::string block =
      "Accept: application/json\r\nContent-Type: application/json\r\nUser-Agent: Jakarta "
      "Commons-HttpClient/3.1\r\nHost: " +
      host + ":" + std::to_string(port);
  block += "\r\nContent-Length: " + std::to_string(bodyLength);
  // Only a ClientValidation of exactly 1 adds the two headers. Any other value, such as 2, leaves
  // them out.
  if (clientValidation == 1) {
    block += "\r\nAuthorizationInformation: " + authorization;
    block += "\r\nService-Date: " + serviceDate;
  }
  // The block ends with a single CRLF; no blank line is added here.
  return block + "\r\n";
}

std::string buildRegistrationEnvelope(const std::string& encryptedData,
                                      const std::string& timestamp,
                                      const std::string& encryptedSessionKey,
                                      const std::string& tenantPublicKeyId) {
  // The timestamp goes in unquoted as a JSON number, while tenantPublicKeyId is quoted here,
  // unlike in the telemetry body.
  return "{\"registerDeviceData\": \"" + encryptedData + "\", \"timestamp\":" + timestamp +
         ", \"encSessionKey\": \"" + encryptedSessionKey +
         "\", \"keyGenType\": \"clientSide\", \"tenantPublicKeyId\": \"" + tenantPublicKeyId +
         "\"}";
}

Transport::Transport(platform::Env* env, RdLog* log, TransportOptions options)
    : env_(env), log_(log), options_(std::move(options)) {}

void Transport::logDomain(const RdServerUrls& urls) {
  log_->writeLog("Domain: " + urls.domain);
  log_->writeLog("Domain Port: " + std::to_string(urls.port));
}

std::string Transport::headersFor(const Request& request, const RdConfig& config,
                                  const RdServerUrls& urls) {
  std::string serviceDate, authorization;
  // serviceDate is read once and used both in the signed authorization and in the Service-Date
  // header, so the two always agree.
  if (config.clientValidation == 1) {
    serviceDate = getTimestamp(env_);
    // The signature covers the URL's path (from requestPathOf), the method and the body. The host
    // and port are not part of it.
    authorization =
        buildAuthorizationInformation(requestPathOf(request.url), request.method, request.body,
                                      config.sharedKey1, config.sharedKey2, serviceDate, log_);
  }
  return buildRequestHeaders(urls.domain, urls.port, request.body.size(), config.clientValidation,
                             authorization, serviceDate);
}

void Transport::prepare(HttpClient* client, const Request& request, const RdConfig& config,
                        const std::string& headers, int64_t remainingMs) const {
  client->requireValidCertificates = config.validateCertificate != 1;
  client->additionalRequestHeaders = headers;
  client->requestBody = request.body;
  // A caFile in the options overrides the ServerCAFile setting. With both empty, the client gets
  // an empty path.
  client->caFile = options_.caFile.empty() ? config.serverCaFile : options_.caFile;
  client->resolveTimeoutMs = options_.resolveTimeoutMs;
  client->connectTimeoutMs = options_.connectTimeoutMs;
  client->sendTimeoutMs = options_.sendTimeoutMs;
  client->receiveTimeoutMs = options_.receiveTimeoutMs;
  // Each client receives only what is left of the exchange deadline, so the direct retry gets just
  // the time the first try did not use.
  client->exchangeLimitMs = remainingMs;
  client->maxResponseBytes = request.maxBytes;
  client->bodyPath = request.bodyPath;
}

TransportResult Transport::exchange(const Request& request, const RdConfig& config,
                                    const RdServerUrls& urls, std::string* out) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before either try; both tries count against this one limit.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(options_.exchangeLimitMs);
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero, so a deadline already passed yields 0 rather than a negative limit.
    return std::max<int64_t>(0, left.count());
  };
  // Built once and reused by the retry, so both tries send the same Service-Date and signature.
  // Unsignable requests get no header block at all.
  const std::string headers = request.signable ? headersFor(request, config, urls) : "";
  const AnswerKind kind = request.download ? AnswerKind::kDownload : AnswerKind::kText;
  HttpClient client(request.url, log_);
  prepare(&client, request, config, headers, remainingMs());
  // Only the first client gets the proxy; the second client is the direct try.
  if (config.proxyConfig == 1) client.proxy = config.proxyIp + ":" + config.proxyPort;
  if (client.SendHttpRequest(request.method)) {
    return classifyClientAnswer(client, kind, log_, out);
  }
  // Only kCannotConnect leads to the retry. Any other first-try failure, such as a handshake error
  // or a timeout, ends here as kServerConnectionError.
  if (client.lastError() != HttpError::kCannotConnect) {
    log_->writeLog("Send Request Failed");
    return TransportResult::kServerConnectionError;
  }
  // The server could not be reached (a proxy that refuses, for one): one
  // more try on a direct connection, same request, same certificate rule,
  // within what is left of the exchange's time.
  HttpClient direct(request.url, log_);
  prepare(&direct, request, config, headers, remainingMs());
  if (direct.SendHttpRequest(request.method)) {
    return classifyClientAnswer(direct, kind, log_, out);
  }
  // The direct try's error alone picks the result. For example, a handshake failure becomes
  // kHandshakeFailure (-108), and a timeout becomes kSslConnectionTimeout (-117).
  switch (direct.lastError()) {
    case HttpError::kCannotConnect:
      log_->writeLog("unable to connect to server");
      return TransportResult::kServerConnectionError;
    case HttpError::kSecureFailure:
      log_->writeLog("SSL Handshake Failure");
      return TransportResult::kHandshakeFailure;
    case HttpError::kTimeout:
      log_->writeLog("SSL_CONNECT_TIMEOUT");
      return TransportResult::kSslConnectionTimeout;
    default:
      log_->writeLog("Send Request Failed");
      return TransportResult::kServerConnectionError;
  }
}

TransportResult Transport::postToServer(const std::string& encryptedData,
                                        const std::string& timestamp,
                                        const std::string& encryptedSessionKey, std::string* out,
                                        RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer");
  logDomain(urls);
  if (config.clientValidation == 1) log_->writeLog("Client Validation Start");
  const std::string body = buildRegistrationEnvelope(encryptedData, timestamp, encryptedSessionKey,
                                                     config.tenantPublicKeyId);
  // Built with the Request defaults: signable, not a download, held in memory up to
  // kMaxAnswerBytes.
  return exchange({"POST", urls.registration, body}, config, urls, out);
}

TransportResult Transport::postToServer_Telemetry(const std::string& body, std::string* out,
                                                  RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_Telemetry");
  logDomain(urls);
  return exchange({"POST", urls.telemetry, body}, config, urls, out);
}

TransportResult Transport::postToServer_keyRotate_POST(const std::string& body, std::string* out,
                                                       RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_POST");
  logDomain(urls);
  return exchange({"POST", urls.keyRotation, body}, config, urls, out);
}

TransportResult Transport::postToServer_keyRotate_PUT(const std::string& txnId, const std::string&,
                                                      const std::string& body, std::string* out,
                                                      RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_PUT");
  logDomain(urls);
  // txnId is appended after a slash; for example, base "/keyrotate" with txnId "42" gives
  // "/keyrotate/42".
  const std::string url = urls.keyRotation + "/" + txnId;
  log_->writeLog("TxnId: " + txnId);
  log_->writeLog("KeyRotateURL: " + url);
  return exchange({"PUT", url, body}, config, urls, out);
}

TransportResult Transport::postToServer_getUpdate(const std::string& url, std::string* out,
                                                  RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_getUpdate");
  // Unsignable, so the client gets no header block: no Host, Content-Length or authorization lines
  // are supplied.
  return exchange({"GET", url, "", /*signable=*/false, /*download=*/true}, config, urls, out);
}

TransportResult Transport::downloadToFile(const std::string& url, const std::string& path,
                                          uint64_t maxBytes, RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_getUpdate");
  Request request{"GET", url, "", /*signable=*/false, /*download=*/true};
  request.bodyPath = path;
  request.maxBytes = static_cast<size_t>(maxBytes);
  // The body is written to the file, so the in-memory answer is not needed and is dropped.
  std::string unused;
  return exchange(request, config, urls, &unused);
}

}  // namespace tavrik::mgmt
