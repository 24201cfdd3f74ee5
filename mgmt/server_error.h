// Result codes of the management-server exchanges and the texts the callers
// log for them. The numbers are written to the log and compared with what the
// management server and earlier versions report, so they never change.
#pragma once

namespace tavrik::mgmt {

// What one transport exchange came to. 0 is success; the eleven codes with a
// text are failures of the transport itself, the rest come from the answer.
enum class TransportResult : int {
  kOk = 0,
  kSocketInitError = -101,
  kServerAddressError = -102,
  kSocketCreateError = -103,
  kHandshakeFailure = -108,
  kSendDataFailed = -109,
  kNoResponse = -110,
  kServerError500 = -111,
  kServerConnectionError = -112,
  kSslConnectError = -113,
  kSslConnectionTimeout = -117,
  kSslReadTimeout = -118,
  kNonBlockingError = -119,
};

// The number as it is logged and reported.
constexpr int resultNumber(TransportResult result) {
  return static_cast<int>(result);
}

// The text logged for a result; "Unknown Error" for those without one.
const char* transportResultText(TransportResult result);

// True for the eleven codes with a text: the callers log that text instead
// of the answer's "errorMessage".
bool isTransportError(TransportResult result);

}  // namespace tavrik::mgmt
