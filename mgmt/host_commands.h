// The host command of a telemetry answer: an upgrade of the service (signed)
// or the destruction of the key store (unsigned by protocol, so acted on only
// when the server's certificate was verified). Both must be this device's and
// recent. Telemetry and registration both carry it out.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"
#include "mgmt/server_commands.h"

namespace tavrik::mgmt {

enum class HostCommandOutcome {
  kNothing,         // no host command, or one without effect
  kDestroyed,       // "_RDM_RDServiceDestroy": the key store is deleted
  kHandedOver,      // an upgrade waits for the installer; nothing else changed
  kRefused,         // another device's, too old, or an unverified server's (logged)
  kUpgradeNotDone,  // the upgrade was refused, failed to download, check or hand over (logged)
  kFailed,          // bad signature (logged)
};

// Carries out the first host command of `answer`. `monthlyLines` as for
// runUpgrade.
HostCommandOutcome runHostCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                                  const std::string& answer, const RdConfig& config,
                                  const RdServerUrls& urls, const CommandCheck& check,
                                  bool monthlyLines);

}  // namespace tavrik::mgmt
