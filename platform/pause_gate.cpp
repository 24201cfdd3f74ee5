#include "platform/pause_gate.h"

namespace tavrik::platform {

void PauseGate::suspend() {
  std::unique_lock<std::mutex> lock(mu_);
  ++suspends_;
  cv_.wait(lock, [this] { return !busy_; });
}

void PauseGate::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspends_ > 0) --suspends_;
  cv_.notify_all();
}

void PauseGate::checkpoint() {
  std::unique_lock<std::mutex> lock(mu_);
  parked_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return suspends_ == 0; });
  parked_ = false;
}

void PauseGate::enterBusy() {
  std::unique_lock<std::mutex> lock(mu_);
  // A thread that wants the device while a request holds it waits here, so a
  // suspended lifecycle never starts a device call mid-request.
  cv_.wait(lock, [this] { return suspends_ == 0; });
  busy_ = true;
}

void PauseGate::leaveBusy() {
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  cv_.notify_all();
}

bool PauseGate::parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_;
}

}  // namespace tavrik::platform
