/*
 * Adapts the lifecycle thread's ServerExchanges interface to the mgmt functions. One MgmtExchanges
 * object holds a transport, an exchange context that points at it, and the device-file set for the
 * state folder. Both calls pass these same objects to mgmt::registerDevice or
 * mgmt::Telemetry_Check.
 */
#include "lifecycle/server_exchanges.h"

#include "mgmt/exchange_context.h"
#include "mgmt/registration.h"
#include "mgmt/telemetry.h"
#include "mgmt/transport.h"

namespace tavrik {
namespace {

class MgmtExchanges : public ServerExchanges {
 public:
  MgmtExchanges(platform::Env* env, RdLog* log, ServiceState* state, const std::string& folder)
      : transport_(env, log), ctx_{env, log, state, &transport_} {
    files_.folder = folder;
  }

  int registerDevice(const std::string& hostId, const std::string& serial,
                     const RdConfig& config) override {
    return mgmt::registerDevice(ctx_, files_, hostId, serial, config);
  }

  int telemetryCheck(const std::string& hostId, const std::string& serial,
                     const RdConfig& config) override {
    return mgmt::Telemetry_Check(ctx_, files_, hostId, serial, config);
  }

 private:
  mgmt::Transport transport_;
  mgmt::ExchangeContext ctx_;
  mgmt::DeviceFiles files_;
};

}  // namespace

std::unique_ptr<ServerExchanges> makeServerExchanges(platform::Env* env, RdLog* log,
                                                     ServiceState* state,
                                                     const std::string& folder) {
  return std::make_unique<MgmtExchanges>(env, log, state, folder);
}

}  // namespace tavrik
