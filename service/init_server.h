// Start-up of the service process: the TLS library, the lifecycle thread and
// the loopback listener, which then serves on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"
#include "service/listener.h"

namespace tavrik {

// Told once the listener is bound: its port and whether it speaks HTTPS.
using ListeningCallback = std::function<void(int port, bool https)>;

// Logs "Inside initServer", initialises the TLS library, starts the `initRD`
// thread and serves the listener of the program folder. Returns only when the
// listener ends: 0 after its accept loop, -1 on a set-up failure.
int initServer(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
               ListeningCallback onListening = nullptr);

// The listener half: reads "CommunicationMode", "PortBegin" and "PortEnd" from
// the settings in `configFolder`, sets up the chosen mode (the HTTPS key and
// certificate come from `stateFolder`; when they are missing or unusable it
// serves plain HTTP and says why in state.listenerHttpsProblem) and runs its
// accept loop.
int serveListener(platform::Env* env, ServiceState& state, RdLog& log,
                  const std::string& configFolder, const std::string& stateFolder,
                  RequestHandler handler, ListeningCallback onListening = nullptr);

}  // namespace tavrik
