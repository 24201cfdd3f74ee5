// What a file or system operation of the platform layer came to: success, or
// what it was doing, the errno it failed with and its kind, so that a caller
// can log why instead of only that it failed.
#pragma once

#include <string>
#include <utility>

namespace tavrik::platform {

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,  // the file or folder does not exist (ENOENT)
    kIOError,   // any other errno
    kInvalid,   // the operation worked but what it found will not do
  };

  // Success.
  Status() = default;
  static Status OK() { return Status(); }
  // A failed call on `context` (a path, mostly) with errno `errorNumber`.
  static Status FromErrno(std::string context, int errorNumber);
  // `context` was read but is unusable (`what` says why).
  static Status Invalid(std::string context, std::string what) {
    return Status(Code::kInvalid, std::move(context), 0, std::move(what));
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  Code code() const { return code_; }
  // The errno of the failed call; 0 on success and for kInvalid.
  int errorNumber() const { return errorNumber_; }

  // "OK", or e.g. "NotFound: /var/lib/tavrik-rd/certdata: No such file or
  // directory" (the errno's own text, or the kInvalid reason).
  std::string ToString() const;

 private:
  Status(Code code, std::string context, int errorNumber, std::string what)
      : code_(code),
        errorNumber_(errorNumber),
        context_(std::move(context)),
        what_(std::move(what)) {}

  Code code_ = Code::kOk;
  int errorNumber_ = 0;
  std::string context_;
  std::string what_;
};

// The name of a kind, as ToString writes it.
const char* statusCodeText(Status::Code code);

}  // namespace tavrik::platform
