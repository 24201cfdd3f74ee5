// Result codes of the management-server exchanges and the texts the callers
// log for them. 0 is success; the eleven codes with a text are failures of
// the transport itself, the rest come from the server's answer.
#pragma once

#include <string>

namespace tavrik::mgmt {

constexpr int kSocketInitError = -101;
constexpr int kServerAddressError = -102;
constexpr int kSocketCreateError = -103;
constexpr int kHandshakeFailure = -108;
constexpr int kSendDataFailed = -109;
constexpr int kNoResponse = -110;
constexpr int kServerError500 = -111;
constexpr int kServerConnectionError = -112;
constexpr int kSslConnectError = -113;
constexpr int kSslConnectionTimeout = -117;
constexpr int kSslReadTimeout = -118;
constexpr int kNonBlockingError = -119;

// The text of a result code, "Unknown Error" for codes without one.
std::string serverErrorText(int code);

// True for the eleven codes with a text: the callers log that text instead
// of the answer's "errorMessage".
bool isTransportError(int code);

}  // namespace tavrik::mgmt
