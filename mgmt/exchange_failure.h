// How the exchanges report a failed request to the management server: the
// server's "errorMessage" after the caller's prefix, then the reason, which is
// the transport's own text for a transport failure and the server's message
// for anything else (an error answer, a 500).
#pragma once

#include <string>

#include "mgmt/exchange_context.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

// Logs `prefix` + errorMessage and "Tavrik RD Registration Error: " + reason.
// Returns the errorMessage read from `answer` ("" when it has none).
std::string logExchangeFailure(const ExchangeContext& ctx, const std::string& prefix,
                               TransportResult result, const std::string& answer);

}  // namespace tavrik::mgmt
