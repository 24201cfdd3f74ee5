#include "mgmt/upgrade.h"

namespace tavrik::mgmt {
namespace {

void logBoth(const ExchangeContext& ctx, const std::string& line, bool monthly) {
  ctx.log->writeLog(line);
  if (monthly) ctx.log->writeMonthlyLog(line);
}

}  // namespace

bool isIntactUpdater(const std::string& bytes) {
  return bytes.find("MZ") != std::string::npos &&
         bytes.find("This program cannot be run in DOS mode") != std::string::npos;
}

UpgradeOutcome runUpgrade(const ExchangeContext& ctx, const DeviceFiles& files,
                          const HostCommand& c, const RdConfig& config, const RdServerUrls& urls,
                          bool monthlyLines) {
  if (!verifyHostCommand(c, config.mgmtPublicKey)) {
    setNotReady(ctx);
    ctx.log->writeLog("Telemetry - Host Commands Digital Signature validation failed");
    return UpgradeOutcome::kBadSignature;
  }
  if (monthlyLines) {
    ctx.log->writeMonthlyLog("Upgraded version " + c.upgradeVersion +
                             " of RD Service is now available. Going to update..");
  }

  std::string bytes;
  int rc = ctx.transport->postToServer_getUpdate(c.downloadUrl, &bytes, config, urls);
  if (rc != 0) {
    removeDeviceFile(ctx, files, files.tempKeyStore);
    removeDeviceFile(ctx, files, files.keyStore);
    logBoth(ctx, "Unable to update Tavrik RD with Error: " + std::to_string(rc), monthlyLines);
    return UpgradeOutcome::kDownloadFailed;
  }
  if (!isIntactUpdater(bytes)) {
    logBoth(ctx, "Update failed because binary from server is corrupted!!", monthlyLines);
    return UpgradeOutcome::kCorrupted;
  }

  std::string folder = ctx.env->updateFolder();
  std::string updater = folder + "/" + kUpdaterFile;
  ctx.env->createDir(folder);
  ctx.env->removeFile(updater);
  if (!ctx.env->writeFileAtomic(updater, bytes, false)) return UpgradeOutcome::kWriteFailed;

  // Whether the updater started is not examined: the key stores go either
  // way, and the next start of the service registers anew.
  ctx.env->startElevated(kUpdaterStarter, "'" + updater + "'");
  removeDeviceFile(ctx, files, files.tempKeyStore);
  removeDeviceFile(ctx, files, files.keyStore);
  ctx.env->exitProcess(0);
  return UpgradeOutcome::kWriteFailed;  // not reached: exitProcess does not return
}

}  // namespace tavrik::mgmt
