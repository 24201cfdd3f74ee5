#include "mgmt/server_error.h"

namespace tavrik::mgmt {

namespace {

const char* knownText(int code) {
  switch (code) {
    case kSocketInitError:
      return "Error in Socket Initialisation. Please Try Again";
    case kServerAddressError:
      return "Error in getting Server Address. Please Try Again";
    case kSocketCreateError:
      return "Error in Socket Creation. Please Try Again";
    case kHandshakeFailure:
      return "SSL Handshake Failure. Please Try Again";
    case kSendDataFailed:
      return "SSL Send Data failed. Please Try Again";
    case kNoResponse:
      return "No response from Server. Please Try Again";
    case kServerConnectionError:
      return "Error in Server Connection. Please Try Again";
    case kSslConnectError:
      return "SSL Connect Error. Please Try Again";
    case kSslConnectionTimeout:
      return "SSL Connection Timeout. Please Try Again";
    case kSslReadTimeout:
      return "SSL Read data Timeout. Please Try Again";
    case kNonBlockingError:
      return "Error in ioctlsocket. Please Try Again";
    default:
      return nullptr;
  }
}

}  // namespace

std::string serverErrorText(int code) {
  const char* text = knownText(code);
  return text != nullptr ? text : "Unknown Error";
}

bool isTransportError(int code) {
  return knownText(code) != nullptr;
}

}  // namespace tavrik::mgmt
