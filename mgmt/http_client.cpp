#include "mgmt/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/env.h"

namespace tavrik::mgmt {

namespace {

// libcurl stands in for WinHTTP, but callers decide on WinHTTP's numbers (the
// raw-path fallback runs only on 12029). This is the one place that maps them.
HttpError winHttpError(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return HttpError::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::kNameNotResolved;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::kSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpError::kConnectionError;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::kInvalidServerResponse;
    case CURLE_URL_MALFORMAT:
      return HttpError::kInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::kUnrecognizedScheme;
    case CURLE_OUT_OF_MEMORY:
      return HttpError::kNotEnoughMemory;
    default:
      return HttpError::kInternalError;
  }
}

// Log lines carry the number, as they always have.
std::string numberText(HttpError error) {
  return std::to_string(httpErrorNumber(error));
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only measures silence on a live connection, like a socket time-out: the
// monotonic clock, never scaled.
int64_t nowMs() {
  return platform::Env::Default()->monotonicMs();
}

// ASCII letters made upper case (HTTP methods, URL schemes, charset names).
std::string asciiUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one attempt share.
struct Transfer {
  std::string head;
  bool headDone = false;  // the blank line of a final (non-1xx) answer arrived
  std::string body;
  size_t bodyCapacity = 0;
  size_t maxBody = 0;
  std::FILE* file = nullptr;  // the body goes here instead of `body`
  uint64_t fileBytes = 0;
  bool outOfMemory = false;
  bool requestSent = false;
  bool stalled = false;
  int64_t lastActivityMs = 0;
  curl_off_t lastUp = 0, lastDown = 0;
  int64_t sendTimeoutMs = 0, receiveTimeoutMs = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  // Interim answers (100 Continue) come first; only the final head counts.
  if (line.compare(0, 5, "HTTP/") == 0) {
    t->head.clear();
    t->headDone = false;
  }
  // A head that never ends is refused like a body that does not fit.
  if (t->head.size() + line.size() > HttpClient::kMaxHeadBytes) {
    t->outOfMemory = true;
    return 0;
  }
  t->head += line;
  if (line == "\r\n" || line == "\n") {
    size_t sp = t->head.find(' ');
    bool interim = sp != std::string::npos && t->head.compare(sp + 1, 1, "1") == 0;
    if (!interim) t->headDone = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t piece = size * n;
  if (t->file != nullptr) {
    t->fileBytes += piece;
    if (t->fileBytes > t->maxBody || std::fwrite(data, 1, piece, t->file) != piece) {
      t->outOfMemory = true;
      return 0;
    }
    return piece;
  }
  if (piece > t->maxBody - std::min(t->maxBody, t->body.size())) {
    t->outOfMemory = true;
    return 0;
  }
  try {
    // Start at 10240 bytes and double whenever the next piece would not fit.
    if (t->bodyCapacity == 0) t->bodyCapacity = 10240;
    while (t->body.size() + piece > t->bodyCapacity) t->bodyCapacity *= 2;
    t->body.reserve(t->bodyCapacity);
    t->body.append(data, piece);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;  // makes libcurl stop with a write error
  }
  return piece;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->requestSent = true;
  t->lastActivityMs = nowMs();
  return CURL_PREREQFUNC_OK;
}

// The send and receive time-outs bound silence on an open connection (as a
// socket time-out does), not the length of the whole exchange.
int onProgress(void* user, curl_off_t upTotal, curl_off_t upNow, curl_off_t, curl_off_t downNow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->requestSent) return 0;  // the connection time-out covers this phase
  int64_t now = nowMs();
  if (upNow != t->lastUp || downNow != t->lastDown) {
    t->lastUp = upNow;
    t->lastDown = downNow;
    t->lastActivityMs = now;
    return 0;
  }
  int64_t limit = upNow < upTotal ? t->sendTimeoutMs : t->receiveTimeoutMs;
  if (now - t->lastActivityMs > limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The request header list: each line of the header block and "Expect:",
// which keeps libcurl from waiting for 100 Continue. A line that cannot be
// added is logged and left out.
SlistPtr headerList(const std::string& block, RdLog* log) {
  SlistPtr headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool headersOk = true;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    // libcurl reads "Name:" with nothing after it as "drop this header"; the
    // "Name;" form sends it with an empty value.
    size_t colon = line.find(':');
    if (colon != std::string::npos && line.find_first_not_of(' ', colon + 1) == std::string::npos) {
      line = line.substr(0, colon) + ";";
    }
    headersOk = addHeader(line) && headersOk;
  }
  if (!headersOk) {
    log->writeLog("Check m_additionalRequestHeaders - In WinHttpAddRequestHeaders With Error: " +
                  numberText(HttpError::kNotEnoughMemory));
  }
  addHeader("Expect:");
  return headers;
}

// Proxy: only the named one; the environment's proxy variables are ignored
// as WinHTTP ignores them. A failure is logged; the request goes ahead.
void setProxy(CURL* c, const std::string& proxy, RdLog* log) {
  CURLcode rc = curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (rc != CURLE_OK) {
    log->writeLog("In WinHttpSetOption With Error: " + numberText(winHttpError(rc)));
  }
}

// Adds the CA certificates of the PEM file to the connection's trust store,
// beside the system's.
CURLcode addTrustAnchors(CURL*, void* sslCtx, void* caFile) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  const char* path = static_cast<const std::string*>(caFile)->c_str();
  return X509_STORE_load_file(store, path) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The callbacks that collect the answer into `t` and watch for silence.
void watchTransfer(CURL* c, Transfer* t) {
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
}

}  // namespace

// No default: -Wswitch names an error added without a text.
const char* httpErrorText(HttpError error) {
  switch (error) {
    case HttpError::kNone:
      return "no error";
    case HttpError::kPathNotFound:
      return "no URL";
    case HttpError::kNotEnoughMemory:
      return "answer too large to keep";
    case HttpError::kInvalidParameter:
      return "unknown method";
    case HttpError::kTimeout:
      return "timed out";
    case HttpError::kInternalError:
      return "internal error";
    case HttpError::kInvalidUrl:
      return "invalid URL";
    case HttpError::kUnrecognizedScheme:
      return "unrecognized scheme";
    case HttpError::kNameNotResolved:
      return "server name not resolved";
    case HttpError::kCannotConnect:
      return "cannot connect";
    case HttpError::kConnectionError:
      return "connection broken off";
    case HttpError::kInvalidServerResponse:
      return "invalid answer from the server";
    case HttpError::kSecureFailure:
      return "TLS failure";
  }
  return "unknown error";
}

struct HttpClient::Session {
  std::unique_ptr<CURL, CurlDeleter> easy;
};

HttpClient::HttpClient(const std::string& url, RdLog* log) : log_(log), url_(url) {}

HttpClient::~HttpClient() = default;

void HttpClient::resetAnswer() {
  responseComplete_ = false;
  responseHeader_.clear();
  responseBytes_.clear();
  statusCode_.clear();
}

bool HttpClient::openSession() {
  log_->writeLog("SendHttpRequest: m_sessionHandle NULL");
  globalInit();
  auto session = std::make_unique<Session>();
  session->easy.reset(curl_easy_init());
  if (!session->easy) {
    lastError_ = HttpError::kInternalError;
    log_->writeLog("m_sessionHandle NULL in WinHttpOpen With Error: " + numberText(lastError_));
    return false;
  }
  session_ = std::move(session);
  return true;
}

bool HttpClient::splitUrl(Split* out) const {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url_.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart what, unsigned flags, std::string* value) {
    char* text = nullptr;
    if (curl_url_get(u, what, &text, flags) != CURLUE_OK) return false;
    *value = text;
    curl_free(text);
    return true;
  };
  std::string port, query;
  if (!part(CURLUPART_SCHEME, 0, &out->scheme) || !part(CURLUPART_HOST, 0, &out->host) ||
      !part(CURLUPART_PATH, 0, &out->path) || !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port)) {
    return false;
  }
  if (part(CURLUPART_QUERY, 0, &query)) out->path += "?" + query;
  out->scheme = asciiUpper(out->scheme);
  out->port = std::strtol(port.c_str(), nullptr, 10);
  // The host and path fields hold 260 and 1300 units with their terminators.
  if (out->scheme != "HTTP" && out->scheme != "HTTPS") return false;
  return out->host.size() < 260 && out->path.size() < 1300;
}

bool HttpClient::SendHttpRequest(const std::string& method) {
  attempts_ = 0;
  deadlineMs_ = nowMs() + exchangeLimitMs;
  resetAnswer();
  if (url_.empty()) {
    lastError_ = HttpError::kPathNotFound;
    return false;
  }
  std::string verb = asciiUpper(method);
  if (verb != "GET" && verb != "POST" && verb != "PUT") {
    lastError_ = HttpError::kInvalidParameter;
    log_->writeLog("SendHttpRequest : ERROR_INVALID_PARAMETER");
    return false;
  }
  if (!session_ && !openSession()) return false;

  log_->writeLog("Setting WinHttpSetTimeouts");
  Split split;
  if (!splitUrl(&split)) return true;  // no answer: the caller finds no status line
  hostName_ = split.host;
  log_->writeLog("Inside WinHttpCrackUrl");
  log_->writeLog("calling WinHttpConnect");

  bool answered = false;
  while (attempts_ < kMaxAttempts && !answered) {
    if (deadlineMs_ - nowMs() <= 0) {
      lastError_ = HttpError::kTimeout;  // the exchange's time is up
      break;
    }
    ++attempts_;
    if (!attempt(method)) {
      if (lastError_ == HttpError::kNotEnoughMemory) return false;
      continue;
    }
    answered = true;
  }
  return answered;
}

bool HttpClient::attempt(const std::string& method) {
  CURL* c = session_->easy.get();
  curl_easy_reset(c);
  Transfer t;
  t.sendTimeoutMs = sendTimeoutMs;
  t.receiveTimeoutMs = receiveTimeoutMs;
  t.maxBody = maxResponseBytes;
  int64_t limit = attemptLimitMs > 0
                      ? attemptLimitMs
                      : resolveTimeoutMs + connectTimeoutMs + sendTimeoutMs + receiveTimeoutMs;
  // No attempt outlives the exchange's deadline.
  int64_t remaining = std::max<int64_t>(1, deadlineMs_ - nowMs());
  limit = std::min(limit, remaining);
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
  if (!bodyPath.empty()) {
    file.reset(std::fopen(bodyPath.c_str(), "wb"));  // each attempt starts the file anew
    if (!file) {
      lastError_ = HttpError::kNotEnoughMemory;
      return false;
    }
    t.file = file.get();
  }

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, kAgentName);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(resolveTimeoutMs + connectTimeoutMs, limit)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));

  // Security policy: validate peer and host against the trust store, or, when
  // the settings say not to, accept unknown authorities, wrong names and dates.
  long verify = requireValidCertificates ? 1L : 0L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, requireValidCertificates ? 2L : 0L);
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
  }

  // Each attempt gets a fresh list, so a retry never sends a header twice.
  SlistPtr headers = headerList(additionalRequestHeaders, log_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  setProxy(c, proxy.substr(0, 259), log_);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  CURLcode rc = curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc != CURLE_OK) {
    log_->writeLog("Check disableAutoRedirect - In WinHttpSetOption With Error: " +
                   numberText(winHttpError(rc)));
  }

  // The method goes out as given; the body, if any, in the same request.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (asciiUpper(method) == "GET" && requestBody.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, requestBody.data());
  }

  watchTransfer(c, &t);

  rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (file && std::fflush(file.get()) != 0) t.outOfMemory = true;
  if (t.outOfMemory) {
    lastError_ = HttpError::kNotEnoughMemory;
    return false;
  }
  if (rc != CURLE_OK && !t.headDone) {
    lastError_ = t.stalled ? HttpError::kTimeout : winHttpError(rc);
    // Until the request is out the failure is the sending step's (connection,
    // name, TLS); afterwards it is the wait for the answer.
    if (t.requestSent) {
      log_->writeLog("In WinHttpReceiveResponse With Error: " + numberText(lastError_));
    } else {
      log_->writeLog("In WinHttpSendRequest Failed With Error: " + numberText(lastError_));
    }
    return false;
  }
  if (rc != CURLE_OK) {
    // The head arrived but the body broke off: keep what was read.
    lastError_ = t.stalled ? HttpError::kTimeout : winHttpError(rc);
    log_->writeLog("In WinHttpQueryDataAvailable With Error: " + numberText(lastError_));
  }
  responseComplete_ = rc == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  statusCode_ = std::to_string(status);
  responseHeader_ = std::move(t.head);
  responseBytes_ = std::move(t.body);
  return true;
}

}  // namespace tavrik::mgmt
