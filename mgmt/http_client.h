// HttpClient: one HTTP(S) exchange with the management server, the only
// client of every server exchange. It runs on libcurl but reports its
// failures with the WinHTTP error numbers the transport reads (the direct
// second try hangs on "cannot connect" alone), so the numbers below are part
// of this interface, not an accident of the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/rd_log.h"

namespace tavrik::mgmt {

// Last-error values of HttpClient, with Windows' numbers: they are written to
// the log ("... With Error: 12029"), where they have always been read.
enum class HttpError : uint32_t {
  kNone = 0,
  kPathNotFound = 3,       // empty URL
  kNotEnoughMemory = 8,    // a body buffer could not grow
  kInvalidParameter = 87,  // unknown method
  kTimeout = 12002,
  kInternalError = 12004,
  kInvalidUrl = 12005,
  kUnrecognizedScheme = 12006,
  kNameNotResolved = 12007,
  kCannotConnect = 12029,
  kConnectionError = 12030,
  kInvalidServerResponse = 12152,
  kSecureFailure = 12175,
};

// The number as the log lines write it.
constexpr uint32_t httpErrorNumber(HttpError error) {
  return static_cast<uint32_t>(error);
}

// A short description of an error ("cannot connect"), for people reading a
// number in the log.
const char* httpErrorText(HttpError error);

class HttpClient {
 public:
  // `url` is the absolute URL ("https://host[:port]/path"), UTF-8.
  HttpClient(const std::string& url, RdLog* log);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request with `method` ("GET", "POST" or "PUT", any case) with
  // up to five attempts. False on an empty URL, an unknown method, a session
  // that cannot be opened, five failed attempts or a body that cannot be
  // buffered; lastError() then says why. True otherwise, also when the URL
  // cannot be split (the answer is then empty).
  bool SendHttpRequest(const std::string& method);

  // ---- request, filled by the caller before SendHttpRequest ----
  bool requireValidCertificates = true;
  std::string additionalRequestHeaders;  // "Name: value\r\n..." lines
  std::string proxy;                     // "host:port"; empty for a direct connection
  std::string requestBody;
  // PEM file of CA certificates trusted in addition to the system's store.
  std::string caFile;
  // Time-outs in milliseconds: name resolution, connection, sending, receiving.
  int64_t resolveTimeoutMs = 300000;
  int64_t connectTimeoutMs = 300000;
  int64_t sendTimeoutMs = 300000;
  int64_t receiveTimeoutMs = 300000;
  // Bounds against a server that never stops sending: an attempt ends after
  // all four time-outs together, all attempts together after
  // exchangeLimitMs, and an answer body may not outgrow maxResponseBytes
  // (a larger one counts as a buffer that cannot be had).
  int64_t attemptLimitMs = 0;  // 0: the sum of the four time-outs
  int64_t exchangeLimitMs = 120000;
  size_t maxResponseBytes = 1u << 20;
  // When set, the body is written to this file (made anew by each attempt)
  // instead of being kept; responseBytes() is then empty.
  std::string bodyPath;

  // ---- answer ----
  HttpError lastError() const { return lastError_; }
  const std::string& url() const { return url_; }
  const std::string& hostName() const { return hostName_; }
  // Raw head of the final answer, status line first, lines ending in CR LF.
  std::string responseHeader() const { return responseHeader_; }
  // The body bytes as received (the answers are UTF-8 and stay so).
  const std::string& responseBytes() const { return responseBytes_; }
  // False when the answer broke off after its head (the body is then short).
  bool responseComplete() const { return responseComplete_; }
  const std::string& statusCode() const { return statusCode_; }
  // How many send attempts the last SendHttpRequest made.
  int attempts() const { return attempts_; }

  static constexpr const char* kAgentName = "Tavrik_RD_Service";
  static constexpr int kMaxAttempts = 5;
  static constexpr size_t kMaxHeadBytes = 64u << 10;

 private:
  struct Session;
  struct Split {
    std::string scheme, host, path;
    long port = 0;
  };

  bool openSession();
  bool splitUrl(Split* out) const;
  // One send/receive; true when an answer head arrived.
  bool attempt(const std::string& method);
  void resetAnswer();

  RdLog* log_;
  std::string url_;
  std::string hostName_;
  std::unique_ptr<Session> session_;

  HttpError lastError_ = HttpError::kNone;
  int attempts_ = 0;
  int64_t deadlineMs_ = 0;
  std::string responseHeader_;
  std::string responseBytes_;
  std::string statusCode_;
  bool responseComplete_ = false;
};

}  // namespace tavrik::mgmt
