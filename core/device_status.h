// The device status the discovery answer reports, and who holds the device.
//
// One owner, one mutex: the status ("READY", "NOTREADY", "USED") and the
// request holding the device change together, so no thread can see the
// device held while the status says READY, or free while it says USED.
//
//   device taken        READY -> USED        refused while held or NOTREADY
//   device released     USED  -> READY       a NOTREADY set meanwhile stands
//   found ready         -> READY, or USED while a request holds the device
//   found not ready     -> NOTREADY
//
// The status starts NOTREADY: nothing has looked at the device yet.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>

#include "core/mutex.h"
#include "core/rd_types.h"
#include "core/thread_annotations.h"

namespace tavrik {

enum class RdStatus { kReady, kNotReady, kUsed };

// "READY", "NOTREADY", "USED": the texts of the discovery answer.
const char* rdStatusText(RdStatus status);
std::ostream& operator<<(std::ostream& out, RdStatus status);

// What became of a request for the device.
enum class DeviceTake {
  kTaken,
  kInUse,           // another request holds it
  kCaptureWaiting,  // (device query) a capture waits for it and goes first
  kNotReady,        // free, but the status is NOTREADY
};

class DeviceStatus;

// Proof that a request holds the device, and the capture session that lives
// exactly as long. Destroying it (or release()) gives the device back.
class DeviceUse {
 public:
  DeviceUse() = default;
  ~DeviceUse() { release(); }
  DeviceUse(const DeviceUse&) = delete;
  DeviceUse& operator=(const DeviceUse&) = delete;

  bool held() const { return owner_ != nullptr; }
  // Null unless held.
  CaptureSession* session() { return session_.get(); }
  void release();

 private:
  friend class DeviceStatus;
  DeviceStatus* owner_ = nullptr;
  std::unique_ptr<CaptureSession> session_;
};

class DeviceStatus {
 public:
  DeviceStatus() = default;
  DeviceStatus(const DeviceStatus&) = delete;
  DeviceStatus& operator=(const DeviceStatus&) = delete;

  RdStatus status() const EXCLUDES(mu_);

  // The lifecycle's verdicts (and any other check that judges the device).
  void foundReady() EXCLUDES(mu_);
  void foundNotReady() EXCLUDES(mu_);

  // A device query: taken only when no request holds the device, no capture
  // waits for it and the status is not NOTREADY. `use` must not hold yet.
  DeviceTake takeForQuery(DeviceUse* use) EXCLUDES(mu_);
  // A capture: waits up to `waitForQuery` while a device query holds the
  // device (queries end within milliseconds), but not for another capture.
  DeviceTake takeForCapture(DeviceUse* use, std::chrono::milliseconds waitForQuery) EXCLUDES(mu_);

  // For tests and the operator: a request holds the device; that request is
  // a capture; captures waiting for a device query to end.
  bool inUse() const EXCLUDES(mu_);
  bool captureRunning() const EXCLUDES(mu_);
  int capturesWaiting() const EXCLUDES(mu_);

 private:
  friend class DeviceUse;
  enum class Holder { kNone, kQuery, kCapture };

  DeviceTake take(Holder who, DeviceUse* use) REQUIRES(mu_);
  void release() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar released_;  // a request gave the device back
  RdStatus status_ GUARDED_BY(mu_) = RdStatus::kNotReady;
  Holder holder_ GUARDED_BY(mu_) = Holder::kNone;
  int capturesWaiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrik
