/*
 * Carries out an upgrade host command. It refuses a non-https link or a version not newer than the
 * running one. It then downloads the package into the update folder and its ".sig" signature into
 * memory, and checks both with the update key. It hands them over by writing the signature file
 * and then a request file holding the version. The request file marks a finished handover, and the
 * package and signature are removed on each failure once the download has begun.
 */
#include "mgmt/upgrade.h"

#include <cctype>

#include "core/deployment.h"
#include "mgmt/deb_package.h"
#include "mgmt/deb_version.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {
namespace {

void logBoth(const ExchangeContext& ctx, const std::string& line, bool monthly) {
  ctx.log->writeLog(line);
  if (monthly) ctx.log->writeMonthlyLog(line);
}

bool isHttps(const std::string& url) {
  const std::string scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

UpgradeOutcome runUpgrade(const ExchangeContext& ctx, const HostCommand& c, const RdConfig& config,
                          const RdServerUrls& urls, bool monthlyLines) {
  if (monthlyLines) {
    ctx.log->writeMonthlyLog("Upgraded version " + c.upgradeVersion +
                             " of RD Service is now available. Going to update..");
  }
  if (!isHttps(c.downloadUrl)) {
    logBoth(ctx, "Update refused: the download is not https", monthlyLines);
    return UpgradeOutcome::kRefused;
  }
  // Both versions must parse and the new one must compare strictly greater. For example, upgrade
  // "1.2" against running "1.2" compares 0 and is refused.
  if (!isValidDebVersion(c.upgradeVersion) || !isValidDebVersion(config.rdsVer) ||
      compareDebVersions(c.upgradeVersion, config.rdsVer) <= 0) {
    logBoth(ctx,
            "Update refused: version " + c.upgradeVersion + " is not newer than " + config.rdsVer,
            monthlyLines);
    return UpgradeOutcome::kRefused;
  }

  const std::string folder = ctx.env->updateFolder();
  const std::string package = folder + "/" + kUpdatePackageFile;
  const std::string signatureFile = folder + "/" + kUpdateSignatureFile;
  const std::string request = folder + "/" + kUpdateRequestFile;
  // A leftover that cannot be removed is logged; the next write replaces it.
  auto remove = [&](const std::string& path) {
    platform::Status removed = ctx.env->removeFile(path);
    if (!removed.ok() && !removed.IsNotFound()) ctx.log->writeLog(removed.ToString());
  };
  auto discard = [&] {
    remove(package);
    remove(signatureFile);
  };
  std::string pending;
  // The request file holds the version and a newline, e.g. "1.3\n". A match means the same version
  // is already waiting, so it is reported as handed over without a new download.
  if (ctx.env->readFile(request, &pending).ok() && pending == c.upgradeVersion + "\n") {
    // Handed over before and not yet taken: no second download.
    ctx.log->writeLog("Update to version " + c.upgradeVersion + " already handed over");
    return UpgradeOutcome::kHandedOver;
  }
  platform::Status made = ctx.env->createDir(folder);
  if (!made.ok()) ctx.log->writeLog(made.ToString());  // the download then fails and says so
  // An earlier handover not yet installed is replaced, request first.
  remove(request);
  discard();

  TransportResult rc =
      ctx.transport->downloadToFile(c.downloadUrl, package, kMaxPackageBytes, config, urls);
  std::string signature;
  // The signature is fetched only after the package arrived. Either failure ends in
  // kDownloadFailed with the logged result number.
  if (rc == TransportResult::kOk) {
    rc = ctx.transport->postToServer_getUpdate(c.downloadUrl + ".sig", &signature, config, urls);
  }
  if (rc != TransportResult::kOk) {
    discard();
    logBoth(ctx, "Unable to update Tavrik RD with Error: " + std::to_string(resultNumber(rc)),
            monthlyLines);
    return UpgradeOutcome::kDownloadFailed;
  }
  PackageError e = checkPackage(package, signature, deployment().updatePublicKey, c.upgradeVersion,
                                config.rdsVer);
  if (e != PackageError::kNone) {
    discard();
    logBoth(ctx, std::string("Update refused: ") + packageErrorText(e), monthlyLines);
    return UpgradeOutcome::kRejected;
  }
  platform::Status written = ctx.env->writeFileAtomic(signatureFile, signature, false);
  // The request file is written only after the signature file, so its presence marks a complete
  // handover.
  if (written.ok()) written = ctx.env->writeFileAtomic(request, c.upgradeVersion + "\n", false);
  if (!written.ok()) {
    discard();
    logBoth(ctx, "Update failed: the package could not be handed over", monthlyLines);
    ctx.log->writeLog(written.ToString());
    return UpgradeOutcome::kWriteFailed;
  }
  logBoth(ctx, "Update to version " + c.upgradeVersion + " handed over for installation",
          monthlyLines);
  return UpgradeOutcome::kHandedOver;
}

}  // namespace tavrik::mgmt
