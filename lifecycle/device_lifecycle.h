// One pass of the lifecycle thread: checksum file, host identifier, sensor
// presence, model, serial number, key-store check, then registration or the
// daily telemetry. Every pause goes through the platform sleeper; the thread
// stops for a device request only at the checkpoints between steps, never
// inside a device call or a key-store operation.
#pragma once

#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "lifecycle/sensor.h"
#include "lifecycle/server_exchanges.h"
#include "platform/env.h"

namespace tavrik {

// How a pass ended; for tests and the loop's own bookkeeping.
enum class PassEnd {
  kNoHostId,            // machine identifier unreadable
  kNoSensor,            // "Error in Device Connection"
  kNoFirmwareDetails,   // descriptor unreadable
  kNoSerialNumber,      // "Error in getting Device SN"
  kBadSerialNumber,     // empty or not alphanumeric
  kKeyStoreUnreadable,  // -122
  kQuestionDeclined,    // Cancel in the key-store question, or nobody answered
  kRegistered,
  kTokenPending,        // the token dialog was cancelled or not answered
  kRegistrationFailed,  // three failures, then the error box
  kGateShut,            // telemetry not due yet
  kTelemetryDone,
  kTelemetryFailed,  // three failures, then the error box
};

class DeviceLifecycle {
 public:
  // Nothing is owned; all must outlive the object. `state` must hold the
  // settings already (initRdStart).
  DeviceLifecycle(platform::Env* env, ServiceState* state, RdLog* log, LifecycleSensor* sensor,
                  ServerExchanges* exchanges);

  PassEnd runPass();

 private:
  void checkChecksumFile();
  // True when "certdata" confirms the UIDAI certificate; a damaged file is
  // first restored from it.
  bool checksumUsable();
  // Sets the status after a successful exchange: ready, unless the exchange
  // left no key store or an unconfirmed checksum file behind.
  void reportExchangeVerdict();
  bool readHostId(std::string* hostId);
  bool sensorPresent();
  bool chooseModel();
  // False when the pass ends here (*failure says why).
  bool readSerialNumber(std::string* serial, PassEnd* failure);
  int checkKeyStore(const std::string& hostId, const std::string& serial);
  PassEnd actOnKeyStore(int status, const std::string& hostId, const std::string& serial);
  bool askAboutKeyStore(int status);
  PassEnd registerDevice(const std::string& hostId, const std::string& serial);
  PassEnd telemetry(const std::string& hostId, const std::string& serial);

  void deviceLost();
  void notReadyUntilReported();
  void removeKeyStore(const char* name);
  void checkpoint() { state_->lifecycleGate.checkpoint(); }

  platform::Env* env_;
  ServiceState* state_;
  RdLog* log_;
  LifecycleSensor* sensor_;
  ServerExchanges* exchanges_;
  std::string folder_;
  // The serial part of the enumeration name seen by the previous pass.
  std::string previousSerialPart_;
  // The sensor was absent at the previous pass: its passes log nothing more.
  bool sensorAbsent_ = false;
  // "certdata" confirmed another certificate at the last look.
  bool checksumMismatch_ = false;
};

}  // namespace tavrik
