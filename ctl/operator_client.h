// What tavrik-rdctl and tavrik-rd-agent share: finding the control socket
// and one request to it, with its outcome as an exit code.
#pragma once

#include <string>

#include "platform/control_protocol.h"

namespace tavrik::ctl {

// Exit codes of tavrik-rdctl (the README's operator section lists them).
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNotRunning = 2,
  kExitNoAccess = 3,
  kExitNoQuestion = 4,
  kExitWrongAnswer = 5,
  kExitFailed = 6,
};

struct CallResult {
  ExitCode code = kExitFailed;
  std::string message;         // for people, when code is not kExitOk
  std::string raw;             // the answer line as received
  platform::JsonValue answer;  // parsed, when code is kExitOk
};

// The run folder: `override` when given, else the service's own rules
// ($TAVRIK_RUN_DIR, $RUNTIME_DIRECTORY, /run/tavrik-rd, or a flat folder's).
std::string runFolder(const std::string& override);

CallResult call(const std::string& runFolder, const std::string& line);

}  // namespace tavrik::ctl
