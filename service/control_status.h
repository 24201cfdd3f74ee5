// What the operator's status shows of the service (the control socket's
// STATUS answer; platform adds the pending question and the messages).
#pragma once

#include <functional>
#include <string>

#include "core/rd_state.h"
#include "core/rd_types.h"

namespace tavrik {

// The device code of the registered key store for these ids; false when the
// device is not registered (no key store, or one of another device).
using DeviceCodeReader = std::function<bool(const DeviceIds& ids, std::string* deviceCode)>;

// JSON members (without braces): status, sensor {present, model, serial},
// registered, deviceCode, lastExchange, listener {port, scheme}, version.
std::string renderControlStatus(const ServiceState& state, const DeviceCodeReader& deviceCode);

}  // namespace tavrik
