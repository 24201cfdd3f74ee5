// The host command of a telemetry answer: an upgrade of the service (signed)
// or the destruction of the key store (acted on without a signature, as the
// server sends it). Telemetry and registration both carry it out.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"

namespace tavrik::mgmt {

enum class HostCommandOutcome {
  kNothing,         // no host command, or one without effect
  kDestroyed,       // "_RDM_RDServiceDestroy": the key store is deleted
  kUpgradeNotDone,  // the download failed or was corrupted (logged)
  kFailed,          // bad signature (logged) or the updater could not be written
};

// Carries out the first host command of `answer`. A successful upgrade ends
// the process. `monthlyLines` as for runUpgrade.
HostCommandOutcome runHostCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                                  const std::string& answer, const RdConfig& config,
                                  const RdServerUrls& urls, bool monthlyLines);

}  // namespace tavrik::mgmt
