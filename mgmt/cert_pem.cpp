/*
 * Converts certificate text between the key store's form and PEM. removeCrLf strips CR LF pairs,
 * certificateBody extracts a line-break-free Base64 body, and wrapCertificatePem turns such a body
 * into a size-bounded PEM block.
 */
#include "mgmt/cert_pem.h"

#include "core/base64.h"
#include "core/bounded_text.h"

namespace tavrik::mgmt {

std::string removeCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string wrapCertificatePem(std::string_view body) {
  constexpr size_t kLine = 63;
  std::string pem = "-----BEGIN CERTIFICATE-----";
  // A 130-character body gives runs of 63, 63 and 4, each on its own line.
  for (size_t i = 0; i < body.size(); i += kLine) {
    pem += '\n';
    pem += body.substr(i, kLine);
  }
  pem += "\n-----END CERTIFICATE-----";
  return boundedCopy(pem, kCertTextSize);
}

std::string certificateBody(std::string_view keyStoreText) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string text(keyStoreText);
  std::string decoded;
  // When the text does not decode, or the decoded text lacks both markers in order, the original
  // text is kept and only its CR and LF are removed.
  if (base64Decode(keyStoreText, &decoded) == 0) {
    size_t begin = decoded.find(kBegin);
    size_t end = decoded.find(kEnd);
    if (begin != std::string::npos && end != std::string::npos && end > begin) {
      begin += kBegin.size();
      text = decoded.substr(begin, end - begin);
    }
  }
  std::string body;
  for (char c : text) {
    if (c != '\r' && c != '\n') body += c;
  }
  return body;
}

}  // namespace tavrik::mgmt
