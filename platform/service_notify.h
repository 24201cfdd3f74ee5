// Tells the service manager about the service's state by its datagram
// protocol ("READY=1" once the listener is open), without its library.
#pragma once

#include <string>

namespace tavrik::platform {

// Sends `state` to the socket named by $NOTIFY_SOCKET: a path, or an abstract
// name written with a leading '@'. False when the variable is unset (not
// started by a service manager) or the datagram could not be sent.
bool notifyServiceManager(const std::string& state);

}  // namespace tavrik::platform
