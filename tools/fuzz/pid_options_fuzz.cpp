// The PidOptions body of a capture request, as a local web page sends it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/rd_log.h"
#include "service/pid_options.h"
#include "tools/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrik::fuzz::FuzzEnv env;
  static tavrik::RdLog log(&env);
  std::string body(reinterpret_cast<const char*>(data), size);
  tavrik::CaptureRequest request;
  tavrik::RdAnswerCode error{};
  int rc = tavrik::parsePidOptions(body, "P", &log, &request, &error);
  if (rc == 0) {
    // What the handler relies on after a successful parse.
    if (tavrik::leadingNumber(request.fCount) > 10) std::abort();
    if (request.timeout.size() > 4) std::abort();
  }
  tavrik::leadingNumber(body);
  return 0;
}
