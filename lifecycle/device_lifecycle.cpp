#include "lifecycle/device_lifecycle.h"

#include "keystore/checksum_file.h"
#include "keystore/key_store.h"
#include "lifecycle/device_identity.h"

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
  ChecksumFile checksum(env_, log_);
  if (checksum.checksumFileExists(folder_, kChecksumFile) == 0) return;
  deviceLost();
  removeKeyStore(kKeyStoreFile);
  removeKeyStore(kTempKeyStoreFile);
  log_->writeLog("Checksum file not found");
}

bool DeviceLifecycle::readHostId(std::string* hostId) {
  std::string machine;
  bool ok = env_->machineId(&machine);
  if (!ok) log_->writeLog("Could not read registry value");
  log_->writeLog("HostId: " + machine);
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
  int rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->isDeviceConnected();
  }
  state_->sensorPresent = rc == 0;
  if (rc == 0) return true;
  deviceLost();
  log_->writeLog("Error in Device Connection");
  return false;
}

bool DeviceLifecycle::chooseModel() {
  std::string descriptor;
  int rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->productDescriptor(&descriptor);
  }
  if (rc != 0) {
    log_->writeLog("Error in getting Device firmware Details: " + std::to_string(rc));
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
  int rc;
  {
    Busy busy(state_->lifecycleGate);
    rc = sensor_->serialNumber(&name);
  }
  if (rc != 0) {
    notReadyUntilReported();
    log_->writeLog("Error in getting Device SN");
    *failure = PassEnd::kNoSerialNumber;
    return false;
  }
  std::string part = serialPart(name);
  // Another sensor: a one-time token typed for the old one does not apply.
  if (part != previousSerialPart_) state_->otpFlag = 0;
  previousSerialPart_ = part;
  std::string cleaned = cutRevision(part);
  if (!isCleanSerial(cleaned)) {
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
  KeyStore store(env_, log_, state_->config().environmentCode);
  return store.ValidateKeyStoreAtStart(hostId, serial, folder_, state_);
}

PassEnd DeviceLifecycle::actOnKeyStore(int status, const std::string& hostId,
                                       const std::string& serial) {
  switch (status) {
    case kKeyStoreEnvMismatch:
    case kKeyStoreAliasMismatch:
    case kKeyStoreParseError:
    case kKeyStoreMissing:
      state_->status.set("NOTREADY");
      if (status != kKeyStoreMissing && !askAboutKeyStore(status)) {
        return PassEnd::kQuestionDeclined;
      }
      return registerDevice(hostId, serial);
    case kKeyStoreNotPkcs12:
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

// The key store belongs to another sensor, machine or environment: replacing
// it loses the old registration, so the user decides. Cancel asks again on
// the next pass.
bool DeviceLifecycle::askAboutKeyStore(int status) {
  const char* text =
      status == kKeyStoreEnvMismatch ? kOtherEnvironmentQuestion : kNewDeviceQuestion;
  if (env_->ui().messageBox(kKeyStoreCaption, text, DialogButtons::kOkCancel,
                            DialogIcon::kWarning) != DialogAnswer::kOk) {
    return false;
  }
  removeKeyStore(kKeyStoreFile);
  state_->otpFlag = 0;
  return true;
}

PassEnd DeviceLifecycle::registerDevice(const std::string& hostId, const std::string& serial) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    checkpoint();
    if (exchanges_->registerDevice(hostId, serial, state_->config()) == 0) {
      state_->status.set("READY");
      return PassEnd::kRegistered;
    }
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
    state_->status.set("NOTREADY");
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    checkpoint();
    if (exchanges_->telemetryCheck(hostId, serial, state_->config()) == 0) {
      log_->writeMonthlyLog("Updates from server has been checked");
      // A server order may have deleted the key store (re-registration,
      // destruction, a failed upgrade download): then the device is not
      // ready, and the next pass registers it again.
      bool keyStoreLeft = env_->fileExists(folder_ + kKeyStoreFile);
      state_->status.set(keyStoreLeft ? "READY" : "NOTREADY");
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
  state_->status.set("NOTREADY");
}

void DeviceLifecycle::removeKeyStore(const char* name) {
  Busy busy(state_->lifecycleGate);
  env_->removeFile(folder_ + name);
}

}  // namespace tavrik
