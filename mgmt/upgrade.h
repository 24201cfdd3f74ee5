// The server-ordered upgrade: the signed host command names a download; the
// downloaded updater is checked, written into the update folder and started
// with administrative rights, and the service ends so the updater can replace
// it. The key stores are deleted first, so the new version registers anew.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"
#include "mgmt/server_commands.h"

namespace tavrik::mgmt {

// File name of the updater inside Env::updateFolder().
constexpr char kUpdaterFile[] = "TavrikRdUpdater.exe";
// What starts the updater (the platform's command interpreter).
constexpr char kUpdaterStarter[] = "/bin/sh";

// How an upgrade ended when it did not end the process.
enum class UpgradeOutcome {
  kBadSignature,    // logged, status "NOTREADY"
  kDownloadFailed,  // logged, both key stores deleted
  kCorrupted,       // logged, nothing written
  kWriteFailed,     // the updater could not be written
};

// True when `bytes` look like a program for the updater's platform: they hold
// "MZ" and "This program cannot be run in DOS mode".
bool isIntactUpdater(const std::string& bytes);

// Runs the upgrade of host command `c`. On success the process ends with exit
// code 0 and this does not return. `monthlyLines` false leaves out the lines
// of the monthly log (registration writes them once).
UpgradeOutcome runUpgrade(const ExchangeContext& ctx, const DeviceFiles& files,
                          const HostCommand& c, const RdConfig& config, const RdServerUrls& urls,
                          bool monthlyLines);

}  // namespace tavrik::mgmt
