// The telemetry exchange: reports "_RDM_DeviceConnected" to the management
// server and carries out what the answer orders — at most one device command
// (key rotation, re-registration) and one host command (upgrade, destruction
// of the key store). Commands that change anything carry the server's
// signature, checked before acting; the destroy command is unsigned.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"

namespace tavrik::mgmt {

// 0 when the exchange and its commands are done (the last exchange time and
// the exchange-done flag are then stored, except after a re-registration
// order), -1 on failure with status "NOTREADY". A started upgrade ends the
// process with exit code 0.
int Telemetry_Check(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& hostId,
                    const std::string& serialNo, RdConfig config);

}  // namespace tavrik::mgmt
