/*
 * Wraps OpenSSL calls in owning pointers. The PEM readers parse through a memory BIO built over
 * the caller's text, and bioContents copies out what a memory BIO holds.
 */
#include "core/crypto_util.h"

#include <openssl/pem.h>

#include <algorithm>
#include <climits>

namespace tavrik {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On any digest failure the result is empty, never a partial digest.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), length);
}

namespace {

BioPtr memoryReader(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so a longer text is refused rather than cut.
  if (text.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

X509Ptr readPemCertificate(std::string_view pem, size_t maxChars) {
  // Without a NUL, find returns npos and min falls to maxChars; substr then clamps to the text's
  // size.
  pem = pem.substr(0, std::min(pem.find('\0'), maxChars));
  BioPtr bio = memoryReader(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr readPemPublicKey(std::string_view pem) {
  BioPtr bio = memoryReader(pem);
  if (!bio) return nullptr;
  return EvpPkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

std::string bioContents(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // A length of zero or less, or no data pointer, gives an empty string.
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace tavrik
