/*
 * Builds the telemetry request body by plain concatenation around the configured values, and makes
 * the random event id placed in it.
 */
#include "mgmt/telemetry_body.h"

#include <openssl/rand.h>

#include <cstdio>

namespace tavrik::mgmt {

std::string makeEventId() {
  unsigned char bytes[3] = {0, 0, 0};
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "000000";
  char text[7];
  // Three bytes give six digits plus the terminator, which is why the buffer holds seven
  // characters. For example, bytes 0x0A, 0xFF, 0x03 give "0AFF03".
  std::snprintf(text, sizeof text, "%02X%02X%02X", bytes[0], bytes[1], bytes[2]);
  return text;
}

std::string buildTelemetryBody(const RdConfig& config, const std::string& deviceCode,
                               const std::string& eventId, const std::string& hostId,
                               const std::string& ms) {
  // tenantPublicKeyId and ms are inserted unquoted, as JSON numbers, so they must be digits. The
  // other values are placed between quotes exactly as given.
  std::string b;
  b += "{\"inProcessServerCommandIds\":[], \"deviceEvents\": [{\"modelId\":\"" + config.mi;
  b += "\", \"deviceCode\": \"" + deviceCode;
  b += "\", \"eventId\":\"" + eventId;
  b += "\", \"eventSouce\": \"RDService\", \"eventType\": \"_RDM_DeviceConnected\", "
       "\"eventData\":\"\", ";
  b += "\"eventTimestamp\":" + ms;
  b += ", \"geolocation\":\"\", \"signature\":\"\", \"timestamp\":" + ms;
  b += ", \"tenantPublicKeyId\": " + config.tenantPublicKeyId;
  b += ", \"rdServiceVersion\":\"" + config.rdsVer;
  b += "\", \"complianceLevel\":\"L0\"}], \"hostId\": \"" + hostId;
  b += "\", \"rdServiceVersion\":\"" + config.rdsVer;
  b += "\", \"tenantPublicKeyId\":" + config.tenantPublicKeyId;
  b += ", \"platform\":\"MSWindows\", \"platformVersion\":\"2.0.1\", \"rdServiceId\":\"" +
       config.rdsId;
  b += "\", \"sdkVersion\":\"2.0.1.34\", \"timestamp\":" + ms;
  b += "}";
  return b;
}

}  // namespace tavrik::mgmt
