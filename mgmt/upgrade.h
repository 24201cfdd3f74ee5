// The server-ordered upgrade. Nothing downloaded is ever executed here: the
// signed host command names a Debian package of this service; it is
// downloaded (https only, at most kMaxPackageBytes, straight to a file) with
// its detached signature (the URL with ".sig" appended), checked (signature
// under the provider's update key, name, architecture, version equal to the
// command's and newer than the running one), and handed over to the root
// installer by writing into the update folder:
//   tavrik-rd.deb, tavrik-rd.deb.sig, and last "request" (the version).
// The key stores and settings stay as they are: the installer removes the key
// stores only once the new version is installed. Any failure is logged and
// leaves the folder without a request.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"
#include "mgmt/server_commands.h"

namespace tavrik::mgmt {

// Files of the handover inside Env::updateFolder().
constexpr char kUpdatePackageFile[] = "tavrik-rd.deb";
constexpr char kUpdateSignatureFile[] = "tavrik-rd.deb.sig";
constexpr char kUpdateRequestFile[] = "request";

enum class UpgradeOutcome {
  kHandedOver,      // the checked package waits for the installer
  kRefused,         // not https, or a version that is not newer (logged)
  kDownloadFailed,  // package or signature could not be downloaded (logged)
  kRejected,        // the package failed a check (logged)
  kWriteFailed,     // the handover files could not be written (logged)
};

// Runs the upgrade of host command `c`, whose signature, device code and age
// the caller has checked. `monthlyLines` false leaves out the lines of the
// monthly log (registration writes them once).
UpgradeOutcome runUpgrade(const ExchangeContext& ctx, const HostCommand& c, const RdConfig& config,
                          const RdServerUrls& urls, bool monthlyLines);

}  // namespace tavrik::mgmt
