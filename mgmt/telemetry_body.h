// The telemetry event the service reports ("_RDM_DeviceConnected"): the body
// is sent byte for byte as the server expects it, including the key
// "eventSouce" as the server spells it.
#pragma once

#include <string>

#include "core/rd_config.h"

namespace tavrik::mgmt {

// Three random bytes as six uppercase hexadecimal digits; "000000" if the
// generator fails (the id only tells events apart).
std::string makeEventId();

// `ms` is the milliseconds text of one timestamp, used for all three
// timestamps of the body.
std::string buildTelemetryBody(const RdConfig& config, const std::string& deviceCode,
                               const std::string& eventId, const std::string& hostId,
                               const std::string& ms);

}  // namespace tavrik::mgmt
