// The service's process-wide state, in one place. Each value says who writes
// it; everything here may be read from any thread. Tests build their own
// ServiceState instead of touching the process one.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/rd_config.h"
#include "platform/pause_gate.h"

namespace tavrik {

// A text read and written from several threads.
class SyncText {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = v;
  }
  // Sets `v` only while the value is `expected`; true when it did.
  bool replace(const std::string& expected, const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_ != expected) return false;
    value_ = v;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

struct ServiceState {
  // "READY", "NOTREADY" or "USED"; empty until the lifecycle first sets it.
  // Written by the lifecycle, the RD API handler and the server exchanges.
  SyncText status;
  // "127.0.0.1:<port>" once bound (listener).
  SyncText rdHost;
  // The listener serves HTTPS. False with a reason in listenerHttpsProblem
  // when the settings ask for HTTPS but its certificate or key is missing or
  // unusable, so it answers over plain HTTP instead (listener).
  std::atomic<bool> listenerHttps{false};
  SyncText listenerHttpsProblem;
  // Written by the lifecycle, copied per request by the RD API.
  SyncText hostId;
  SyncText serialNumber;
  SyncText modelId;  // RdConfig::mi
  // The attached sensor's descriptor declares forced encryption (lifecycle).
  std::atomic<bool> forcedEncryption{false};

  // For the operator's status (control socket). The sensor answered the
  // lifecycle's last presence check (lifecycle).
  std::atomic<bool> sensorPresent{false};
  // The listener's port once bound, 0 before (service start-up).
  std::atomic<int> listenerPort{0};

  // Settings: written once by the lifecycle's readConfig, read by everyone.
  void setSettings(const RdConfig& config, const ConfigFlags& flags) {
    std::lock_guard<std::mutex> lock(settingsMu_);
    config_ = config;
    flags_ = flags;
  }
  RdConfig config() const {
    std::lock_guard<std::mutex> lock(settingsMu_);
    RdConfig c = config_;
    c.mi = modelId.get();
    return c;
  }
  ConfigFlags flags() const {
    std::lock_guard<std::mutex> lock(settingsMu_);
    return flags_;
  }

  // Lifecycle and management-server exchanges.
  std::atomic<int> keyStoreStatus{0};
  SyncText lastExchangeMs;  // ms since the epoch of the last successful exchange
  std::atomic<int> exchangeDone{0};
  std::atomic<int> otpFlag{0};
  std::atomic<int> whitelistNotice{0};
  std::atomic<int> upgradeNotice{0};
  // Registration sent the placeholder token (only then does "not whitelisted"
  // lead to the token dialog). Written by registration only.
  std::atomic<int> placeholderFlag{0};

  // Pauses the lifecycle thread while a request uses the device.
  platform::PauseGate lifecycleGate;

 private:
  mutable std::mutex settingsMu_;
  RdConfig config_;
  ConfigFlags flags_;
};

// The process's own state.
ServiceState& serviceState();

}  // namespace tavrik
