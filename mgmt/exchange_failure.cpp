/*
 * Logs a failed management-server request twice, first with the server's errorMessage and then
 * with a reason, and returns that message.
 */
#include "mgmt/exchange_failure.h"

#include "mgmt/json_text.h"
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

std::string logExchangeFailure(const ExchangeContext& ctx, const std::string& prefix,
                               TransportResult result, const std::string& answer) {
  std::string message;
  // An answer without a readable errorMessage leaves the message empty.
  if (parseJSONResponse(answer, "errorMessage", &message) != 0) message.clear();
  ctx.log->writeLog(prefix + message);
  ctx.log->writeLog("Tavrik RD Registration Error: " +
                    (isTransportError(result) ? transportResultText(result) : message));
  return message;
}

}  // namespace tavrik::mgmt
