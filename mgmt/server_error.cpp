/*
 * Maps each transport result to the text its callers log, through one shared lookup, so a result
 * has a text exactly when it counts as a transport error. kOk and kServerError500 get no text
 * here. A 500 is therefore not a transport error, and the caller reports it from the answer
 * instead.
 */
#include "mgmt/server_error.h"

namespace tavrik::mgmt {

namespace {

// No default: -Wswitch names a result added without deciding its text.
const char* knownText(TransportResult result) {
  switch (result) {
    case TransportResult::kOk:
    case TransportResult::kServerError500:
      return nullptr;
    case TransportResult::kSocketInitError:
      return "Error in Socket Initialisation. Please Try Again";
    case TransportResult::kServerAddressError:
      return "Error in getting Server Address. Please Try Again";
    case TransportResult::kSocketCreateError:
      return "Error in Socket Creation. Please Try Again";
    case TransportResult::kHandshakeFailure:
      return "SSL Handshake Failure. Please Try Again";
    case TransportResult::kSendDataFailed:
      return "SSL Send Data failed. Please Try Again";
    case TransportResult::kNoResponse:
      return "No response from Server. Please Try Again";
    case TransportResult::kServerConnectionError:
      return "Error in Server Connection. Please Try Again";
    case TransportResult::kSslConnectError:
      return "SSL Connect Error. Please Try Again";
    case TransportResult::kSslConnectionTimeout:
      return "SSL Connection Timeout. Please Try Again";
    case TransportResult::kSslReadTimeout:
      return "SSL Read data Timeout. Please Try Again";
    case TransportResult::kNonBlockingError:
      return "Error in ioctlsocket. Please Try Again";
  }
  // Reached only by a number cast into the enumeration without a name of its own, such as -104. It
  // gets "Unknown Error" and counts as no transport error.
  return nullptr;  // a number outside the enumeration
}

}  // namespace

const char* transportResultText(TransportResult result) {
  const char* text = knownText(result);
  return text != nullptr ? text : "Unknown Error";
}

bool isTransportError(TransportResult result) {
  return knownText(result) != nullptr;
}

}  // namespace tavrik::mgmt
