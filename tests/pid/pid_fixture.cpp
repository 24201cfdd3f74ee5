/*
 * Builds the suite-wide key store and opens build results the way the server would. SetUpTestSuite
 * generates one key store, reads back its self-signed certificate, and has the dev CA issue a
 * device certificate over the same public key with CN "TAVRIKDEV-" plus the device code. It
 * installs that certificate and keeps the key store bytes in the static keyStoreFile, which every
 * SetUp copies into its program folder. open RSA-unwraps skey with the dev UIDAI key, splits ts
 * off data, and GCM-decrypts both data and hmac with ts-derived IV and AAD, requiring the digest
 * to equal SHA-256 of the Pid. verifyBs checks a bs against the certificate carried in mc.
 */
#include "tests/pid/pid_fixture.h"

namespace tavrik::pid::testing {

void PidBuildFixture::SetUpTestSuite() {
  // This environment is local and discarded; only the key store bytes saved below outlive the
  // suite setup.
  tavrik::testing::TestEnv setupEnv;
  RdLog setupLog(&setupEnv);
  KeyStoreFiles store(&setupEnv, &setupLog, "S");
  const std::string folder = setupEnv.programFolder();
  ASSERT_EQ(0,
            store.GenerateKeyStore(KeyStoreId{folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial}));
  std::string certB64, selfSigned;
  ASSERT_EQ(0, store.get_certificate(KeyStoreId{folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial},
                                     &certB64));
  ASSERT_EQ(0, base64Decode(certB64, &selfSigned));
  X509Ptr self = readPemCertificate(selfSigned, 100000);
  ASSERT_TRUE(self);
  // Issued as the management server does: CN "TAVRIKDEV-" and the device code.
  const std::string deviceCert = tavrik::testing::issueDeviceCert(
      X509_get0_pubkey(self.get()), std::string("TAVRIKDEV-") + kDeviceCode);
  ASSERT_FALSE(deviceCert.empty());
  ASSERT_EQ(0, store.UpdateP12(KeyStoreId{folder, kKeyStoreFile}, DeviceIds{kHostId, kSerial},
                               deviceCert, tavrik::testing::readDeployFile("private/ca.crt")));
  ASSERT_TRUE(setupEnv.readFile(folder + kKeyStoreFile, &keyStoreFile()).ok());
}

OpenedPid PidBuildFixture::open(const PidBuildResult& r) {
  OpenedPid out;
  EvpPkeyPtr uidai = tavrik::testing::readDeployPrivateKey("private/uidai_S.key");
  EXPECT_TRUE(uidai);
  if (!uidai) return out;
  std::string wrapped, data, hmac;
  EXPECT_EQ(0, base64Decode(r.skey, &wrapped));
  EXPECT_EQ(0, base64Decode(r.data, &data));
  EXPECT_EQ(0, base64Decode(r.hmac, &hmac));
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(uidai.get(), nullptr));
  EXPECT_EQ(1, EVP_PKEY_decrypt_init(pctx.get()));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING));
  // 512 bytes holds the unwrapped output of any RSA key up to 4096 bits; decrypt then sets keyLen
  // to the real length.
  std::string key(512, '\0');
  size_t keyLen = key.size();
  EXPECT_EQ(
      1, EVP_PKEY_decrypt(pctx.get(), reinterpret_cast<unsigned char*>(key.data()), &keyLen,
                          reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()));
  key.resize(keyLen);
  EXPECT_EQ(kSessionKeySize, key.size());
  // data is the ts prefix followed by ciphertext and tag, so anything shorter cannot hold both.
  if (data.size() < kTsSize + kGcmTagSize) {
    ADD_FAILURE() << "data too short";
    return out;
  }
  out.ts = data.substr(0, kTsSize);
  // IV and AAD come from ts, so a ts altered in transit makes decryption fail.
  EXPECT_EQ(0, aesGcmDecrypt(key, gcmIvFromTs(out.ts), gcmAadFromTs(out.ts), data.substr(kTsSize),
                             &out.pid));
  std::string digest;
  // hmac is sealed with the same key, IV and AAD as the Pid.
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
  // Only a return of 1 counts. A mismatch (0) or an error (negative) both yield false.
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr,
                              X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace tavrik::pid::testing
