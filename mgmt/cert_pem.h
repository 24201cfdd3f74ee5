// Certificate texts as the management server and the key store exchange them:
// a Base64 body without line breaks, which we wrap into PEM ourselves.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::mgmt {

// Capacity of the buffers certificate texts are kept in (terminator included).
constexpr size_t kCertTextSize = 2500;

// `text` without any CR LF pair (a lone CR or LF stays).
std::string removeCrLf(std::string_view text);

// "-----BEGIN CERTIFICATE-----", a line feed before every 63-character run of
// `body`, then a line feed and "-----END CERTIFICATE-----"; cut at the
// 2500-byte certificate buffer, so an oversized body fails to parse later
// instead of growing without bound.
std::string wrapCertificatePem(std::string_view body);

// The one-line Base64 body of the certificate in a key store's certificate
// text. The key store hands out Base64 of the whole PEM text; wrapping that
// as it stands would give a PEM that can never parse, so it is decoded and
// the body taken from between the markers. A text that is already a bare
// body (no PEM inside) is returned without line breaks.
std::string certificateBody(std::string_view keyStoreText);

}  // namespace tavrik::mgmt
