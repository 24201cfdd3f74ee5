// The common sequence of every Pid builder.
#include "pid/pid_builder.h"

#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>
#include <utility>

#include "core/base64.h"
#include "core/bounded_text.h"
#include "core/crypto_util.h"
#include "core/text_util.h"
#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "pid/envelope.h"
#include "pid/pid_block.h"
#include "pid/pid_proto.h"
#include "pid/pid_xml.h"
#include "pid/secure_cipher.h"

namespace tavrik::pid {
namespace {

// Returned where no library code is available to pass on.
constexpr int kFailed = -1;
// An ISO/IEC 19794-2 record with one finger view: 30 header bytes, 6 per minutia.
constexpr size_t kTemplateHeaderBytes = 30;
// A template of 30 + 6k bytes holds k minutiae; for example, 90 bytes gives (90 − 30) / 6 = 10.
constexpr size_t kMinutiaBytes = 6;
// A secure sensor's product descriptor must contain this text.
constexpr char kForcedEncryptionFlag[] = "TSX_FORCE_ENCRYPTION";

// Hex digits a-f made A-F; anything else is left as it is.
std::string upperHexDigits(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Produces two lowercase digits per byte, so a 3-byte KCV becomes 6 characters.
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// One build's working values.
class Build {
 public:
  // The configuration and certificate text are copied once here, so one build sees consistent
  // values even if the shared state changes during it.
  Build(const PidBuildContext& ctx, const PidMember& member, const CaptureRequest& request,
        PidBuildResult* result, CaptureSession* session, const DeviceIds& ids)
      : ctx_(ctx),
        m_(member),
        req_(request),
        res_(result),
        session_(session),
        ids_(ids),
        folder_(ctx.env->stateFolder()),
        config_(ctx.state->config()),
        uidaiCert_(ctx.state->flags().uidaiCert),
        keyStores_(ctx.env, ctx.log, config_.environmentCode),
        checksum_(ctx.env, ctx.log) {}

  int run();

 private:
  void log(const std::string& text) { ctx_.log->writeLog(text); }
  void progress(const char* text) {
    if (m_.progress == PidMember::kAllSteps) log(text);
  }

  int captureFingers();
  int checkSecureDevice(std::string* key);
  int captureOne(int index, const std::string& key);
  int addFinger(int index, const std::string& tmpl, int qualityScore);
  int readDeviceIdentity();
  int readCertificateExpiry();
  int deviceInfoHash();
  int assemble();
  int encrypt();
  void store();

  const PidBuildContext& ctx_;
  const PidMember& m_;
  const CaptureRequest& req_;
  PidBuildResult* res_;
  CaptureSession* session_;
  const DeviceIds& ids_;
  const std::string folder_;
  const RdConfig config_;
  const std::string uidaiCert_;
  KeyStoreFiles keyStores_;
  // The device key store, from the process-wide cache: opened once, used for
  // the device code, the certificate and every finger's signature.
  std::shared_ptr<const KeyStore> keyStore_;
  ChecksumFile checksum_;

  PidValues values_;
  std::string ci_;
  std::string pid_;  // XML text or serialized message
  std::string skey_, hmac_, data_;
  std::string nmPoints_, qScore_;
};

// With fingers, the order is checksum, capture, device identity, expiry, ts, dih, then assembly.
// Without fingers, ts is taken first and expiry is read after assembly. Encryption and storing
// always come last.
int Build::run() {
  log(m_.name);
  log("Validate UIDAI Checksum");
  if (checksum_.validateChecksum(uidaiCert_, folder_, kChecksumFile) != 0) {
    return kBuildUidaiCertInvalid;
  }
  // "P" marks a protocol-buffer block and "X" an XML block.
  res_->dataType = m_.has(kCaptureProto) ? "P" : "X";
  if (!m_.has(kCaptureBio)) values_.ts = getTimestamp(ctx_.env);

  if (m_.has(kCaptureBio)) {
    int ret = captureFingers();
    if (ret != 0) {
      // A failed capture ends the request; what was captured before is dropped.
      session_->fingers.clear();
      return ret;
    }
    if ((ret = readDeviceIdentity()) != 0) return ret;
    if ((ret = readCertificateExpiry()) != 0) return ret;
    // Taken only after the capture. It must be set before assemble and encrypt, because the finger
    // signatures and the GCM IV and additional data all read it.
    values_.ts = getTimestamp(ctx_.env);
    if ((ret = deviceInfoHash()) != 0) return ret;
  }
  int ret = assemble();
  if (ret != 0) return ret;
  if (!m_.has(kCaptureBio) && (ret = readCertificateExpiry()) != 0) return ret;
  if ((ret = encrypt()) != 0) return ret;
  store();
  log("All OK");
  return 0;
}

int Build::captureFingers() {
  session_->fingers.clear();
  log("fcount: " + req_.fCount);
  // For example, fCount "2" captures two fingers, a non-numeric fCount captures none, and "-3"
  // ends the build with -3.
  const int n = leadingInt(req_.fCount);
  if (n < 0) return n;
  std::string key;
  if (m_.has(kCaptureSecure)) {
    int ret = checkSecureDevice(&key);
    if (ret != 0) return ret;
  }
  for (int i = 0; i < n; ++i) {
    int ret = captureOne(i, key);
    if (ret != 0) return ret;
  }
  return 0;
}

// A secure sensor must declare forced encryption and hold the same key as the
// service, or its templates would not decrypt.
int Build::checkSecureDevice(std::string* key) {
  std::string descriptor;
  int ret = ctx_.device->productDescriptor(&descriptor);
  if (ret != 0) {
    log("getProductDescriptor failed: " + std::to_string(ret));
    return ret;
  }
  if (descriptor.find(kForcedEncryptionFlag) == std::string::npos) {
    log("Secure Device Expected!!");
    return kFailed;
  }
  const std::string& keyText = req_.deviceKey;
  if (keyText.empty()) {
    log("Device Key not found!!");
    return kFailed;
  }
  std::string ours;
  if ((ret = computeKcv(keyText, &ours)) != 0) {
    log("Error in Generating KCV of Device Key:" + std::to_string(ret));
    return kFailed;
  }
  std::string theirs;
  if ((ret = ctx_.device->kcv(&theirs)) != 0) {
    log("Error in Getting KCV from Device:" + std::to_string(ret));
    return kFailed;
  }
  // Only the first three device bytes are compared, as uppercase hex against the service's value.
  if (upperHexDigits(hex(theirs.substr(0, 3))) != upperHexDigits(ours)) {
    log("KCV Mismatch");
    return kFailed;
  }
  *key = deviceKeyBytes(keyText);
  return 0;
}

int Build::captureOne(int index, const std::string& key) {
  const int timeout = leadingInt(req_.timeout);
  int qualityClass = 0;
  int qualityScore = 0;
  int ret;
  if (m_.has(kCaptureSecure)) {
    // The sensor receives kSecureKeyText, while `key` is what decrypts the returned template.
    ret = ctx_.device->captureEncryptFinger(timeout, kSecureKeyText, &qualityClass, &qualityScore);
    log("CaptureEncryptFinger:" + std::to_string(ret));
  } else {
    ret = ctx_.device->captureSample(timeout, &qualityClass, &qualityScore);
    log("CaptureSample: " + std::to_string(ret));
  }
  if (ret != 0) {
    if (m_.logCaptureFailure) log("captureSample: ret!=0");
    return ret;
  }
  // Beeps once the capture succeeds, before the template is fetched.
  ctx_.env->beep();
  std::string bytes;
  if ((ret = ctx_.device->capturedTemplate(&bytes)) != 0) return ret;
  if (m_.has(kCaptureSecure)) {
    std::string plain;
    if (decryptSecureTemplate(key, bytes, &plain) != 0) return kFailed;
    bytes = std::move(plain);
  }
  return addFinger(index, bytes, qualityScore);
}

int Build::addFinger(int index, const std::string& tmpl, int qualityScore) {
  if (tmpl.size() > kMaxTemplateBytes) return kFailed;
  CapturedFinger finger;
  finger.index = index;
  // A finger with no position in the request is recorded as "UNKNOWN".
  const std::string& posh = static_cast<size_t>(index) < req_.posh.size() ? req_.posh[index] : "";
  finger.posh = boundedUtf8Copy(posh.empty() ? "UNKNOWN" : posh, kFingerPoshCopy);
  finger.templateType = "FMR";
  finger.templateBytes.assign(tmpl.begin(), tmpl.end());
  finger.length = static_cast<int>(tmpl.size());
  // Too short to hold the record headers: no minutiae to report.
  finger.nmPoints = tmpl.size() < kTemplateHeaderBytes
                        ? 0
                        : static_cast<int>((tmpl.size() - kTemplateHeaderBytes) / kMinutiaBytes);
  // Scales the 0..255 byte to a percentage: 128 gives about 50.2, which is shown as "50" after
  // assemble's rounding.
  finger.qScore = qualityScore * 100.0 / 255;
  session_->fingers.push_back(std::move(finger));
  return 0;
}

int Build::readDeviceIdentity() {
  std::string dc;
  // The key store opened here is kept in keyStore_, and assemble signs every finger with it.
  if (keyStores_.open(KeyStoreId{folder_, kKeyStoreFile}, ids_, &keyStore_) !=
          KeyStoreStatus::kOk ||
      keyStore_->deviceCode(&dc) != KeyStoreStatus::kOk) {
    log("getdeviceInfo get_CN Not OK");
    return kFailed;
  }
  // Each device field is truncated to kDeviceFieldSize, and deviceInfoHash hashes these truncated
  // values.
  res_->dc = boundedCopy(dc, kDeviceFieldSize);
  res_->dpId = boundedCopy(config_.dpId, kDeviceFieldSize);
  res_->rdsId = boundedCopy(config_.rdsId, kDeviceFieldSize);
  res_->rdsVer = boundedCopy(config_.rdsVer, kDeviceFieldSize);
  res_->mi = boundedCopy(config_.mi, kDeviceFieldSize);
  std::string mc;
  if (keyStore_->certificate(&mc) != KeyStoreStatus::kOk) {
    log("getdeviceInfo get_certificate Not OK");
    return kFailed;
  }
  res_->mc = boundedCopy(mc, kResultMcSize);
  progress("get_DeviceCert OK");
  return 0;
}

int Build::readCertificateExpiry() {
  std::string expiry;
  if (getUidaiCertExpiry(uidaiCert_, &expiry) != 0) {
    log("GetExpiry Error");
    return kFailed;
  }
  ci_ = formatExpiry(expiry);
  progress("Uidai expiry OK");
  return 0;
}

// dih binds the block to this device: the hash of the device values and of
// the serial number's hash.
int Build::deviceInfoHash() {
  std::string serialHash;
  if (base64Encode(sha256(ids_.serialNumber), &serialHash) != 0) {
    log("base64 Error");
    return kFailed;
  }
  progress("Idhash OK");
  // The fixed order dpId, rdsId, rdsVer, dc, mi, serial hash decides the digest; reordering the
  // fields would give a different dih.
  const std::string info =
      res_->dpId + res_->rdsId + res_->rdsVer + res_->dc + res_->mi + serialHash;
  progress("Dih OK");
  if (base64Encode(sha256(info), &values_.dih) != 0) {
    log("base64 Error");
    return kFailed;
  }
  progress("Sha256Dih OK");
  return 0;
}

int Build::assemble() {
  values_.ver = req_.pidVer;
  values_.wadh = req_.wadh;
  values_.withDemo = m_.has(kCaptureDemo);
  values_.withBios = m_.has(kCaptureBio);
  values_.withPv = m_.has(kCaptureOtp);
  values_.otp = req_.otp;
  values_.demo = DemoValues{req_.lang, req_.pi, req_.pa, req_.pfa};
  if (m_.has(kCaptureBio)) {
    std::ostringstream points, scores;
    // Fixed notation with precision 0 rounds each score to a whole number.
    scores << std::fixed << std::setprecision(0);
    for (const CapturedFinger& f : session_->fingers) {
      points << f.nmPoints << ",";
      scores << f.qScore << ",";
      BioValues bio;
      bio.type = f.templateType;
      bio.posh = f.posh;
      bio.content.assign(f.templateBytes.begin(), f.templateBytes.end());
      // Signature input: SHA-256 of the template, ts, device code.
      const std::string input = sha256(bio.content) + values_.ts + res_->dc;
      std::string signature;
      // Only the finger path opens the key store, so this check stops a signature from being
      // attempted without one.
      if (!keyStore_ || keyStore_->sign(input, &signature) != KeyStoreStatus::kOk) {
        return kFailed;
      }
      if (base64Encode(signature, &bio.bs) != 0) {
        log("base64 Error");
        return kFailed;
      }
      values_.bios.push_back(std::move(bio));
    }
    nmPoints_ = points.str();
    qScore_ = scores.str();
    // Drops the trailing comma, so "10,12," becomes "10,12"; with no fingers both strings stay
    // empty.
    if (!nmPoints_.empty()) nmPoints_.pop_back();
    if (!qScore_.empty()) qScore_.pop_back();
  }
  if (m_.has(kCaptureProto)) {
    if (!serializePidProto(values_, &pid_)) return kFailed;
  } else if (writePidXml(values_, &pid_) != 0) {
    log("base64 Error");
    return kFailed;
  }
  if (m_.progress != PidMember::kQuiet) log("raw PId OK");
  return 0;
}

int Build::encrypt() {
  std::string sessionKey;
  EnvelopeStatus status = encryptSessionKey(uidaiCert_, &sessionKey, &skey_);
  if (status != EnvelopeStatus::kOk) {
    if (status == EnvelopeStatus::kRsaBase64Failed) {
      log("EncodedEncryptedSessKey - RSA_BASE64_FAILED");
    }
    return kFailed;
  }
  const std::string digest = sha256(pid_);
  // An empty digest is treated as an AES failure, so no hmac is produced.
  status = digest.empty() ? EnvelopeStatus::kAesEncryptFailed
                          : encryptHmac(digest, sessionKey, values_.ts, &hmac_);
  if (status != EnvelopeStatus::kOk) {
    log(std::string("EncodedEncryptedhmac - ") + envelopeStatusText(status));
    return kFailed;
  }
  status = encryptPidData(pid_, sessionKey, values_.ts, &data_);
  if (status != EnvelopeStatus::kOk) {
    log(std::string("EncodedEncryptedpiddata - ") + envelopeStatusText(status));
    return kFailed;
  }
  return 0;
}

void Build::store() {
  res_->ci = ci_;
  res_->skey = skey_;
  res_->hmac = hmac_;
  res_->data = data_;
  // "0" in errCode marks success, and errInfo is cleared with it.
  res_->errCode = "0";
  res_->errInfo.clear();
  res_->fCount = boundedCopy(req_.fCount, kResultCodeSize);
  res_->fType = boundedCopy(req_.fType, kResultCodeSize);
  res_->iCount = boundedCopy(req_.iCount, kResultCodeSize);
  res_->pCount = boundedCopy(req_.pCount, kResultCodeSize);
  res_->nmPoints = nmPoints_;
  res_->qScore = qScore_;
  if (m_.echoPageOptions) {
    res_->pgCount = req_.pgCount;
    // Converts seconds to milliseconds: "5" becomes "5000", and zero or non-numeric text gives an
    // empty value.
    const long timeoutMs = static_cast<long>(leadingInt(req_.pTimeout)) * 1000;
    res_->pTimeout = timeoutMs > 0 ? std::to_string(timeoutMs) : "";
  }
}

}  // namespace

// Each call gets a new Build, so working values never carry over between requests; only the
// session's fingers outlive the call.
int buildPid(const PidBuildContext& ctx, const PidMember& member, const CaptureRequest& request,
             PidBuildResult* result, CaptureSession* session, const DeviceIds& ids) {
  return Build(ctx, member, request, result, session, ids).run();
}

}  // namespace tavrik::pid
