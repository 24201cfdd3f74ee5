// The development deployment's private side, for tests that play the
// servers: reading its files and keys, and issuing device certificates with
// its certificate authority as the management server does. Needs
// TAVRIK_DEPLOY_DIR defined by the test target.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/crypto_util.h"
#include "platform/env.h"
#include "tests/support/device_cert.h"

namespace tavrik::testing {

// A file of the deployment folder, "" (and a test failure) when unreadable.
inline std::string readDeployFile(const std::string& relative) {
  std::string text;
  EXPECT_TRUE(platform::Env::Default()
                  ->readFile(std::string(TAVRIK_DEPLOY_DIR) + "/" + relative, &text)
                  .ok())
      << relative;
  return text;
}

// A PEM private key of the deployment folder (e.g. "private/uidai_S.key").
inline EvpPkeyPtr readDeployPrivateKey(const std::string& relative) {
  const std::string pem = readDeployFile(relative);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

inline std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioContents(bio.get());
}

// The certificate the management server issues for a device key: signed by
// the dev CA, subject CN `commonName` (10 characters of prefix and the device
// code). "" (and a test failure) when it cannot be made.
inline std::string issueDeviceCert(EVP_PKEY* devicePublicKey, const std::string& commonName) {
  X509Ptr ca = readPemCertificate(readDeployFile("private/ca.crt"), 100000);
  EvpPkeyPtr caKey = readDeployPrivateKey("private/ca.key");
  if (!ca || !caKey) {
    ADD_FAILURE() << "the dev CA is unreadable";
    return "";
  }
  std::string pem = signDeviceCert(ca.get(), caKey.get(), devicePublicKey, commonName);
  if (pem.empty()) ADD_FAILURE() << "the dev CA could not sign";
  return pem;
}

}  // namespace tavrik::testing
