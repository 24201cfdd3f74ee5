// The service's process-wide state, in one place. Each value says who writes
// it; everything here may be read from any thread. Tests build their own
// ServiceState instead of touching the process one.
#pragma once

#include <atomic>
#include <string>

#include "core/device_status.h"
#include "core/mutex.h"
#include "core/rd_config.h"
#include "core/thread_annotations.h"
#include "platform/pause_gate.h"

namespace tavrik {

// A text read and written from several threads.
class SyncText {
 public:
  std::string get() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return value_;
  }
  void set(const std::string& v) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    value_ = v;
  }

 private:
  mutable Mutex mu_;
  std::string value_ GUARDED_BY(mu_);
};

struct ServiceState {
  // The status the discovery answer reports and who holds the device. The
  // lifecycle and the server exchanges judge it; the RD API takes and
  // releases the device.
  DeviceStatus device;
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
  void setSettings(const RdConfig& config, const ConfigFlags& flags) EXCLUDES(settingsMu_) {
    MutexLock lock(&settingsMu_);
    config_ = config;
    flags_ = flags;
  }
  RdConfig config() const EXCLUDES(settingsMu_) {
    RdConfig c;
    {
      MutexLock lock(&settingsMu_);
      c = config_;
    }
    c.mi = modelId.get();
    return c;
  }
  ConfigFlags flags() const EXCLUDES(settingsMu_) {
    MutexLock lock(&settingsMu_);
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
  mutable Mutex settingsMu_;
  RdConfig config_ GUARDED_BY(settingsMu_);
  ConfigFlags flags_ GUARDED_BY(settingsMu_);
};

// The process's own state.
ServiceState& serviceState();

}  // namespace tavrik
