#include "tests/pid/pid_fixture.h"

#include <openssl/bn.h>

namespace tavrik::pid::testing {
namespace {

using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME, X509_NAME_free>>;

EvpPkeyPtr readPrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioContents(bio.get());
}

// A device certificate for `publicKey` as the management server issues it:
// signed by the dev CA, common name "TAVRIKDEV-" and the device code.
std::string issueDeviceCert(EVP_PKEY* publicKey) {
  X509Ptr ca = readPemCertificate(readDeployFile("private/ca.crt"), 100000);
  EvpPkeyPtr caKey = readPrivateKey(readDeployFile("private/ca.key"));
  if (!ca || !caKey) return "";
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509NamePtr name(X509_NAME_new());
  const std::string cn = std::string("TAVRIKDEV-") + kDeviceCode;
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), publicKey);
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) return "";
  return certPem(cert.get());
}

}  // namespace

void PidBuildFixture::SetUpTestSuite() {
  tavrik::testing::TestEnv setupEnv;
  RdLog setupLog(&setupEnv);
  KeyStore store(&setupEnv, &setupLog, "S");
  const std::string folder = setupEnv.programFolder();
  ASSERT_EQ(0, store.GenerateKeyStore(kHostId, kSerial, folder, kKeyStoreFile));
  std::string certB64, selfSigned;
  ASSERT_EQ(0, store.get_certificate(folder, kKeyStoreFile, kHostId, kSerial, &certB64));
  ASSERT_EQ(0, base64Decode(certB64, &selfSigned));
  X509Ptr self = readPemCertificate(selfSigned, 100000);
  ASSERT_TRUE(self);
  const std::string deviceCert = issueDeviceCert(X509_get0_pubkey(self.get()));
  ASSERT_FALSE(deviceCert.empty());
  ASSERT_EQ(0, store.UpdateP12(kHostId, kSerial, folder, kKeyStoreFile, deviceCert,
                               readDeployFile("private/ca.crt")));
  ASSERT_TRUE(setupEnv.readFile(folder + kKeyStoreFile, &keyStoreFile()));
}

OpenedPid PidBuildFixture::open(const PidBuildResult& r) {
  OpenedPid out;
  EvpPkeyPtr uidai = readPrivateKey(readDeployFile("private/uidai_S.key"));
  EXPECT_TRUE(uidai);
  if (!uidai) return out;
  std::string wrapped, data, hmac;
  EXPECT_EQ(0, base64Decode(r.skey, &wrapped));
  EXPECT_EQ(0, base64Decode(r.data, &data));
  EXPECT_EQ(0, base64Decode(r.hmac, &hmac));
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(uidai.get(), nullptr));
  EXPECT_EQ(1, EVP_PKEY_decrypt_init(pctx.get()));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING));
  std::string key(512, '\0');
  size_t keyLen = key.size();
  EXPECT_EQ(
      1, EVP_PKEY_decrypt(pctx.get(), reinterpret_cast<unsigned char*>(key.data()), &keyLen,
                          reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()));
  key.resize(keyLen);
  EXPECT_EQ(kSessionKeySize, key.size());
  if (data.size() < kTsSize + kGcmTagSize) {
    ADD_FAILURE() << "data too short";
    return out;
  }
  out.ts = data.substr(0, kTsSize);
  EXPECT_EQ(0, aesGcmDecrypt(key, gcmIvFromTs(out.ts), gcmAadFromTs(out.ts), data.substr(kTsSize),
                             &out.pid));
  std::string digest;
  EXPECT_EQ(0, aesGcmDecrypt(key, gcmIvFromTs(out.ts), gcmAadFromTs(out.ts), hmac, &digest));
  EXPECT_EQ(sha256(out.pid), digest);
  return out;
}

bool PidBuildFixture::verifyBs(const PidBuildResult& r, const std::string& tmpl,
                               const std::string& ts, const std::string& bs) {
  std::string pem, signature;
  if (base64Decode(r.mc, &pem) != 0 || base64Decode(bs, &signature) != 0) return false;
  X509Ptr cert = readPemCertificate(pem, 100000);
  if (!cert) return false;
  // The key store signs the signature input with SHA-256 and RSA.
  const std::string message = sha256(tmpl) + ts + r.dc;
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr,
                              X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace tavrik::pid::testing
