// What arrives on the raw socket path from the management server: the
// classification of the whole text and the chunked decoding of a body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/rd_log.h"
#include "mgmt/answer.h"
#include "tools/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrik::fuzz::FuzzEnv env;
  static tavrik::RdLog log(&env);
  std::string received(reinterpret_cast<const char*>(data), size);
  std::string out;
  tavrik::mgmt::classifyRawAnswer(received, tavrik::mgmt::AnswerKind::kText, &log, &out);
  int rc =
      tavrik::mgmt::classifyRawAnswer(received, tavrik::mgmt::AnswerKind::kDownload, &log, &out);
  if (rc == 0 && out.size() > received.size()) std::abort();
  std::string decoded = tavrik::mgmt::decodeChunked(received);
  if (decoded.size() > received.size()) std::abort();
  return 0;
}
