/*
 * Runs both key-rotation operations through one shared exchange. Each entry point reads or creates
 * the key store, takes its certificate and derives the Base64 modulus and exponent. It then calls
 * exchange with a Variant that picks the signing and offered key stores. Exchange signs and sends
 * the POST, verifies the answer, stores the UIDAI checksum, updates the offered store, signs and
 * sends the PUT, and finally swaps the key stores. Every failure goes through fail, which marks
 * the service not ready and, after registration, deletes the unfinished stores.
 */
#include "mgmt/key_rotation.h"

#include "core/base64.h"
#include "core/bounded_text.h"
#include "core/crypto_util.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "mgmt/cert_pem.h"
#include "mgmt/exchange_failure.h"
#include "mgmt/json_text.h"
#include "mgmt/server_error.h"
#include "mgmt/server_signature.h"

namespace tavrik::mgmt {
namespace {

// Size passed to boundedCopy for each answer value, on top of the cut that parseJSONResponse
// already makes with its default capacity.
constexpr size_t kAnswerValueSize = 3000;
// Raw byte bounds on the modulus and exponent that get_Mod_Exp extracts, checked before Base64
// encoding; a larger key is refused.
constexpr size_t kModulusMax = 256;
constexpr size_t kExponentMax = 10;

// The two operations share the exchange and differ in these points.
struct Variant {
  // Decides whether fail deletes the temporary and new key stores.
  bool afterRegistration;
  std::string signingStore;   // key store whose key signs the POST
  // On command this equals signingStore and files.keyStore, which also makes exchange skip the
  // final ReplaceKeyStore.
  std::string offeredStore;   // key store of the offered key, which gets the certificate
  const char* putSignFailed;  // log line of a failed PUT signature
};

// What the exchange needs about the device.
struct Device {
  std::string hostId;
  std::string serialNo;
  // Empty on command until get_CN fills it from the key store.
  std::string deviceCode;
};

// A failure: status, one log line (none for an empty text) and, after
// registration, its unfinished key stores removed, so the next pass registers
// from the start. The device key store is never removed on a failure.
int fail(const ExchangeContext& ctx, const DeviceFiles& files, const Variant& v,
         const std::string& logLine) {
  // The service is marked not ready first, whatever failed.
  setNotReady(ctx);
  if (!logLine.empty()) ctx.log->writeLog(logLine);
  if (v.afterRegistration) {
    removeDeviceFile(ctx, files, files.tempKeyStore);
    removeDeviceFile(ctx, files, files.newKeyStore);
  }
  return -1;
}

// A missing key and an empty value both give an empty string, so the signed answer text simply
// lacks that part.
std::string lookup(const std::string& answer, const char* key) {
  std::string value;
  if (parseJSONResponse(answer, key, &value) != 0) return {};
  return boundedCopy(value, kAnswerValueSize);
}

// Modulus and exponent, Base64 each, of the key in a key-store certificate
// as get_certificate hands it out.
bool publicKeyOf(const std::string& certificate, std::string* modulusB64,
                 std::string* exponentB64) {
  std::string modulus, exponent;
  // The body of the key-store certificate is taken out and wrapped as PEM again before get_Mod_Exp
  // reads it.
  std::string pem = wrapCertificatePem(certificateBody(certificate));
  // Evaluation stops at the first failed step, so a too-long modulus never reaches Base64
  // encoding.
  return get_Mod_Exp(pem, &modulus, &exponent) == 0 && modulus.size() <= kModulusMax &&
         exponent.size() <= kExponentMax && base64Encode(modulus, modulusB64) == 0 &&
         base64Encode(exponent, exponentB64) == 0;
}

// The POST, the installation of its answer and the PUT.
int exchange(const ExchangeContext& ctx, KeyStoreFiles& store, const DeviceFiles& files,
             const Device& d, const std::string& modulusB64, const std::string& exponentB64,
             const RdServerUrls& urls, const RdConfig& config, const Variant& v) {
  std::string localTime, ms;
  // ms goes both into the signed text and into the body's timestamp field, so the two carry the
  // same value.
  getTimestampMs(ctx.env, &localTime, &ms);
  std::string signature, signatureB64;
  // The signed fields are concatenated without separators in a fixed order: model id, device code,
  // timestamp, modulus, exponent.
  std::string signedPost = config.mi + d.deviceCode + ms + modulusB64 + exponentB64;
  if (store.DigitalSignature_Calculate(KeyStoreId{files.folder, v.signingStore},
                                       DeviceIds{d.hostId, d.serialNo}, signedPost,
                                       &signature) != 0 ||
      base64Encode(signature, &signatureB64) != 0) {
    return fail(ctx, files, v, "KeyRotate POST- DigitalSignature_Calculate failed");
  }

  std::string body = buildKeyRotationPost(config, d.deviceCode, ms, modulusB64, exponentB64,
                                          signatureB64, d.hostId);
  std::string answer;
  // On failure the answer text, if any, goes to logExchangeFailure, and fail then logs nothing
  // further.
  TransportResult rc = ctx.transport->postToServer_keyRotate_POST(body, &answer, config, urls);
  if (rc != TransportResult::kOk) {
    logExchangeFailure(ctx, "postToServer_keyRotate_POST: ", rc, answer);
    return fail(ctx, files, v, "");
  }

  // The answer is checked before anything of it is installed: the device
  // certificate and the checksum must never come from an unsigned answer.
  KeyRotationAnswer a = readKeyRotationAnswer(answer);
  // The signed text is built from the looked-up values, so a value cut at the lookup limit is
  // verified in its cut form.
  if (!verifyServerSignature(config.mgmtPublicKey, keyRotationAnswerSignedText(a), a.signature)) {
    return fail(ctx, files, v, "key_rotate POST - Digital Signature validation failed");
  }
  // CR LF is removed here as in keyRotationAnswerSignedText, so the installed certificate matches
  // the text that was verified.
  std::string devicePem = wrapCertificatePem(removeCrLf(a.signedDeviceCert));
  std::string uidaiPem = wrapCertificatePem(removeCrLf(a.uidaiCert));
  ChecksumFile checksum(ctx.env, ctx.log);
  // The checksum is written before UpdateP12, and a later failure does not remove it.
  if (checksum.storeChecksum(uidaiPem, files.folder, kChecksumFile) != 0) {
    return fail(ctx, files, v, "");
  }
  // After registration the certificate goes into the new key store; on command it goes back into
  // the device key store.
  if (store.UpdateP12(KeyStoreId{files.folder, v.offeredStore}, DeviceIds{d.hostId, d.serialNo},
                      devicePem, uidaiPem) != 0) {
    return fail(ctx, files, v, "KeyRotate POST- UpdateP12 failed");
  }

  std::string ms3;
  // A fresh timestamp is taken for the PUT; localTime is overwritten and not used.
  getTimestampMs(ctx.env, &localTime, &ms3);
  // The order matches the PUT body, so the literal status "success" and the server's own
  // errorMessage are signed exactly as sent.
  std::string signedPut = config.mi + d.deviceCode + ms3 + a.txnId + "success" + a.errorMessage;
  signature.clear();
  signatureB64.clear();
  // The PUT is signed with the key that has just been certified, not with the key that signed the
  // POST.
  if (store.DigitalSignature_Calculate(KeyStoreId{files.folder, v.offeredStore},
                                       DeviceIds{d.hostId, d.serialNo}, signedPut,
                                       &signature) != 0 ||
      base64Encode(signature, &signatureB64) != 0) {
    return fail(ctx, files, v, v.putSignFailed);
  }
  body = buildKeyRotationPut(config, d.deviceCode, ms3, a.txnId, a.errorMessage, signatureB64,
                             d.hostId);
  answer.clear();
  // The txnId from the verified answer names the transaction in the PUT.
  rc =
      ctx.transport->postToServer_keyRotate_PUT(a.txnId, d.deviceCode, body, &answer, config, urls);
  if (rc != TransportResult::kOk) {
    logExchangeFailure(ctx, "postToServer_keyRotate_PUT: ", rc, answer);
    return fail(ctx, files, v, "");
  }
  // Confirmed: only now does the new key become the device key store.
  if (v.offeredStore != files.keyStore &&
      store.ReplaceKeyStore(files.folder, v.offeredStore, files.keyStore) != 0) {
    return fail(ctx, files, v, "KeyRotate - installing the key store failed");
  }
  return 0;
}

}  // namespace

// Each value is found independently by text search at the first place its key text appears
// anywhere in the answer, then cut to kAnswerValueSize.
KeyRotationAnswer readKeyRotationAnswer(const std::string& answer) {
  KeyRotationAnswer a;
  a.status = lookup(answer, "status");
  a.txnId = lookup(answer, "txnId");
  a.uidaiCert = lookup(answer, "uidaiCert");
  a.uidaiKeyModulas = lookup(answer, "uidaiKeyModulas");
  a.uidaiKeyPublicExponent = lookup(answer, "uidaiKeyPublicExponent");
  a.uidaiCI = lookup(answer, "uidaiCI");
  a.signedDeviceCert = lookup(answer, "signedDeviceCert");
  a.deviceCode = lookup(answer, "deviceCode");
  a.timestamp = lookup(answer, "timestamp");
  a.uidaiPreProdCI = lookup(answer, "uidaiPreProdCI");
  a.uidaiPreProdKeyModulas = lookup(answer, "uidaiPreProdKeyModulas");
  a.uidaiPreProdKeyPublicExponent = lookup(answer, "uidaiPreProdKeyPublicExponent");
  a.errorCode = lookup(answer, "errorCode");
  a.errorMessage = lookup(answer, "errorMessage");
  a.signature = lookup(answer, "signature");
  return a;
}

// errorCode, errorMessage, uidaiCert and the signature itself are left out; the remaining values
// are concatenated in this fixed order without separators.
std::string keyRotationAnswerSignedText(const KeyRotationAnswer& a) {
  return a.txnId + a.status + a.uidaiKeyModulas + a.uidaiKeyPublicExponent + a.uidaiCI +
         removeCrLf(a.signedDeviceCert) + a.deviceCode + a.timestamp + a.uidaiPreProdCI +
         a.uidaiPreProdKeyModulas + a.uidaiPreProdKeyPublicExponent;
}

// Values are inserted verbatim with no escaping; the timestamp is written unquoted, as a number.
std::string buildKeyRotationPost(const RdConfig& config, const std::string& deviceCode,
                                 const std::string& ms, const std::string& modulusB64,
                                 const std::string& exponentB64, const std::string& signatureB64,
                                 const std::string& hostId) {
  std::string b;
  b += "{\"deviceKeyData\":{\"modelId\": \"" + config.mi;
  b += "\", \"deviceCode\": \"" + deviceCode;
  b += "\", \"timestamp\":" + ms;
  b += ", \"newDeviceKeyModulas\": \"" + modulusB64;
  b += "\", \"newDeviceKeyPublicExponent\": \"" + exponentB64;
  b += "\", \"signature\":\"" + signatureB64;
  b += "\"}, \"keyGenType\": \"clientSide\", \"tenantPublicKeyId\": \"" + config.tenantPublicKeyId;
  b += "\", \"complianceLevel\": \"L0\", \"hostId\": \"" + hostId;
  b += "\", \"rdServiceVersion\": \"" + config.rdsVer;
  b += "\"}";
  return b;
}

// Same layout as the POST, but status is always "success" and no rdServiceVersion is sent.
std::string buildKeyRotationPut(const RdConfig& config, const std::string& deviceCode,
                                const std::string& ms, const std::string& txnId,
                                const std::string& errorMessage, const std::string& signatureB64,
                                const std::string& hostId) {
  std::string b;
  b += "{\"deviceKeyData\":{\"modelId\": \"" + config.mi;
  b += "\", \"deviceCode\": \"" + deviceCode;
  b += "\", \"timestamp\":" + ms;
  b += ", \"txnId\": \"" + txnId;
  b += "\", \"status\": \"success";
  b += "\", \"errorMessage\":\"" + errorMessage;
  b += "\", \"signature\":\"" + signatureB64;
  b += "\"}, \"keyGenType\": \"clientSide\", \"tenantPublicKeyId\": \"" + config.tenantPublicKeyId;
  b += "\", \"complianceLevel\": \"L0\", \"hostId\": \"" + hostId;
  b += "\"}";
  return b;
}

// The new key store is generated first, and from then on every failure deletes it together with
// the temporary store.
int rotateKeyAfterRegistration(const ExchangeContext& ctx, const DeviceFiles& files,
                               const std::string& hostId, const std::string& serialNo,
                               const std::string& deviceCode, const RdServerUrls& urls,
                               RdConfig config) {
  // Signs with the registration key of the temporary store and offers the newly generated store.
  Variant v{true, files.tempKeyStore, files.newKeyStore, "DigitalSignature_Calculate failed"};
  Device d{hostId, serialNo, deviceCode};
  KeyStoreFiles store(ctx.env, ctx.log, config.environmentCode);
  if (store.GenerateKeyStore(KeyStoreId{files.folder, files.newKeyStore},
                             DeviceIds{hostId, serialNo}) != 0) {
    return fail(ctx, files, v, "postToServer registration Failed");
  }
  std::string certificate;
  if (store.get_certificate(KeyStoreId{files.folder, files.newKeyStore},
                            DeviceIds{hostId, serialNo}, &certificate) != 0) {
    return fail(ctx, files, v, "Register_Key_rotate_get_certificate failed");
  }
  std::string modulusB64, exponentB64;
  if (!publicKeyOf(certificate, &modulusB64, &exponentB64)) {
    return fail(ctx, files, v, "Register_Key_rotate_mod_exp failed");
  }
  return exchange(ctx, store, files, d, modulusB64, exponentB64, urls, config, v);
}

// The device code comes from the certificate's CN, and the server URLs are read only after the key
// checks have passed.
int rotateKeyOnCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                       const std::string& hostId, const std::string& serialNo, RdConfig config) {
  // The signing and offered stores are both the device key store, and fail deletes no file.
  Variant v{false, files.keyStore, files.keyStore, "key_rotation Digital Signature failed"};
  Device d{hostId, serialNo, ""};
  KeyStoreFiles store(ctx.env, ctx.log, config.environmentCode);
  std::string certificate;
  if (store.get_certificate(KeyStoreId{files.folder, files.keyStore}, DeviceIds{hostId, serialNo},
                            &certificate) != 0) {
    return fail(ctx, files, v, "Register_Key_rotate_get_certificate failed");
  }
  if (store.get_CN(KeyStoreId{files.folder, files.keyStore}, DeviceIds{hostId, serialNo},
                   &d.deviceCode) != 0) {
    return fail(ctx, files, v, "Register_Key_rotate_get_CN failed");
  }
  std::string modulusB64, exponentB64;
  if (!publicKeyOf(certificate, &modulusB64, &exponentB64)) {
    return fail(ctx, files, v, "Register_Key_rotate_mod_exp failed");
  }
  RdServerUrls urls;
  if (readServerUrls(ctx.env, ctx.env->configFolder(), &urls) != 0) {
    return fail(ctx, files, v, "Telemetry - Error in Fetching Management Server URL");
  }
  return exchange(ctx, store, files, d, modulusB64, exponentB64, urls, config, v);
}

}  // namespace tavrik::mgmt
