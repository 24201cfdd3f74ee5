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

int Transport::exchange(const Request& request, const RdConfig& config, const RdServerUrls& urls,
                        std::string* out) {
  std::string port = std::to_string(urls.port);
  std::string headers;
  if (request.signable) {
    std::string serviceDate, authorization;
    if (config.clientValidation == 1) {
      serviceDate = getTimestamp(env_);
      authorization =
          buildAuthorizationInformation(requestPathOf(request.url), request.method, request.body,
                                        config.sharedKey1, config.sharedKey2, serviceDate, log_);
    }
    headers = buildRequestHeaders(urls.domain, urls.port, request.body.size(),
                                  config.clientValidation, authorization, serviceDate);
  }
  AnswerKind kind = request.download ? AnswerKind::kDownload : AnswerKind::kText;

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
  if (client.SendHttpRequest(request.method)) return classifyClientAnswer(client, kind, log_, out);
  if (client.lastError() != kWinHttpCannotConnect) {
    log_->writeLog("Send Request Failed");
    return kServerConnectionError;
  }

  // The server could not be reached through the HTTP client (a proxy that
  // refuses, for one): try a direct connection.
  RawRequest raw;
  raw.host = urls.domain;
  raw.port = port;
  if (request.signable) {
    raw.text =
        request.method + " " + request.url + " HTTP/1.1\r\n" + headers + "\r\n" + request.body;
  } else {
    raw.text = request.method + " " + request.url + " HTTP/1.1\r\nHost: " + urls.domain + ":" +
               port + "\r\n\r\n";
  }
  raw.verifyCertificate = config.validateCertificate != 1;
  raw.caFile = options_.caFile;
  raw.handshakeWaitMs = options_.handshakeWaitMs;
  raw.silenceMs = options_.silenceMs;
  raw.exchangeLimitMs = options_.rawExchangeLimitMs;
  std::string received;
  int result = rawHttpsExchange(raw, log_, &received);
  if (result != 0) return result;
  return classifyRawAnswer(received, kind, log_, out);
}

int Transport::postToServer(const std::string& encryptedData, const std::string& timestamp,
                            const std::string& encryptedSessionKey, std::string* out,
                            RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer");
  logDomain(urls);
  if (config.clientValidation == 1) log_->writeLog("Client Validation Start");
  Request r;
  r.method = "POST";
  r.url = urls.registration;
  r.body = buildRegistrationEnvelope(encryptedData, timestamp, encryptedSessionKey,
                                     config.tenantPublicKeyId);
  return exchange(r, config, urls, out);
}

int Transport::postToServer_Telemetry(const std::string& body, std::string* out, RdConfig config,
                                      RdServerUrls urls) {
  log_->writeLog("postToServer_Telemetry");
  logDomain(urls);
  Request r;
  r.method = "POST";
  r.url = urls.telemetry;
  r.body = body;
  return exchange(r, config, urls, out);
}

int Transport::postToServer_keyRotate_POST(const std::string& body, std::string* out,
                                           RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_POST");
  logDomain(urls);
  Request r;
  r.method = "POST";
  r.url = urls.keyRotation;
  r.body = body;
  return exchange(r, config, urls, out);
}

int Transport::postToServer_keyRotate_PUT(const std::string& txnId, const std::string&,
                                          const std::string& body, std::string* out,
                                          RdConfig config, RdServerUrls urls) {
  log_->writeLog("postToServer_keyRotate_PUT");
  logDomain(urls);
  Request r;
  r.method = "PUT";
  r.url = urls.keyRotation + "/" + txnId;
  r.body = body;
  log_->writeLog("TxnId: " + txnId);
  log_->writeLog("KeyRotateURL: " + r.url);
  return exchange(r, config, urls, out);
}

int Transport::postToServer_getUpdate(const std::string& url, std::string* out, RdConfig config,
                                      RdServerUrls urls) {
  log_->writeLog("postToServer_getUpdate");
  Request r;
  r.method = "GET";
  r.url = url;
  r.signable = false;
  r.download = true;
  return exchange(r, config, urls, out);
}

}  // namespace tavrik::mgmt
