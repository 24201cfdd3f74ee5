// The two management-server exchanges the lifecycle thread drives:
// registration and telemetry. Tests replace them with scripted results.
#pragma once

#include <memory>
#include <string>

#include "core/rd_config.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"

namespace tavrik {

class ServerExchanges {
 public:
  virtual ~ServerExchanges() = default;

  // 0 when the device is registered and its key store holds the server's
  // certificate, else -1.
  virtual int registerDevice(const std::string& hostId, const std::string& serial,
                             const RdConfig& config) = 0;
  // 0 when the telemetry exchange and its commands are done, else -1.
  virtual int telemetryCheck(const std::string& hostId, const std::string& serial,
                             const RdConfig& config) = 0;
};

// The real exchanges with the server of the settings, on the key-store files
// of `folder`.
std::unique_ptr<ServerExchanges> makeServerExchanges(platform::Env* env, RdLog* log,
                                                     ServiceState* state,
                                                     const std::string& folder);

}  // namespace tavrik
