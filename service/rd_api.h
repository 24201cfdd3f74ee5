// The RD API: discovery (RDSERVICE), device information (DEVICEINFO) and
// capture (CAPTURE); the method decides, see routeRdCall. Every answer is
// text for the listener to send; no failure ever becomes a broken connection.
//
// Device use is exclusive: a device query or a capture takes the device from
// ServiceState::device, which owns the status and the holder under one lock.
// A capture that finds a device query running waits for it (a query takes
// milliseconds; a page polling DEVICEINFO must not make another page's
// captures fail), at most a bounded time; meanwhile new device queries get
// the empty answer they get during a capture. A capture that finds another
// capture running is refused ("710"). While a request uses the device the
// lifecycle thread is held at its gate.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "core/rd_types.h"
#include "service/integrity_check.h"
#include "service/listener_request.h"
#include "service/rd_answers.h"

namespace tavrik {

// Reads the device code and the device certificate out of the key store.
// Each returns 0 on success.
struct DeviceIdentitySource {
  std::function<int(const DeviceIds&, std::string* dc)> getCN;
  std::function<int(const DeviceIds&, std::string* mc)> getCertificate;
};

// The flags a request asks for: its content, the sensor kind and the form
// ("format" "1": protocol buffers).
CaptureFlags captureFlagsOf(const CaptureRequest& request);

// The row serving exactly `flags`, or nullptr when none does.
const PidBuilderRow* choosePidBuilder(const PidBuilderTable& table, CaptureFlags flags);

// How long a capture waits for a device query that holds the device.
constexpr int kCaptureWaitForQueryMs = 2000;

class RdApi {
 public:
  RdApi(ServiceState& state, RdLog* log, PidBuilderTable builders, DeviceIdentitySource identity,
        IntegrityCheck* integrity, int captureWaitForQueryMs = kCaptureWaitForQueryMs);

  // The listener's entry: called concurrently from connection threads.
  // `method` and `path` choose the answer (routeRdCall; an empty method
  // routes by path alone); `rdHost` is the host the discovery answer names
  // for this request.
  std::string handleRdRequest(const std::string& method, const std::string& path,
                              const std::string& body, ResponseVariant variant,
                              const std::string& rdHost);

  // Fills *info for a device query; 0 or -1. Holds the lifecycle thread
  // while it reads the key store.
  int getdeviceInfo(RdDeviceInfo* info, const DeviceIds& ids);

  // Runs the builder that serves the request's flags; -1 when none does.
  int dispatchPidBuilder(const CaptureRequest& request, PidBuildResult* result,
                         CaptureSession* session, const DeviceIds& ids);

 private:
  std::string discovery(const std::string& rdHost);
  std::string deviceInfo(ResponseVariant variant);
  std::string capture(const std::string& body, ResponseVariant variant);
  DeviceIds currentDeviceIds() const;

  ServiceState& state_;
  RdLog* log_;
  PidBuilderTable builders_;
  DeviceIdentitySource identity_;
  IntegrityCheck* integrity_;

  const int captureWaitForQueryMs_;
  // The last verdict of the integrity check, to log only its changes.
  std::atomic<bool> integrityIntact_{true};
};

}  // namespace tavrik
