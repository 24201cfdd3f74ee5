// What arrives on the raw socket path from the management server: the
// classification of the whole text and the chunked decoding of a body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

  // The input as a chunked body (chunk sizes taken from its own bytes, hex
  // digits in either case) decodes back to itself.
  std::string chunked;
  char line[32];
  for (size_t pos = 0, k = 0; pos < size; ++k) {
    size_t n = std::min<size_t>(size - pos, 1 + data[k % size] % 300);
    std::snprintf(line, sizeof line, k % 2 ? "%zx\r\n" : "%zX;ext=1\r\n", n);
    chunked += line;
    chunked.append(received, pos, n);
    chunked += "\r\n";
    pos += n;
  }
  chunked += "0\r\n\r\n";
  if (tavrik::mgmt::decodeChunked(chunked) != received) std::abort();
  return 0;
}
