#include "mgmt/transport.h"

#include "mgmt/answer.h"
#include "mgmt/http_client.h"
#include "mgmt/raw_https.h"
#include "mgmt/request_signature.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

std::string buildRequestHeaders(const std::string& host, int port, size_t bodyLength,
                                int clientValidation, const std::string& authorization,
                                const std::string& serviceDate) {
  std::string block =
      "Accept: application/json\r\nContent-Type: application/json\r\nUser-Agent: Jakarta "
      "Commons-HttpClient/3.1\r\nHost: " +
      host + ":" + std::to_string(port);
  block += "\r\nContent-Length: " + std::to_string(bodyLength);
  if (clientValidation == 1) {
    block += "\r\nAuthorizationInformation: " + authorization;
    block += "\r\nService-Date: " + serviceDate;
  }
  return block + "\r\n";
}

std::string buildRegistrationEnvelope(const std::string& encryptedData,
                                      const std::string& timestamp,
                                      const std::string& encryptedSessionKey,
                                      const std::string& tenantPublicKeyId) {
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
  if (config.clientValidation == 1) {
    serviceDate = getTimestamp(env_);
    authorization =
        buildAuthorizationInformation(requestPathOf(request.url), request.method, request.body,
                                      config.sharedKey1, config.sharedKey2, serviceDate, log_);
  }
  return buildRequestHeaders(urls.domain, urls.port, request.body.size(), config.clientValidation,
                             authorization, serviceDate);
}

int Transport::exchange(const Request& request, const RdConfig& config, const RdServerUrls& urls,
                        std::string* out) {
  const std::string headers = request.signable ? headersFor(request, config, urls) : "";
  const AnswerKind kind = request.download ? AnswerKind::kDownload : AnswerKind::kText;
  HttpClient client(request.url, log_);
  if (config.proxyConfig == 1) client.m_proxy = config.proxyIp + ":" + config.proxyPort;
  client.m_requireValidCertificates = config.validateCertificate != 1;
  client.m_additionalRequestHeaders = headers;
  client.m_requestBody = request.body;
  client.m_caFile = options_.caFile;
  client.m_resolveTimeoutMs = options_.resolveTimeoutMs;
  client.m_connectTimeoutMs = options_.connectTimeoutMs;
  client.m_sendTimeoutMs = options_.sendTimeoutMs;
  client.m_receiveTimeoutMs = options_.receiveTimeoutMs;
  if (client.SendHttpRequest(request.method)) {
    return classifyClientAnswer(client, kind, log_, out);
  }
  if (client.lastError() != kWinHttpCannotConnect) {
    log_->writeLog("Send Request Failed");
    return kServerConnectionError;
  }
  // The server could not be reached through the HTTP client (a proxy that
  // refuses, for one): try a direct connection.
  std::string received;
  int result = rawExchange(request, headers, config, urls, &received);
  if (result != 0) return result;
  return classifyRawAnswer(received, kind, log_, out);
}

int Transport::rawExchange(const Request& request, const std::string& headers,
                           const RdConfig& config, const RdServerUrls& urls,
                           std::string* received) {
  RawRequest raw;
  raw.host = urls.domain;
  raw.port = std::to_string(urls.port);
  if (request.signable) {
    raw.text =
        request.method + " " + request.url + " HTTP/1.1\r\n" + headers + "\r\n" + request.body;
  } else {
    raw.text = request.method + " " + request.url + " HTTP/1.1\r\nHost: " + urls.domain + ":" +
               raw.port + "\r\n\r\n";
  }
  raw.verifyCertificate = config.validateCertificate != 1;
  raw.caFile = options_.caFile;
  raw.handshakeWaitMs = options_.handshakeWaitMs;
  raw.silenceMs = options_.silenceMs;
  raw.exchangeLimitMs = options_.rawExchangeLimitMs;
  return rawHttpsExchange(raw, log_, received);
}

int Transport::postToServer(const std::string& encryptedData, const std::string& timestamp,
                            const std::string& encryptedSessionKey, std::string* out,
                            RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer");
  logDomain(urls);
  if (config.clientValidation == 1) log_->writeLog("Client Validation Start");
  const std::string body = buildRegistrationEnvelope(encryptedData, timestamp, encryptedSessionKey,
                                                     config.tenantPublicKeyId);
  return exchange({"POST", urls.registration, body}, config, urls, out);
}

int Transport::postToServer_Telemetry(const std::string& body, std::string* out, RdConfig config,
                                      RdServerUrls urls) {
  log_->writeLog("postToServer_Telemetry");
  logDomain(urls);
  return exchange({"POST", urls.telemetry, body}, config, urls, out);
}

int Transport::postToServer_keyRotate_POST(const std::string& body, std::string* out,
                                           RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_POST");
  logDomain(urls);
  return exchange({"POST", urls.keyRotation, body}, config, urls, out);
}

int Transport::postToServer_keyRotate_PUT(const std::string& txnId, const std::string&,
                                          const std::string& body, std::string* out,
                                          RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_PUT");
  logDomain(urls);
  const std::string url = urls.keyRotation + "/" + txnId;
  log_->writeLog("TxnId: " + txnId);
  log_->writeLog("KeyRotateURL: " + url);
  return exchange({"PUT", url, body}, config, urls, out);
}

int Transport::postToServer_getUpdate(const std::string& url, std::string* out, RdConfig config,
                                      RdServerUrls urls) {
  log_->writeLog("postToServer_getUpdate");
  return exchange({"GET", url, "", /*signable=*/false, /*download=*/true}, config, urls, out);
}

}  // namespace tavrik::mgmt
