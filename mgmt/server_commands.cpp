/*
 * Finds, reads and checks the commands in a management server answer. commandRegion cuts out the
 * array that follows a key, and the read functions pull each field from it through a JSON value
 * lookup cut to fixed capacities. The check functions verify the server's signature over the
 * fields joined in a fixed order, then the device code, then the command's age. The CommandCheck
 * from commandCheckFor carries the key, device code and exchange time that both checks compare
 * against.
 */
#include "mgmt/server_commands.h"

#include "core/bounded_text.h"
#include "mgmt/json_text.h"
#include "mgmt/server_signature.h"

namespace tavrik::mgmt {
namespace {

// The value of `key` in `text`, cut at `capacity`; empty when absent.
std::string lookup(const std::string& text, const char* key, size_t capacity) {
  std::string value;
  if (parseJSONResponse(text, key, &value) != 0) return {};
  return boundedCopy(value, capacity);
}

// commandData of a host command: the object from the first "{" after the key
// to the first "}" after that (a "}" inside a string cuts it there), with
// every backslash-quote turned back into a quote.
std::string hostCommandData(const std::string& region) {
  size_t key = region.find("commandData");
  if (key == std::string::npos) return {};
  size_t open = region.find('{', key);
  if (open == std::string::npos) return {};
  size_t close = region.find('}', open);
  if (close == std::string::npos) return {};
  // The slice keeps both braces; a backslash is dropped only when a quote follows it, so the
  // escaped form {\"a\":1} comes back as {"a":1}.
  std::string escaped = region.substr(open, close - open + 1);
  std::string data;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '"') continue;
    data += escaped[i];
  }
  return data;
}

}  // namespace

bool commandRegion(const std::string& answer, const std::string& key, std::string* region) {
  region->clear();
  size_t at = answer.find(key);
  if (at == std::string::npos) return false;
  size_t after = at + key.size();
  // An empty array written right after the key ("key":[]) means there are no commands.
  if (answer.compare(after, 4, "\":[]") == 0) return false;
  size_t begin = answer.find("[{", after);
  if (begin == std::string::npos) return false;
  size_t end = answer.find("}],", begin);
  // The region runs from "[{" through the "}]" of the first "}]," after it: for
  // "deviceCommands":[{"command":"x"}],... it is [{"command":"x"}].
  if (end == std::string::npos) return false;
  *region = answer.substr(begin, end + 2 - begin);
  return true;
}

bool isCommand(const std::string& value, const std::string& name) {
  // This is a prefix match: any value that starts with `name` counts, and an empty name matches
  // everything.
  return value.compare(0, name.size(), name) == 0;
}

std::string deviceCommandName(const std::string& region) {
  return lookup(region, "command", kCommandSize);
}

DeviceCommand readDeviceCommand(const std::string& region) {
  DeviceCommand c;
  c.command = lookup(region, "command", kCommandSize);
  c.commandData = lookup(region, "commandData", kCommandDataSize);
  c.commandId = lookup(region, "commandId", kCommandIdSize);
  // The device code is taken from inside commandData first, and from the command itself only when
  // that lookup comes back empty.
  c.deviceCode = lookup(c.commandData, "deviceCode", kCommandDeviceCodeSize);
  if (c.deviceCode.empty()) c.deviceCode = lookup(region, "deviceCode", kCommandDeviceCodeSize);
  c.modelId = lookup(region, "modelId", kCommandModelIdSize);
  c.priority = lookup(region, "priority", kPrioritySize);
  c.signature = lookup(region, "signature", kSignatureSize);
  c.timestamp = lookup(region, "timestamp", kCommandTimestampSize);
  return c;
}

std::string hostCommandName(const std::string& region) {
  return lookup(region, "command", kCommandSize);
}

HostCommand readHostCommand(const std::string& region) {
  HostCommand c;
  c.command = lookup(region, "command", kCommandSize);
  // Host commands carry commandData as an escaped object rather than a plain value, so it is cut
  // out by text search; downloadUrl, upgradeVersion and deviceCode are then read from it.
  c.commandData = hostCommandData(region);
  c.commandId = lookup(region, "commandId", kCommandIdSize);
  c.priority = lookup(region, "priority", kPrioritySize);
  c.signature = lookup(region, "signature", kSignatureSize);
  c.timestamp = lookup(region, "timestamp", kCommandTimestampSize);
  c.downloadUrl = lookup(c.commandData, "downloadUrl", kDownloadUrlSize);
  c.upgradeVersion = lookup(c.commandData, "upgradeVersion", kUpgradeVersionSize);
  c.deviceCode = lookup(c.commandData, "deviceCode", kCommandDeviceCodeSize);
  if (c.deviceCode.empty()) c.deviceCode = lookup(region, "deviceCode", kCommandDeviceCodeSize);
  return c;
}

std::string deviceCommandSignedText(const DeviceCommand& c) {
  // The fields are joined with no separators in this order, which must match what the server
  // signs; any change in order or in the capacities the values are cut at changes the verified
  // text.
  return c.modelId + c.deviceCode + c.commandId + c.command + c.commandData + c.priority +
         c.timestamp;
}

std::string hostCommandSignedText(const HostCommand& c) {
  return c.commandId + c.command + c.commandData + c.priority + c.timestamp;
}

bool verifyDeviceCommand(const DeviceCommand& c, const std::string& publicKeyPem) {
  return verifyServerSignature(publicKeyPem, deviceCommandSignedText(c), c.signature);
}

bool verifyHostCommand(const HostCommand& c, const std::string& publicKeyPem) {
  return verifyServerSignature(publicKeyPem, hostCommandSignedText(c), c.signature);
}

CommandCheck commandCheckFor(const RdConfig& config, const std::string& deviceCode,
                             const std::string& exchangeMs) {
  CommandCheck check;
  check.publicKeyPem = config.mgmtPublicKey;
  check.deviceCode = deviceCode;
  check.exchangeMs = exchangeMs;
  // checkHostCommand refuses unsigned host commands unless this is set, and it is set whenever
  // validateCertificate is anything other than 1.
  check.serverVerified = config.validateCertificate != 1;
  return check;
}

const char* commandRefusalText(CommandRefusal r) {
  switch (r) {
    case CommandRefusal::kNone:
      return "accepted";
    case CommandRefusal::kBadSignature:
      return "Digital Signature validation failed";
    case CommandRefusal::kOtherDevice:
      return "command names another device";
    case CommandRefusal::kStale:
      return "command is older than a day";
    case CommandRefusal::kUnverifiedServer:
      return "unsigned command from an unverified server";
  }
  return "refused";
}

namespace {

// Decimal milliseconds; false for anything else.
bool readMs(const std::string& text, long long* ms) {
  // At most 18 digits keeps the value below the long long limit (about 9.2e18), so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *ms = v;
  return true;
}

bool isStale(const std::string& timestamp, const std::string& exchangeMs) {
  long long at = 0, now = 0;
  // A missing or non-numeric timestamp on either side counts as stale, so the command is refused.
  if (!readMs(timestamp, &at) || !readMs(exchangeMs, &now)) return true;
  return now - at > kMaxCommandAgeMs;
}

}  // namespace

CommandRefusal checkDeviceCommand(const DeviceCommand& c, const CommandCheck& check) {
  // The signature is tested first, then the device code, then the age; the first test that fails
  // decides the refusal reported.
  if (!verifyDeviceCommand(c, check.publicKeyPem)) return CommandRefusal::kBadSignature;
  if (c.deviceCode != check.deviceCode) return CommandRefusal::kOtherDevice;
  if (isStale(c.timestamp, check.exchangeMs)) return CommandRefusal::kStale;
  return CommandRefusal::kNone;
}

CommandRefusal checkHostCommand(const HostCommand& c, const CommandCheck& check,
                                bool signedByProtocol) {
  if (signedByProtocol && !verifyHostCommand(c, check.publicKeyPem)) {
    return CommandRefusal::kBadSignature;
  }
  if (!signedByProtocol && !check.serverVerified) return CommandRefusal::kUnverifiedServer;
  // An empty device code in a host command skips the device test; only a code that differs is
  // refused.
  if (!c.deviceCode.empty() && c.deviceCode != check.deviceCode) {
    return CommandRefusal::kOtherDevice;
  }
  if (isStale(c.timestamp, check.exchangeMs)) return CommandRefusal::kStale;
  return CommandRefusal::kNone;
}

}  // namespace tavrik::mgmt
