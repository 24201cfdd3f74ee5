/*
 * Runs one telemetry exchange. It reads this device's code from the key store, posts the connected
 * event, then acts on the answer's first device command and after that its first host command.
 * Both command steps are checked against one CommandCheck built from the server key, the device
 * code and the exchange time. Failures set the device not ready through failWith. The last
 * exchange time and the done flag are stored only when both steps get through.
 */
#include "mgmt/telemetry.h"

#include "keystore/key_store.h"
#include "mgmt/exchange_failure.h"
#include "mgmt/host_commands.h"
#include "mgmt/key_rotation.h"
#include "mgmt/server_commands.h"
#include "mgmt/server_error.h"
#include "mgmt/telemetry_body.h"

namespace tavrik::mgmt {
namespace {

// Returns -1 so callers can return its result directly, after the status is set and the line is
// logged.
int failWith(const ExchangeContext& ctx, const std::string& line) {
  setNotReady(ctx);
  ctx.log->writeLog(line);
  return -1;
}

enum class DeviceStep { kGoOn, kReregistered, kFailed };

// The first device command of the answer.
DeviceStep runDeviceCommand(const ExchangeContext& ctx, const DeviceFiles& files,
                            const std::string& answer, const std::string& hostId,
                            const std::string& serialNo, const RdConfig& config,
                            const CommandCheck& check) {
  std::string region;
  // A missing list, an empty one or an unclosed region all count as no command, so the host step
  // still runs.
  if (!commandRegion(answer, "deviceCommands", &region)) return DeviceStep::kGoOn;
  std::string name = deviceCommandName(region);
  bool rotate = isCommand(name, "_RDM_RotateKey");
  bool reregister = isCommand(name, "_RDM_Reregister");
  if (!rotate && !reregister) return DeviceStep::kGoOn;  // nothing to do for the others

  // Only rotate and re-register commands reach the signature, device and age checks. A bad
  // signature fails the whole exchange, while any other refusal is logged and the host step still
  // runs.
  CommandRefusal refusal = checkDeviceCommand(readDeviceCommand(region), check);
  if (refusal == CommandRefusal::kBadSignature) {
    failWith(ctx, "Telemetry - Device Commands Digital Signature validation failed");
    return DeviceStep::kFailed;
  }
  if (refusal != CommandRefusal::kNone) {
    // Another device's command or an old one: not ours to act on.
    ctx.log->writeLog(std::string("Telemetry - Device Command refused: ") +
                      commandRefusalText(refusal));
    return DeviceStep::kGoOn;
  }
  if (reregister) {
    // Without its key store the device registers anew on the next pass. The host commands of this
    // answer are not run.
    removeDeviceFile(ctx, files, files.keyStore);
    ctx.log->writeMonthlyLog("Device has been De-registered. Going to Re-register the device");
    return DeviceStep::kReregistered;
  }
  if (rotateKeyOnCommand(ctx, files, hostId, serialNo, config) != 0) {
    failWith(ctx, "Telemetry Check- Error in Key Rotation");
    return DeviceStep::kFailed;
  }
  ctx.log->writeMonthlyLog("Key Rotation Has been Done Successfully");
  return DeviceStep::kGoOn;
}

}  // namespace

int Telemetry_Check(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& hostId,
                    const std::string& serialNo, RdConfig config) {
  ctx.log->writeLog("Telemetry_Check");
  KeyStoreFiles store(ctx.env, ctx.log, config.environmentCode);
  std::string deviceCode;
  if (store.get_CN(KeyStoreId{files.folder, files.keyStore}, DeviceIds{hostId, serialNo},
                   &deviceCode) != 0) {
    return failWith(ctx, "Telemetry - Error in Fetching DC");
  }
  std::string localTime, ms;
  getTimestampMs(ctx.env, &localTime, &ms);
  RdServerUrls urls;
  if (readServerUrls(ctx.env, ctx.env->configFolder(), &urls) != 0) {
    return failWith(ctx, "Telemetry - Error in Fetching Management Server URL");
  }

  std::string body = buildTelemetryBody(config, deviceCode, makeEventId(), hostId, ms);
  std::string answer;
  TransportResult rc = ctx.transport->postToServer_Telemetry(body, &answer, config, urls);
  if (rc != TransportResult::kOk) {
    setNotReady(ctx);
    logExchangeFailure(ctx, "postToServer_Telemetry: ", rc, answer);
    return -1;
  }

  const CommandCheck check = commandCheckFor(config, deviceCode, ms);
  switch (runDeviceCommand(ctx, files, answer, hostId, serialNo, config, check)) {
    case DeviceStep::kFailed:
      return -1;
    case DeviceStep::kReregistered:
      return 0;  // the next pass registers; the exchange time stays as it was
    case DeviceStep::kGoOn:
      break;
  }
  if (runHostCommand(ctx, files, answer, config, urls, check, true) ==
      HostCommandOutcome::kFailed) {
    return -1;
  }
  // Stored last, so a failed or re-registering exchange leaves the previous exchange time in
  // place.
  ctx.state->lastExchangeMs.set(ms);
  ctx.state->exchangeDone = 1;
  return 0;
}

}  // namespace tavrik::mgmt
