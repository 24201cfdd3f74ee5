#include "lifecycle/device_lifecycle.h"

#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "lifecycle/device_identity.h"
#include "mgmt/registration.h"

namespace tavrik {
namespace {

using platform::DialogAnswer;
using platform::DialogButtons;
using platform::DialogIcon;
using Busy = platform::PauseGate::BusyScope;

constexpr int kAttempts = 3;
// A failed host-identifier read would otherwise turn the loop into a busy spin
// that fills the log; this pause keeps it at one try a second.
constexpr int64_t kHostIdRetryMs = 1000;

constexpr char kKeyStoreCaption[] = "Tavrik RD Keystore Error";
constexpr char kNewDeviceQuestion[] =
    "You have plugged in a new / different device/changed the machine with old machine keystore, "
    "which is not registered on this machine\nIf you press OK you will not be able to access old "
    "device\n and will be able to register this new device.";
constexpr char kOtherEnvironmentQuestion[] =
    "This device is registered for Different Environment\nIf you press OK, existing keystore will "
    "be deleted and \nnew registration will happen for the same device in the current "
    "environment.";
constexpr char kDamagedKeyStoreQuestion[] =
    "The keystore on this machine is damaged and cannot be read\nIf you press OK, it will be "
    "deleted and \nthe device will be registered again.";

}  // namespace

DeviceLifecycle::DeviceLifecycle(platform::Env* env, ServiceState* state, RdLog* log,
                                 LifecycleSensor* sensor, ServerExchanges* exchanges)
    : env_(env),
      state_(state),
      log_(log),
      sensor_(sensor),
      exchanges_(exchanges),
      folder_(env->stateFolder()) {}

PassEnd DeviceLifecycle::runPass() {
  checkpoint();
  checkChecksumFile();

  checkpoint();
  std::string hostId;
  if (!readHostId(&hostId)) return PassEnd::kNoHostId;

  checkpoint();
  if (!sensorPresent()) return PassEnd::kNoSensor;

  checkpoint();
  if (!chooseModel()) return PassEnd::kNoFirmwareDetails;
  log_->writeLog("RD Environment: " + state_->config().environmentCode);
  env_->sleepMs(200);

  checkpoint();
  std::string serial;
  PassEnd serialFailure = PassEnd::kNoSerialNumber;
  if (!readSerialNumber(&serial, &serialFailure)) return serialFailure;

  checkpoint();
  int status = checkKeyStore(hostId, serial);
  env_->sleepMs(5000);

  checkpoint();
  return actOnKeyStore(status, hostId, serial);
}

void DeviceLifecycle::checkChecksumFile() {
  if (env_->fileExists(folder_ + kChecksumFile)) {
    checksumUsable();
    return;
  }
  deviceLost();
  removeKeyStore(kKeyStoreFile);
  removeKeyStore(kTempKeyStoreFile);
  removeKeyStore(kNewKeyStoreFile);
  log_->writeLog("Checksum file not found");
}

// Every capture checks the UIDAI certificate against "certdata": a file that
// does not confirm it makes every capture fail, so the device is not ready.
// A damaged file guards nothing any more and is written again from the
// certificate; a well-formed record of another certificate is kept (only the
// server's next key rotation may replace it).
bool DeviceLifecycle::checksumUsable() {
  std::string cert = state_->flags().uidaiCert;
  if (cert.empty()) return true;  // no certificate in this environment: nothing to confirm
  ChecksumFile checksum(env_, log_);
  ChecksumRecord record = checksum.inspect(cert, folder_, kChecksumFile);
  if (record == ChecksumRecord::kDamaged) {
    if (checksum.storeChecksum(cert, folder_, kChecksumFile) == 0) {
      log_->writeLog("Checksum file damaged: written again from the UIDAI certificate");
      record = ChecksumRecord::kMatches;
    } else {
      log_->writeLog("Checksum file damaged and could not be written again");
    }
  }
  bool usable = record == ChecksumRecord::kMatches;
  if (!usable) {
    if (!checksumMismatch_) log_->writeLog("Checksum file does not confirm the UIDAI certificate");
    state_->device.foundNotReady();
  } else if (checksumMismatch_) {
    // Mended: report at once, which turns the status back to "READY".
    state_->exchangeDone = 0;
  }
  checksumMismatch_ = !usable;
  return usable;
}

// A server order may have deleted the key store (re-registration,
// destruction), or left a checksum file that does not confirm the
// certificate: then the device is not ready, whatever the exchange said.
void DeviceLifecycle::reportExchangeVerdict() {
  bool keyStoreLeft = env_->fileExists(folder_ + kKeyStoreFile);
  bool checksumOk = checksumUsable();
  if (keyStoreLeft && checksumOk) {
    state_->device.foundReady();
  } else {
    state_->device.foundNotReady();
  }
}

bool DeviceLifecycle::readHostId(std::string* hostId) {
  std::string machine;
  platform::Status read = env_->machineId(&machine);
  bool ok = read.ok();
  if (!ok) {
    log_->writeLog("Could not read registry value");
    log_->writeLog("Machine identifier: " + read.ToString());
  }
  if (!sensorAbsent_) log_->writeLog("HostId: " + machine);
  if (!ok) {
    log_->writeLog("Error in getting HostId");
    env_->sleepMs(kHostIdRetryMs);
    return false;
  }
  *hostId = hostIdFromMachineId(machine);
  state_->hostId.set(*hostId);
  return true;
}

bool DeviceLifecycle::sensorPresent() {
  tavrik_api::ApiResult rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->isDeviceConnected();
  }
  state_->sensorPresent = rc == tavrik_api::ApiResult::kOk;
  // One log line when the sensor goes and one when it comes back, not three
  // for every pass while it is away.
  if (rc == tavrik_api::ApiResult::kOk) {
    if (sensorAbsent_) log_->writeLog("Device connected again");
    sensorAbsent_ = false;
    return true;
  }
  deviceLost();
  if (!sensorAbsent_) log_->writeLog("Error in Device Connection");
  sensorAbsent_ = true;
  return false;
}

bool DeviceLifecycle::chooseModel() {
  std::string descriptor;
  tavrik_api::ApiResult rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->productDescriptor(&descriptor);
  }
  if (rc != tavrik_api::ApiResult::kOk) {
    log_->writeLog("Error in getting Device firmware Details: " +
                   std::to_string(tavrik_api::resultNumber(rc)));
    return false;
  }
  state_->forcedEncryption = declaresForcedEncryption(descriptor);
  if (firmwareDetails(descriptor) == 2) {
    state_->modelId.set("TSX4100E3L0SW");
    return true;
  }
  env_->sleepMs(200);
  std::string name;
  {
    Busy busy(state_->lifecycleGate);
    sensor_->deviceModel(&name);  // a failure leaves the name empty: no known model
  }
  log_->writeLog("Device Model: " + name);
  std::string mi = modelIdForName(name);
  if (!mi.empty()) state_->modelId.set(mi);
  return true;
}

bool DeviceLifecycle::readSerialNumber(std::string* serial, PassEnd* failure) {
  std::string name;
  tavrik_api::ApiResult rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->serialNumber(&name);
  }
  // Without a usable serial number the sensor may be another one: the
  // previous sensor's identity must not serve its captures.
  if (rc != tavrik_api::ApiResult::kOk) {
    notReadyUntilReported();
    state_->serialNumber.set("");
    log_->writeLog("Error in getting Device SN");
    *failure = PassEnd::kNoSerialNumber;
    return false;
  }
  std::string part = serialPart(name);
  bool otherSensor = part != previousSerialPart_;
  // Another sensor: a one-time token typed for the old one does not apply.
  if (otherSensor) state_->otpFlag = 0;
  previousSerialPart_ = part;
  std::string cleaned = cutRevision(part);
  if (!isCleanSerial(cleaned)) {
    notReadyUntilReported();
    state_->serialNumber.set("");
    if (otherSensor) log_->writeLog("Device SN not usable");
    *failure = PassEnd::kBadSerialNumber;
    return false;
  }
  log_->writeLog("Serial Number: " + cleaned);
  state_->serialNumber.set(cleaned);
  *serial = cleaned;
  return true;
}

// No busy stretch here: the key store's own lock already orders this check
// with the requests' key-store calls, and marking it busy would also hold a
// capture through the one-second pause between the check's passes.
int DeviceLifecycle::checkKeyStore(const std::string& hostId, const std::string& serial) {
  KeyStoreFiles store(env_, log_, state_->config().environmentCode);
  return store.ValidateKeyStoreAtStart(folder_, DeviceIds{hostId, serial}, state_);
}

PassEnd DeviceLifecycle::actOnKeyStore(int status, const std::string& hostId,
                                       const std::string& serial) {
  switch (status) {
    case kKeyStoreEnvMismatch:
    case kKeyStoreAliasMismatch:
    case kKeyStoreParseError:
    case kKeyStoreNotPkcs12:
      notReadyUntilReported();
      if (!askAboutKeyStore(status)) return PassEnd::kQuestionDeclined;
      return registerDevice(hostId, serial);
    case kKeyStoreNotIssued:
      // A registration stopped before the server's certificate came: nothing
      // of value is in it, and it is replaced when registration completes.
      log_->writeLog("Keystore holds no server-issued certificate: registering again");
      [[fallthrough]];
    case kKeyStoreMissing:
      notReadyUntilReported();
      return registerDevice(hostId, serial);
    case kKeyStoreReadError:
      notReadyUntilReported();
      log_->writeLog(
          "KEYSTORE_READ_ERROR or UNKNOWN_KEYSTORE_ERROR : Please Restart the Machine. If issue "
          "still persist after restart then please contact Helpdesk");
      return PassEnd::kKeyStoreUnreadable;
    default:
      return telemetry(hostId, serial);
  }
}

// The key store belongs to another sensor, machine or environment, or is
// damaged: replacing it loses the old registration, so the operator decides.
// Only an explicit OK counts; Cancel or no answer keeps the file and asks
// again on the next pass.
bool DeviceLifecycle::askAboutKeyStore(int status) {
  const char* text = status == kKeyStoreEnvMismatch ? kOtherEnvironmentQuestion
                     : status == kKeyStoreNotPkcs12 ? kDamagedKeyStoreQuestion
                                                    : kNewDeviceQuestion;
  if (env_->ui().messageBox(kKeyStoreCaption, text, DialogButtons::kOkCancel,
                            DialogIcon::kWarning) != DialogAnswer::kOk) {
    log_->writeLog("Keystore kept: the question was not answered with OK");
    return false;
  }
  removeKeyStore(kKeyStoreFile);
  state_->otpFlag = 0;
  return true;
}

PassEnd DeviceLifecycle::registerDevice(const std::string& hostId, const std::string& serial) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    checkpoint();
    int rc = exchanges_->registerDevice(hostId, serial, state_->config());
    if (rc == 0) {
      reportExchangeVerdict();
      return PassEnd::kRegistered;
    }
    // The token dialog stays open: no attempt used, no error box.
    if (rc == mgmt::kTokenNotGiven) return PassEnd::kTokenPending;
  }
  env_->ui().messageBox("Registration", "Device Registration Failed!!\nPress OK to retry",
                        DialogButtons::kOk, DialogIcon::kError);
  return PassEnd::kRegistrationFailed;
}

// Telemetry runs at the first pass after start (or after the sensor or the
// checksum file went missing) and then once a day, measured from the last
// successful exchange that registration or telemetry stored.
PassEnd DeviceLifecycle::telemetry(const std::string& hostId, const std::string& serial) {
  if (state_->exchangeDone == 1) {
    std::string localTime, nowMs;
    getTimestampMs(env_, &localTime, &nowMs);
    if (dayPassed(nowMs, state_->lastExchangeMs.get()) == 0) return PassEnd::kGateShut;
    state_->device.foundNotReady();
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    checkpoint();
    if (exchanges_->telemetryCheck(hostId, serial, state_->config()) == 0) {
      log_->writeMonthlyLog("Updates from server has been checked");
      reportExchangeVerdict();
      return PassEnd::kTelemetryDone;
    }
  }
  env_->ui().messageBox("Status Update", "Status update Failed!!\nPress OK to retry",
                        DialogButtons::kOk, DialogIcon::kError);
  return PassEnd::kTelemetryFailed;
}

// The sensor or the checksum file is gone: the next time both are back,
// telemetry runs again at once and upgrade notices may be logged again.
void DeviceLifecycle::deviceLost() {
  env_->sleepMs(200);
  state_->upgradeNotice = 0;
  notReadyUntilReported();
}

// Only a successful exchange turns the status back to "READY", and within the
// day the telemetry gate would skip it: without this, a serial number or key
// store that could not be read once would leave the device "NOTREADY" for up
// to a day after it reads well again.
void DeviceLifecycle::notReadyUntilReported() {
  state_->exchangeDone = 0;
  state_->device.foundNotReady();
}

void DeviceLifecycle::removeKeyStore(const char* name) {
  Busy busy(state_->lifecycleGate);
  platform::Status removed = env_->removeFile(folder_ + name);
  if (!removed.ok() && !removed.IsNotFound()) {
    log_->writeLog("Key store not removed: " + removed.ToString());
  }
  KeyStoreCache::of(folder_ + name).markWritten();
}

}  // namespace tavrik
