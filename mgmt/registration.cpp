#include "mgmt/registration.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "core/base64.h"
#include "core/bounded_text.h"
#include "keystore/key_store.h"
#include "mgmt/cert_pem.h"
#include "mgmt/exchange_failure.h"
#include "mgmt/host_commands.h"
#include "mgmt/json_text.h"
#include "mgmt/key_rotation.h"
#include "mgmt/registration_data.h"
#include "mgmt/server_commands.h"
#include "mgmt/server_error.h"
#include "mgmt/telemetry_body.h"
#include "pid/envelope.h"

namespace tavrik::mgmt {
namespace {

constexpr char kTokenPrompt[] = "To register your device\nPlease enter mandatory One Time Token";
// The dialog's edit hands over at most 24 characters.
constexpr size_t kDialogTextSize = 25;
constexpr size_t kDeviceCodeSize = 50;
constexpr size_t kModulusMax = 256;
constexpr size_t kExponentMax = 10;

// A failed step: status, its log line, and the files it leaves behind removed.
// The key store itself is never touched here: registration writes it only at
// its very end, so whatever is there was there before.
int fail(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& logLine,
         bool removeTemp, bool removeNew) {
  setNotReady(ctx);
  if (!logLine.empty()) ctx.log->writeLog(logLine);
  if (removeTemp) removeDeviceFile(ctx, files, files.tempKeyStore);
  if (removeNew) removeDeviceFile(ctx, files, files.newKeyStore);
  return -1;
}

// The token to send: the placeholder, or what the user types when the server
// asked for a one-time token. False when the dialog was cancelled or nobody
// typed anything: the question stays open (the flag stays set) for next time.
bool chooseToken(const ExchangeContext& ctx, std::string* token) {
  ServiceState& s = *ctx.state;
  if (s.otpFlag != 1) {
    *token = kPlaceholderToken;
    s.placeholderFlag = 1;
    return true;
  }
  s.placeholderFlag = 0;
  std::string typed;
  if (!ctx.env->ui().askToken(kTokenPrompt, &typed)) typed.clear();
  typed = boundedCopy(typed, kDialogTextSize);
  if (typed.empty()) {
    ctx.log->writeLog("Registration - no One Time Token given");
    return false;
  }
  *token = boundedCopy(typed, kTokenSize);
  return true;
}

// A refused registration: log it, and after "not whitelisted" to the
// placeholder token, tell the user and ask for the token next time.
void reportRefusal(const ExchangeContext& ctx, TransportResult rc, const std::string& answer) {
  std::string message;
  if (parseJSONResponse(answer, "errorMessage", &message) != 0) message.clear();
  ctx.log->writeLog("postToServer registration: " + message);
  if (isTransportError(rc)) {
    ctx.log->writeLog(std::string("Tavrik RD Registration Error: ") + transportResultText(rc));
    return;
  }
  std::string code;
  if (parseJSONResponse(answer, "errorCode", &code) != 0) code.clear();
  if (std::atoi(code.c_str()) == kNotWhitelisted && ctx.state->placeholderFlag == 1) {
    ctx.env->ui().messageBox("Tavrik RD Registration Error",
                             "Your Device is not Whitelisted in Management Server.\n Press OK to "
                             "Register the Device Manually by Entering the OTP ",
                             platform::DialogButtons::kOk, platform::DialogIcon::kError);
    ctx.state->otpFlag = 1;
    ctx.state->whitelistNotice = 1;
    return;
  }
  ctx.log->writeLog("Tavrik RD Registration Error: " + message);
}

// Polls telemetry until the server orders the first key rotation. Returns the
// answer carrying "_RDM_RotateKey", or -1 after a failed request or when the
// rounds run out.
int awaitRotation(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& body,
                  const RdConfig& config, const RdServerUrls& urls, std::string* answer) {
  for (int round = 0; round < kRotationRounds; ++round) {
    answer->clear();
    TransportResult rc = ctx.transport->postToServer_Telemetry(body, answer, config, urls);
    if (rc != TransportResult::kOk) {
      logExchangeFailure(ctx, "postToServer_Telemetry: ", rc, *answer);
      return fail(ctx, files, "", true, true);
    }
    std::string region;
    if (commandRegion(*answer, "deviceCommands", &region) &&
        isCommand(deviceCommandName(region), "_RDM_RotateKey")) {
      return 0;
    }
  }
  return fail(ctx, files, "", true, true);
}

// A fresh key pair in the temporary key store, its public key and the hash
// of the serial number into `id`. 0, or -1 after fail().
int makeTemporaryKey(const ExchangeContext& ctx, const DeviceFiles& files,
                     const std::string& hostId, const std::string& serialNo, const RdConfig& config,
                     RegistrationIdentity* id) {
  KeyStoreFiles store(ctx.env, ctx.log, config.environmentCode);
  if (store.GenerateKeyStore(KeyStoreId{files.folder, files.tempKeyStore},
                             DeviceIds{hostId, serialNo}) != 0) {
    return fail(ctx, files, "Register - GenerateKeyStore failed", true, true);
  }
  std::string certificate;
  if (store.get_certificate(KeyStoreId{files.folder, files.tempKeyStore},
                            DeviceIds{hostId, serialNo}, &certificate) != 0) {
    return fail(ctx, files, "Register - unsigned device certificate failed", true, true);
  }
  std::string modulus, exponent;
  if (get_Mod_Exp(wrapCertificatePem(certificateBody(certificate)), &modulus, &exponent) != 0 ||
      modulus.size() > kModulusMax || exponent.size() > kExponentMax ||
      base64Encode(modulus, &id->modulusB64) != 0 ||
      base64Encode(exponent, &id->exponentB64) != 0) {
    return fail(ctx, files, "Register - get_Mod_Exp failed", true, false);
  }
  id->idHash = serialNumberHash(serialNo);
  if (id->idHash.empty()) return fail(ctx, files, "Register - IdHash base64 failed", true, false);
  return 0;
}

// The device code in the server's sealed reply. 0, or -1 after fail().
int readDeviceCode(const ExchangeContext& ctx, const DeviceFiles& files,
                   const std::string& sessionKey, const std::string& ts, const std::string& answer,
                   std::string* deviceCode) {
  std::string sealed, reply;
  if (parseJSONResponse(answer, "registerDeviceData", &sealed) != 0) {
    return fail(ctx, files, "parseJSONResponse Failed", true, false);
  }
  if (!decryptRegistrationReply(sessionKey, ts, sealed, &reply)) {
    ctx.log->writeLog("Registration - AES_DECRYPT_FAILED");
    return fail(ctx, files, "uid_get_aes_decrypted_data_Telemetry failed", true, false);
  }
  if (parseJSONResponse(reply, "deviceCode", deviceCode) != 0) {
    return fail(ctx, files, "parseJSONResponse deviceCode failed", true, false);
  }
  *deviceCode = boundedCopy(*deviceCode, kDeviceCodeSize);
  return 0;
}

}  // namespace

int registerDevice(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& hostId,
                   const std::string& serialNo, RdConfig config) {
  ServiceState& s = *ctx.state;
  RegistrationIdentity id;
  id.serialNo = serialNo;
  id.hostId = hostId;
  if (!chooseToken(ctx, &id.token)) {
    setNotReady(ctx);
    return kTokenNotGiven;
  }

  if (makeTemporaryKey(ctx, files, hostId, serialNo, config, &id) != 0) return -1;

  std::string ts;
  getTimestampMs(ctx.env, &ts, &id.ms);
  std::string data = buildRegistrationData(config, id);

  unsigned char keyBytes[kSessionKeySize];
  std::string sessionKey, encSessionKey, encData;
  if (RAND_bytes(keyBytes, sizeof keyBytes) == 1) {
    sessionKey.assign(reinterpret_cast<const char*>(keyBytes), sizeof keyBytes);
  }
  if (sessionKey.empty() ||
      !encryptSessionKeyForServer(config.mgmtPublicKey, sessionKey, &encSessionKey)) {
    return fail(ctx, files, "Register - EncodedEncryptedSessKey - RSA_BASE64_FAILED", true, false);
  }
  if (!encryptRegistrationData(sessionKey, ts, data, &encData)) {
    return fail(ctx, files,
                "Register - EncodedEncryptedregisterdata - AES_ENCRYPT_FAILED/RSA_BASE64_FAILED",
                true, false);
  }

  RdServerUrls urls;
  if (readServerUrls(ctx.env, ctx.env->configFolder(), &urls) != 0) {
    return fail(ctx, files, "Registration - Error in Fetching Management Server URL", true, true);
  }
  std::string answer;
  TransportResult rc =
      ctx.transport->postToServer(encData, id.ms, encSessionKey, &answer, config, urls);
  if (rc != TransportResult::kOk) {
    fail(ctx, files, "", true, false);
    reportRefusal(ctx, rc, answer);
    return -1;
  }

  std::string deviceCode;
  if (readDeviceCode(ctx, files, sessionKey, ts, answer, &deviceCode) != 0) return -1;

  std::string ms2;
  getTimestampMs(ctx.env, &ts, &ms2);
  std::string body = buildTelemetryBody(config, deviceCode, makeEventId(), hostId, ms2);
  if (awaitRotation(ctx, files, body, config, urls, &answer) != 0) return -1;

  std::string region;
  commandRegion(answer, "deviceCommands", &region);
  const CommandCheck check = commandCheckFor(config, deviceCode, ms2);
  if (checkDeviceCommand(readDeviceCommand(region), check) != CommandRefusal::kNone) {
    return fail(ctx, files, "Telemetry - Device Commands Digital Signature validation failed", true,
                true);
  }
  if (rotateKeyAfterRegistration(ctx, files, hostId, serialNo, deviceCode, urls, config) != 0) {
    return fail(ctx, files, "Telemetry Check- Error in Key Rotation", false, false);
  }

  switch (runHostCommand(ctx, files, answer, config, urls, check, s.upgradeNotice == 0)) {
    case HostCommandOutcome::kNothing:
    case HostCommandOutcome::kHandedOver:
    case HostCommandOutcome::kRefused:
      break;
    case HostCommandOutcome::kDestroyed:
      return fail(ctx, files, "", true, false);
    case HostCommandOutcome::kUpgradeNotDone:
    case HostCommandOutcome::kFailed:
      s.upgradeNotice = 1;
      return fail(ctx, files, "", true, false);
  }

  removeDeviceFile(ctx, files, files.tempKeyStore);
  // A notice: it asks nothing, so it waits for nobody.
  ctx.env->ui().messageBox("Tavrik RD Registration Result",
                           "Device has been Registered Successfully", platform::DialogButtons::kOk,
                           platform::DialogIcon::kInformation);
  s.lastExchangeMs.set(ms2);
  s.exchangeDone = 1;
  s.otpFlag = 0;
  s.placeholderFlag = 0;
  return 0;
}

}  // namespace tavrik::mgmt
