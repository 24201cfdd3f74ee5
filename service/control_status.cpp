/*
 * Builds the members of the control socket's STATUS answer from the service state, writing each
 * empty text as JSON null. The device counts as registered only when the reader returns a
 * non-empty device code, and the last exchange is turned from milliseconds into UTC seconds.
 */
#include "service/control_status.h"

#include <cstdlib>

#include "platform/control_protocol.h"

namespace tavrik {
namespace {

using platform::jsonQuote;

std::string textOrNull(const std::string& text) {
  return text.empty() ? "null" : jsonQuote(text);
}

}  // namespace

std::string renderControlStatus(const ServiceState& state, const DeviceCodeReader& deviceCode) {
  DeviceIds ids{state.hostId.get(), state.serialNumber.get()};
  // Read from the key store itself, as a device query does: server orders
  // and the key-store questions replace it behind the lifecycle's back.
  std::string code;
  // The reader is not called when either id is empty or no reader is set.
  bool registered = !ids.hostId.empty() && !ids.serialNumber.empty() && deviceCode &&
                    deviceCode(ids, &code) && !code.empty();
  std::string lastExchange;
  std::string ms = state.lastExchangeMs.get();
  char* end = nullptr;
  long long value = std::strtoll(ms.c_str(), &end, 10);
  // Only a whole, positive decimal counts, so "", "12x" and "0" render null; "5000" gives
  // isoUtc(5).
  if (!ms.empty() && end != nullptr && *end == '\0' && value > 0)
    lastExchange = platform::isoUtc(value / 1000);
  int port = state.listenerPort;

  std::string out = "\"status\":" + jsonQuote(rdStatusText(state.device.status()));
  out += ",\"sensor\":{\"present\":" + std::string(state.sensorPresent ? "true" : "false") +
         ",\"model\":" + textOrNull(state.modelId.get()) +
         ",\"serial\":" + textOrNull(ids.serialNumber) + "}";
  out += ",\"registered\":" + std::string(registered ? "true" : "false");
  out += ",\"deviceCode\":" + textOrNull(registered ? code : std::string());
  out += ",\"lastExchange\":" + textOrNull(lastExchange);
  out += ",\"listener\":";
  // Port 0 means no listener, and the whole listener object is then null.
  out += port == 0 ? std::string("null")
                   : "{\"port\":" + std::to_string(port) +
                         ",\"scheme\":" + jsonQuote(state.listenerHttps ? "https" : "http") +
                         ",\"httpsProblem\":" + textOrNull(state.listenerHttpsProblem.get()) + "}";
  out += ",\"version\":" + textOrNull(state.config().rdsVer);
  return out;
}

}  // namespace tavrik
