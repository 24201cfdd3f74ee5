// Issuing a device certificate with a certificate authority, as the
// management server does at registration. Free of the test framework, so the
// benchmark programs can make a registered key store with it too.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/crypto_util.h"

namespace tavrik::testing {

// PEM of a certificate for `devicePublicKey` with subject CN `commonName`,
// signed by `ca`/`caKey`, valid for a year from an hour ago; "" on failure.
inline std::string signDeviceCert(X509* ca, EVP_PKEY* caKey, EVP_PKEY* devicePublicKey,
                                  const std::string& commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return "";
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), devicePublicKey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  if (X509_sign(cert.get(), caKey, EVP_sha256()) <= 0) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return "";
  return bioContents(bio.get());
}

}  // namespace tavrik::testing
