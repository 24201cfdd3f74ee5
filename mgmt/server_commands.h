// The commands in a telemetry answer. The answer is read by text search, the
// way the server lays it out: the command region of a list runs from the
// first "[{" after the list's key to the first "}]," after that, and every
// key of a command is looked up in that region, so only the first command of
// each list counts.
#pragma once

#include <string>

#include "core/rd_config.h"

namespace tavrik::mgmt {

// Buffer sizes of the command values (terminator included); a longer value is
// cut there, so a cut signed value simply fails its signature check.
constexpr size_t kCommandSize = 30;
constexpr size_t kCommandDataSize = 512;
constexpr size_t kCommandIdSize = 20;
constexpr size_t kCommandModelIdSize = 50;
constexpr size_t kCommandDeviceCodeSize = 50;
constexpr size_t kPrioritySize = 2;
constexpr size_t kSignatureSize = 512;
constexpr size_t kDownloadUrlSize = 100;
constexpr size_t kUpgradeVersionSize = 10;
constexpr size_t kCommandTimestampSize = 30;

struct DeviceCommand {
  std::string command;
  std::string commandData;
  std::string commandId;
  std::string deviceCode;
  std::string modelId;
  std::string priority;
  std::string signature;
  std::string timestamp;
};

struct HostCommand {
  std::string command;
  std::string commandData;  // the object text, its backslash-quotes unescaped
  std::string commandId;
  std::string priority;
  std::string signature;
  std::string timestamp;
  std::string downloadUrl;     // from commandData
  std::string upgradeVersion;  // from commandData
  std::string deviceCode;      // "" unless the command names a device
};

// The region of the first command of list `key` ("deviceCommands" or
// "hostCommands"). False when the list is "[]", when the key is missing (an
// answer without the list is taken as an empty one) or when the region is not
// closed by "}],".
bool commandRegion(const std::string& answer, const std::string& key, std::string* region);

// True when `value` begins with the command name `name`.
bool isCommand(const std::string& value, const std::string& name);

// Only "command" of the first device command: enough to decide what to do.
std::string deviceCommandName(const std::string& region);
// All keys of the first device command.
DeviceCommand readDeviceCommand(const std::string& region);
// "command" of the first host command.
std::string hostCommandName(const std::string& region);
// All keys of the first host command, with the download details of its data.
HostCommand readHostCommand(const std::string& region);

// The texts the server signs: the values joined with nothing between them.
std::string deviceCommandSignedText(const DeviceCommand& c);
std::string hostCommandSignedText(const HostCommand& c);

bool verifyDeviceCommand(const DeviceCommand& c, const std::string& publicKeyPem);
bool verifyHostCommand(const HostCommand& c, const std::string& publicKeyPem);

// What a command is checked against beyond its signature: a signed command
// taken from another device's exchange, or an old one replayed, must not act.
struct CommandCheck {
  std::string publicKeyPem;     // the management server's key
  std::string deviceCode;       // this device's code
  std::string exchangeMs;       // time of the exchange, milliseconds since the epoch
  bool serverVerified = false;  // the server's certificate was checked in the exchange
};

// Oldest command accepted, relative to its exchange.
constexpr long long kMaxCommandAgeMs = 24LL * 60 * 60 * 1000;

// The check for an exchange under `config`.
CommandCheck commandCheckFor(const RdConfig& config, const std::string& deviceCode,
                             const std::string& exchangeMs);

enum class CommandRefusal {
  kNone,
  kBadSignature,
  kOtherDevice,       // names another device code
  kStale,             // older than its exchange by more than a day, or no time
  kUnverifiedServer,  // an unsigned command from a server whose certificate was not checked
};
const char* commandRefusalText(CommandRefusal r);

// Signature, device code and age of a device command (which must name this
// device).
CommandRefusal checkDeviceCommand(const DeviceCommand& c, const CommandCheck& check);
// The same for a host command (its device code only when it names one);
// `signedByProtocol` false for the unsigned destroy, which instead needs a
// verified server.
CommandRefusal checkHostCommand(const HostCommand& c, const CommandCheck& check,
                                bool signedByProtocol);

}  // namespace tavrik::mgmt
