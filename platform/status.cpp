#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace tavrik::platform {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer).
const char* errnoText(char* (*)(int, char*, size_t), int err, char* buf, size_t size) {
  return ::strerror_r(err, buf, size);
}
[[maybe_unused]] const char* errnoText(int (*)(int, char*, size_t), int err, char* buf,
                                       size_t size) {
  return ::strerror_r(err, buf, size) == 0 ? buf : "Unknown error";
}

}  // namespace

Status Status::FromErrno(std::string context, int errorNumber) {
  char buf[256] = {0};
  std::string what = errnoText(&::strerror_r, errorNumber, buf, sizeof buf);
  return Status(errorNumber == ENOENT ? Code::kNotFound : Code::kIOError, std::move(context),
                errorNumber, std::move(what));
}

std::string Status::ToString() const {
  if (ok()) return statusCodeText(code_);
  return std::string(statusCodeText(code_)) + ": " + context_ + ": " + what_;
}

// No default: -Wswitch names a kind added without a text.
const char* statusCodeText(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "OK";
    case Status::Code::kNotFound:
      return "NotFound";
    case Status::Code::kIOError:
      return "IO error";
    case Status::Code::kInvalid:
      return "Invalid";
  }
  return "Unknown";
}

}  // namespace tavrik::platform
