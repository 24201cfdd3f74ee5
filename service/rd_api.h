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

namespace tavrik {

// Which answer templates to use: the first carries pgCount and pTimeout in
// PidData and lists srno before serial_number in DeviceInfo.
enum class ResponseVariant { kFirst, kSecond };

// "1" (the "SrNoTag" setting) selects the first variant, anything else the second.
ResponseVariant responseVariantFor(const std::string& serialTag);

// Reads the device code and the device certificate out of the key store.
// Each returns 0 on success.
struct DeviceIdentitySource {
  std::function<int(const DeviceIds&, std::string* dc)> getCN;
  std::function<int(const DeviceIds&, std::string* mc)> getCertificate;
};

// Replaces every `placeholder` in `text` by `value`. The search resumes
// behind each inserted value, so a value is never scanned again.
std::string fillTemplate(const std::string& text, const std::string& placeholder,
                         const std::string& value);

// The builder mode (0..8) for a request's selectors, or -1 for none.
int chooseBuilderIndex(const CaptureRequest& request);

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

  // Runs the builder of mode `index` in the form `request.format` asks for.
  int dispatchPidBuilder(int index, const CaptureRequest& request, PidBuildResult* result,
                         CaptureSession* session, const DeviceIds& ids);

 private:
  std::string discovery(const std::string& rdHost);
  std::string deviceInfo(ResponseVariant variant);
  std::string capture(const std::string& body, ResponseVariant variant);
  std::string errorPidData(const char* code, const char* info, ResponseVariant variant);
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
