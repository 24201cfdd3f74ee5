/*
 * Tracks the device status and which kind of request holds the device, both under mu_.
 * takeForQuery and takeForCapture fill a DeviceUse with its owner and a new CaptureSession.
 * Releasing or destroying that DeviceUse calls DeviceStatus::release, which frees the holder,
 * turns USED back to READY and wakes waiting captures. A capture waiting out a query counts in
 * capturesWaiting_, which turns new queries away.
 */
#include "core/device_status.h"

#include <ostream>

namespace tavrik {

const char* rdStatusText(RdStatus status) {
  switch (status) {
    case RdStatus::kReady:
      return "READY";
    case RdStatus::kNotReady:
      return "NOTREADY";
    case RdStatus::kUsed:
      return "USED";
  }
  // Reached only for a value outside the enum.
  return "NOTREADY";
}

std::ostream& operator<<(std::ostream& out, RdStatus status) {
  return out << rdStatusText(status);
}

void DeviceUse::release() {
  if (owner_ == nullptr) return;
  session_.reset();
  // owner_ is cleared before the call back, so a second release or the destructor does nothing;
  // the session ends before the device is freed.
  DeviceStatus* owner = owner_;
  owner_ = nullptr;
  owner->release();
}

RdStatus DeviceStatus::status() const {
  MutexLock lock(&mu_);
  return status_;
}

void DeviceStatus::foundReady() {
  MutexLock lock(&mu_);
  // A verdict reached while a request holds the device keeps USED, so the status never reads READY
  // while the device is held.
  status_ = holder_ == Holder::kNone ? RdStatus::kReady : RdStatus::kUsed;
}

void DeviceStatus::foundNotReady() {
  MutexLock lock(&mu_);
  status_ = RdStatus::kNotReady;
}

DeviceTake DeviceStatus::take(Holder who, DeviceUse* use) {
  // A held device is refused before its status is looked at, so a NOTREADY device that is held
  // reports kInUse.
  if (holder_ != Holder::kNone) return DeviceTake::kInUse;
  if (status_ == RdStatus::kNotReady) return DeviceTake::kNotReady;
  holder_ = who;
  status_ = RdStatus::kUsed;
  use->owner_ = this;
  use->session_ = std::make_unique<CaptureSession>();
  return DeviceTake::kTaken;
}

DeviceTake DeviceStatus::takeForQuery(DeviceUse* use) {
  MutexLock lock(&mu_);
  if (holder_ == Holder::kNone && capturesWaiting_ > 0) return DeviceTake::kCaptureWaiting;
  return take(Holder::kQuery, use);
}

DeviceTake DeviceStatus::takeForCapture(DeviceUse* use, std::chrono::milliseconds waitForQuery) {
  MutexLock lock(&mu_);
  if (holder_ == Holder::kQuery) {
    auto deadline = std::chrono::steady_clock::now() + waitForQuery;
    ++capturesWaiting_;
    // Ends when the query releases or the deadline passes; after a timeout, take reports kInUse.
    while (holder_ == Holder::kQuery && released_.waitUntil(&mu_, deadline)) {
    }
    --capturesWaiting_;
  }
  return take(Holder::kCapture, use);
}

void DeviceStatus::release() {
  {
    MutexLock lock(&mu_);
    holder_ = Holder::kNone;
    // Only USED goes back to READY; a NOTREADY set while the device was held stays.
    if (status_ == RdStatus::kUsed) status_ = RdStatus::kReady;
  }
  released_.signalAll();
}

bool DeviceStatus::inUse() const {
  MutexLock lock(&mu_);
  return holder_ != Holder::kNone;
}

bool DeviceStatus::captureRunning() const {
  MutexLock lock(&mu_);
  return holder_ == Holder::kCapture;
}

int DeviceStatus::capturesWaiting() const {
  MutexLock lock(&mu_);
  return capturesWaiting_;
}

}  // namespace tavrik
