#include "mgmt/host_commands.h"

#include "mgmt/server_commands.h"
#include "mgmt/upgrade.h"

namespace tavrik::mgmt {

HostCommandOutcome runHostCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                                  const std::string& answer, const RdConfig& config,
                                  const RdServerUrls& urls, bool monthlyLines) {
  std::string region;
  if (!commandRegion(answer, "hostCommands", &region)) return HostCommandOutcome::kNothing;
  std::string name = hostCommandName(region);
  if (isCommand(name, "_RDM_RDServiceUpgrade")) {
    switch (runUpgrade(ctx, files, readHostCommand(region), config, urls, monthlyLines)) {
      case UpgradeOutcome::kDownloadFailed:
      case UpgradeOutcome::kCorrupted:
        return HostCommandOutcome::kUpgradeNotDone;
      case UpgradeOutcome::kBadSignature:
      case UpgradeOutcome::kWriteFailed:
        return HostCommandOutcome::kFailed;
    }
  }
  if (isCommand(name, "_RDM_RDServiceDestroy")) {
    removeDeviceFile(ctx, files, files.keyStore);
    return HostCommandOutcome::kDestroyed;
  }
  return HostCommandOutcome::kNothing;
}

}  // namespace tavrik::mgmt
