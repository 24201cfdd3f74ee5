// The "AuthorizationInformation" request signature. The first shared key
// never travels: it encrypts a digest of the request, and the server, holding
// the same key, recomputes the digest to accept the request. The second
// shared key travels in clear as the key's name.
#pragma once

#include <string>
#include <string_view>

#include "core/rd_log.h"

namespace tavrik::mgmt {

// The request path as signed: the URL's text from the first "/" after its
// first "//" to the end (path and query), or "" when there is none.
std::string requestPathOf(std::string_view url);

// `rounds` applications of SHA-256 (SHA-512) to `data`, as lowercase hex;
// empty if a digest step fails.
std::string iteratedSha256Hex(std::string_view data, int rounds);
std::string iteratedSha512Hex(std::string_view data, int rounds);

// The six lines joined by "\n": method, body length, body digest,
// "application/json", Service-Date and "rdm/" + key2 + path + "/".
std::string authStringToSign(const std::string& path, const std::string& method,
                             std::string_view body, const std::string& sharedKey2,
                             const std::string& serviceDate);

// Base64 of `iv` (16 bytes) followed by AES-256-CBC of `text` under `key`
// (32 bytes); empty on failure, after a log line.
std::string build_auth_header(const std::string& key, const std::string& iv,
                              const std::string& text, RdLog* log);

// "auth rdm:" + key2 + ":" + build_auth_header(...) of the request digest
// under a fresh IV; empty on failure (the request is still sent).
std::string buildAuthorizationInformation(const std::string& path, const std::string& method,
                                          std::string_view body, const std::string& sharedKey1,
                                          const std::string& sharedKey2,
                                          const std::string& serviceDate, RdLog* log);

}  // namespace tavrik::mgmt
