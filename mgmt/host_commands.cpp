/*
 * Acts on the first host command of a server answer, and only on the upgrade or destroy command. A
 * bad signature marks the device not ready. Any other refusal is logged with the command name cut
 * to 30 characters. A destroy removes the key-store file, and an upgrade goes to runUpgrade.
 */
#include "mgmt/host_commands.h"

#include "mgmt/upgrade.h"

namespace tavrik::mgmt {

HostCommandOutcome runHostCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                                  const std::string& answer, const RdConfig& config,
                                  const RdServerUrls& urls, const CommandCheck& check,
                                  bool monthlyLines) {
  std::string region;
  if (!commandRegion(answer, "hostCommands", &region)) return HostCommandOutcome::kNothing;
  std::string name = hostCommandName(region);
  bool upgrade = isCommand(name, "_RDM_RDServiceUpgrade");
  bool destroy = isCommand(name, "_RDM_RDServiceDestroy");
  if (!upgrade && !destroy) return HostCommandOutcome::kNothing;

  CommandRefusal refusal = checkHostCommand(readHostCommand(region), check, upgrade);
  if (refusal == CommandRefusal::kBadSignature) {
    setNotReady(ctx);
    ctx.log->writeLog("Telemetry - Host Commands Digital Signature validation failed");
    return HostCommandOutcome::kFailed;
  }
  if (refusal != CommandRefusal::kNone) {
    ctx.log->writeLog(std::string("Telemetry - Host Command ") + name.substr(0, 30) +
                      " refused: " + commandRefusalText(refusal));
    return HostCommandOutcome::kRefused;
  }
  if (destroy) {
    removeDeviceFile(ctx, files, files.keyStore);
    return HostCommandOutcome::kDestroyed;
  }
  // The command is read from the region again for the upgrade, and every failed upgrade outcome
  // becomes kUpgradeNotDone.
  switch (runUpgrade(ctx, readHostCommand(region), config, urls, monthlyLines)) {
    case UpgradeOutcome::kHandedOver:
      return HostCommandOutcome::kHandedOver;
    case UpgradeOutcome::kRefused:
    case UpgradeOutcome::kDownloadFailed:
    case UpgradeOutcome::kRejected:
    case UpgradeOutcome::kWriteFailed:
      return HostCommandOutcome::kUpgradeNotDone;
  }
  // Reached only when runUpgrade returns none of the cases above.
  return HostCommandOutcome::kNothing;
}

}  // namespace tavrik::mgmt
