/*
 * Turns one line sent to the service's control socket into a CallResult. controlCall's failures
 * become their own exit codes with a message for people. A delivered answer must be a JSON object;
 * its "ok" and "error" fields then choose the code, and only on success is the parsed object kept
 * in answer.
 */
#include "ctl/operator_client.h"

#include "platform/control_client.h"
#include "platform/env.h"

namespace tavrik::ctl {

std::string runFolder(const std::string& override) {
  if (!override.empty()) return override;
  return platform::Env::Default()->runFolder();
}

CallResult call(const std::string& runFolder, const std::string& line) {
  CallResult r;
  std::string path = platform::controlSocketPath(runFolder);
  // Transport failures return at once, so the answer is parsed only when the line was delivered.
  switch (platform::controlCall(path, line, &r.raw)) {
    case platform::ControlClientError::kNone:
      break;
    case platform::ControlClientError::kNotRunning:
      r.code = kExitNotRunning;
      r.message = "The service is not running (no control socket at " + path + ").";
      return r;
    case platform::ControlClientError::kNoAccess:
      r.code = kExitNoAccess;
      r.message = "Permission denied on " + path +
                  ": run as root or as a member of the group tavrik-rd-admin.";
      return r;
    case platform::ControlClientError::kNoAnswer:
      r.code = kExitFailed;
      r.message = "The service did not answer in time.";
      return r;
  }
  platform::JsonValue v;
  if (!platform::parseJson(r.raw, &v) || v.type != platform::JsonValue::Type::kObject) {
    r.code = kExitFailed;
    r.message = "The service's answer could not be read.";
    return r;
  }
  const platform::JsonValue* ok = v.get("ok");
  // Only a boolean true counts as success; "ok": 1, a missing "ok" or false all go through the
  // error mapping below.
  if (ok != nullptr && ok->type == platform::JsonValue::Type::kBool && ok->boolean) {
    r.code = kExitOk;
    r.answer = std::move(v);
    return r;
  }
  std::string error = v.str("error");
  r.message = v.str("message");
  // Without a message from the service, one is built from its error code, for example
  // "(no-question)".
  if (r.message.empty()) r.message = "The service refused the request (" + error + ").";
  // Any error code not listed here, including an empty one, ends as kExitFailed.
  if (error == "not-allowed")
    r.code = kExitNoAccess;
  else if (error == "no-question")
    r.code = kExitNoQuestion;
  else if (error == "wrong-kind" || error == "other-question")
    r.code = kExitWrongAnswer;
  else if (error == "bad-argument")
    r.code = kExitUsage;
  else
    r.code = kExitFailed;
  return r;
}

}  // namespace tavrik::ctl
