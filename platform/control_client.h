// The operator's side of the control socket: one request, one answer.
#pragma once

#include <string>

namespace tavrik::platform {

enum class ControlClientError {
  kNone,
  kNotRunning,  // no socket, or nobody listening on it
  kNoAccess,    // the socket's folder or file is closed to this user
  kNoAnswer,    // connected, but no whole answer within the time
};

// Sends `line` (a line feed is added) to the socket at `path` and reads the
// answer line into *answer (without its line feed).
ControlClientError controlCall(const std::string& path, const std::string& line,
                               std::string* answer, int timeoutMs = 5000);

// The control socket's path under the run folder the service uses for the
// same environment.
std::string controlSocketPath(const std::string& runFolder);

}  // namespace tavrik::platform
