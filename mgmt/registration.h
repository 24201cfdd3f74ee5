// Registration of a device that has no usable key store. A fresh key pair in
// the temporary key store is offered to the management server together with
// the device identity, encrypted under a one-off session key that only the
// server can recover; the server assigns the device code. The service then
// polls telemetry until the server orders the first key rotation, which puts
// the server-issued certificate into the key store.
//
// A device the server does not know in advance is registered with a one-time
// token the user types: the first attempt sends a placeholder, the server's
// "not whitelisted" answer (1105) turns on the token dialog for the next one.
#pragma once

#include <string>

#include "core/rd_config.h"
#include "mgmt/exchange_context.h"

namespace tavrik::mgmt {

// The server's error code for a device that is not whitelisted.
constexpr int kNotWhitelisted = 1105;
// Telemetry rounds registration waits for the first "_RDM_RotateKey".
constexpr int kRotationRounds = 20;
// registerDevice's answer when the token dialog was cancelled or not answered:
// nothing was sent, and the dialog comes back next time.
constexpr int kTokenNotGiven = -2;

// 0 when the device is registered and its key store holds the server-issued
// certificate; kTokenNotGiven; -1 otherwise. The key store is replaced only
// once the server's certificate for the new key is installed and confirmed: a
// stop on the way leaves no key store that looks registered. Shows message boxes and, when the
// one-time token is due, the token dialog. A started upgrade ends the process.
int registerDevice(const ExchangeContext& ctx, const DeviceFiles& files, const std::string& hostId,
                   const std::string& serialNo, RdConfig config);

}  // namespace tavrik::mgmt
