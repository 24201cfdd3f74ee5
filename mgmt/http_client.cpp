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
uint32_t winHttpError(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kWinHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kWinHttpNameNotResolved;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kWinHttpSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kWinHttpConnectionError;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return kWinHttpInvalidServerResponse;
    case CURLE_URL_MALFORMAT:
      return kWinHttpInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kWinHttpUnrecognizedScheme;
    case CURLE_OUT_OF_MEMORY:
      return kErrorNotEnoughMemory;
    default:
      return kWinHttpInternalError;
  }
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

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// First run of at least one `accept` character right after some `prefix`.
template <typename Pred>
std::string firstCapture(const std::string& head, const std::string& prefix, Pred accept) {
  for (size_t at = head.find(prefix); at != std::string::npos; at = head.find(prefix, at + 1)) {
    size_t begin = at + prefix.size();
    size_t end = begin;
    while (end < head.size() && accept(head[end])) ++end;
    if (end > begin) return head.substr(begin, end - begin);
  }
  return {};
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

// The request header list: each line of the header block, the cookies, and
// "Expect:", which keeps libcurl from waiting for 100 Continue. A line that
// cannot be added is logged and left out.
SlistPtr headerList(const std::string& block, const std::string& cookies, RdLog* log) {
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
                  std::to_string(kErrorNotEnoughMemory));
  }
  if (!cookies.empty() && !addHeader("Cookie: " + cookies)) {
    log->writeLog("Check m_additionalRequestCookies - In WinHttpAddRequestHeaders With Error: " +
                  std::to_string(kErrorNotEnoughMemory));
  }
  addHeader("Expect:");
  return headers;
}

// Proxy: only the named one; the environment's proxy variables are ignored
// as WinHTTP ignores them. Failures are logged; the request goes ahead.
void setProxy(CURL* c, const std::string& proxy, const std::string& user,
              const std::string& password, RdLog* log) {
  CURLcode rc = curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (rc != CURLE_OK) {
    log->writeLog("In WinHttpSetOption With Error: " + std::to_string(winHttpError(rc)));
  }
  if (!proxy.empty() && !user.empty()) {
    rc = curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
    if (rc != CURLE_OK) {
      log->writeLog("Check m_proxyUsername - In WinHttpSetOption With Error: " +
                    std::to_string(winHttpError(rc)));
    }
    if (!password.empty()) {
      rc = curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, password.c_str());
      if (rc != CURLE_OK) {
        log->writeLog("Check m_proxyPassword - In WinHttpSetOption With Error: " +
                      std::to_string(winHttpError(rc)));
      }
    }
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

struct HttpClient::Session {
  std::unique_ptr<CURL, CurlDeleter> easy;
};

HttpClient::HttpClient(const std::string& url, RdLog* log) : log_(log), url_(url) {}

HttpClient::~HttpClient() = default;

void HttpClient::resetAnswer() {
  responseComplete_ = false;
  responseHeader_.clear();
  responseBody_.clear();
  responseBytes_.clear();
  responseCharset_.clear();
  statusCode_.clear();
  responseContentLength_ = 0;
  responseLocation_.clear();
  responseCookies_.clear();
}

bool HttpClient::openSession() {
  log_->writeLog("SendHttpRequest: m_sessionHandle NULL");
  globalInit();
  auto session = std::make_unique<Session>();
  session->easy.reset(curl_easy_init());
  if (!session->easy) {
    lastError_ = kWinHttpInternalError;
    log_->writeLog("m_sessionHandle NULL in WinHttpOpen With Error: " + std::to_string(lastError_));
    return false;
  }
  m_sessionHandle = std::move(session);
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
  deadlineMs_ = nowMs() + m_exchangeLimitMs;
  resetAnswer();
  if (url_.empty()) {
    lastError_ = kErrorPathNotFound;
    return false;
  }
  std::string verb = asciiUpper(method);
  if (verb != "GET" && verb != "POST" && verb != "PUT") {
    lastError_ = kErrorInvalidParameter;
    log_->writeLog("SendHttpRequest : ERROR_INVALID_PARAMETER");
    return false;
  }
  if (!m_sessionHandle && !openSession()) return false;

  log_->writeLog("Setting WinHttpSetTimeouts");
  Split split;
  if (!splitUrl(&split)) return true;  // no answer: the caller finds no status line
  hostName_ = split.host;
  log_->writeLog("Inside WinHttpCrackUrl");
  log_->writeLog("calling WinHttpConnect");

  bool answered = false;
  while (attempts_ < kMaxAttempts && !answered) {
    if (deadlineMs_ - nowMs() <= 0) {
      lastError_ = kWinHttpTimeout;  // the exchange's time is up
      break;
    }
    ++attempts_;
    if (!attempt(method)) {
      if (lastError_ == kErrorNotEnoughMemory) return false;
      continue;
    }
    answered = true;
  }
  if (!answered) return false;
  readHeadFields();
  return convertBody();
}

bool HttpClient::attempt(const std::string& method) {
  CURL* c = m_sessionHandle->easy.get();
  curl_easy_reset(c);
  Transfer t;
  t.sendTimeoutMs = m_sendTimeoutMs;
  t.receiveTimeoutMs = m_receiveTimeoutMs;
  t.maxBody = m_maxResponseBytes;
  int64_t limit = m_attemptLimitMs > 0 ? m_attemptLimitMs
                                       : m_resolveTimeoutMs + m_connectTimeoutMs + m_sendTimeoutMs +
                                             m_receiveTimeoutMs;
  // No attempt outlives the exchange's deadline.
  int64_t remaining = std::max<int64_t>(1, deadlineMs_ - nowMs());
  limit = std::min(limit, remaining);
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
  if (!m_bodyPath.empty()) {
    file.reset(std::fopen(m_bodyPath.c_str(), "wb"));  // each attempt starts the file anew
    if (!file) {
      lastError_ = kErrorNotEnoughMemory;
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
                   static_cast<long>(std::min(m_resolveTimeoutMs + m_connectTimeoutMs, limit)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));

  // Security policy: validate peer and host against the trust store, or, when
  // the settings say not to, accept unknown authorities, wrong names and dates.
  long verify = m_requireValidCertificates ? 1L : 0L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, m_requireValidCertificates ? 2L : 0L);
  if (!m_caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &m_caFile);
  }

  // Each attempt gets a fresh list, so a retry never sends a header twice.
  SlistPtr headers = headerList(m_additionalRequestHeaders, m_additionalRequestCookies, log_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  setProxy(c, m_proxy.substr(0, 259), m_proxyUsername, m_proxyPassword, log_);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  CURLcode rc = curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc != CURLE_OK) {
    log_->writeLog("Check disableAutoRedirect - In WinHttpSetOption With Error: " +
                   std::to_string(winHttpError(rc)));
  }

  // The method goes out as given; the body, if any, in the same request.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (asciiUpper(method) == "GET" && m_requestBody.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_requestBody.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, m_requestBody.data());
  }

  watchTransfer(c, &t);

  rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (file && std::fflush(file.get()) != 0) t.outOfMemory = true;
  if (t.outOfMemory) {
    lastError_ = kErrorNotEnoughMemory;
    return false;
  }
  if (rc != CURLE_OK && !t.headDone) {
    lastError_ = t.stalled ? kWinHttpTimeout : winHttpError(rc);
    // Until the request is out the failure is the sending step's (connection,
    // name, TLS); afterwards it is the wait for the answer.
    if (t.requestSent) {
      log_->writeLog("In WinHttpReceiveResponse With Error: " + std::to_string(lastError_));
    } else {
      log_->writeLog("In WinHttpSendRequest Failed With Error: " + std::to_string(lastError_));
    }
    return false;
  }
  if (rc != CURLE_OK) {
    // The head arrived but the body broke off: keep what was read.
    lastError_ = t.stalled ? kWinHttpTimeout : winHttpError(rc);
    log_->writeLog("In WinHttpQueryDataAvailable With Error: " + std::to_string(lastError_));
  }
  responseComplete_ = rc == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  statusCode_ = std::to_string(status);
  responseHeader_ = std::move(t.head);
  responseBytes_ = std::move(t.body);
  return true;
}

void HttpClient::readHeadFields() {
  if (!charsetGiven_) responseCharset_ = headCharset(responseHeader_);
  std::string length = headContentLength(responseHeader_);
  responseContentLength_ = length.empty() ? 0 : std::strtoll(length.c_str(), nullptr, 10);
  responseLocation_ = headLocation(responseHeader_);
  responseCookies_ = headCookies(responseHeader_);
}

bool HttpClient::convertBody() {
  try {
    responseBody_ = convertBodyByCharset(responseBytes_, responseCharset_);
  } catch (const std::bad_alloc&) {
    lastError_ = kErrorNotEnoughMemory;
    return false;
  }
  return true;
}

std::string headCharset(const std::string& head) {
  return firstCapture(head, "charset=", isTokenChar);
}

std::string headContentLength(const std::string& head) {
  return firstCapture(head, "Content-Length: ", isDigit);
}

std::string headLocation(const std::string& head) {
  return firstCapture(head, "Location: ", isDigit);
}

std::string headCookies(const std::string& head) {
  std::string joined;
  const std::string key = "Set-Cookie:";
  for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) {
    size_t begin = at + key.size();
    while (begin < head.size() && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
    size_t eol = head.find('\n', begin);
    if (eol == std::string::npos) break;
    std::string value = head.substr(begin, eol - begin);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  if (!joined.empty() && joined.back() != ';') joined += ';';
  return joined;
}

std::u16string utf8ToUtf16(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t i = 0;
  auto cont = [&](size_t k) {
    return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (bytes[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12) | ((bytes[i + 2] & 0x3Fu) << 6) |
           (bytes[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::u16string ansiToUtf16(const std::string& bytes) {
  // Windows-1252: Latin-1 apart from the 0x80..0x9F block; its five unused
  // places pass through as their own values.
  static const char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::u16string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    out.push_back(b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

std::u16string convertBodyByCharset(const std::string& bytes, const std::string& charset) {
  std::u16string out;
  if (asciiUpper(charset.substr(0, 5)) == "UTF-8") out = utf8ToUtf16(bytes);
  if (out.empty()) out = ansiToUtf16(bytes);
  return out;
}

}  // namespace tavrik::mgmt
