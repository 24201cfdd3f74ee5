// A management-server answer: the key lookup, the command regions and the
// commands read from them, and the signature check of what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/deployment.h"
#include "mgmt/json_text.h"
#include "mgmt/server_commands.h"

namespace m = tavrik::mgmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: length of the key to look up, then the key, then the answer.
  size_t keyLen = data[0] % 64;
  size_t capacity = data[1];
  data += 2;
  size -= 2;
  if (keyLen > size) keyLen = size;
  std::string key(reinterpret_cast<const char*>(data), keyLen);
  std::string answer(reinterpret_cast<const char*>(data + keyLen), size - keyLen);

  std::string value;
  if (m::parseJSONResponse(answer, key, &value, capacity) == 0) {
    if (value.size() > m::kJsonValueLimit) std::abort();
    if (capacity > 0 && value.size() > capacity - 1) std::abort();
  }
  m::parseJSONResponse(answer, "errorCode", &value);

  std::string region;
  if (m::commandRegion(answer, "deviceCommands", &region)) {
    m::DeviceCommand c = m::readDeviceCommand(region);
    if (c.command.size() >= m::kCommandSize || c.signature.size() >= m::kSignatureSize)
      std::abort();
    m::isCommand(m::deviceCommandName(region), "_RDM_RDServiceRotateKey");
    m::verifyDeviceCommand(c, tavrik::deployment().mgmtPublicKeyA);
  }
  if (m::commandRegion(answer, "hostCommands", &region)) {
    m::HostCommand c = m::readHostCommand(region);
    if (c.downloadUrl.size() >= m::kDownloadUrlSize) std::abort();
    m::isCommand(m::hostCommandName(region), "_RDM_RDServiceUpgrade");
    m::verifyHostCommand(c, tavrik::deployment().mgmtPublicKeyA);
  }
  return 0;
}
