// Entry point of TavrikRdService: one instance per machine, then the server.
#include <cstdio>
#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "platform/env.h"
#include "service/init_server.h"

namespace {

// STAND-IN until the RD API handler is wired in: answers every request with
// the discovery text and the current status.
std::string discoveryOnly(const std::string& /*path*/, const std::string& /*body*/,
                          bool /*firstVariant*/) {
  tavrik::ServiceState& state = tavrik::serviceState();
  std::string rd = state.rdHost.get();
  return "<RDService status=\"" + state.status.get() +
         "\" info=\"Tavrik_RD_Service\">\n<Interface id=\"CAPTURE\" path=\"/" + rd +
         "/capture\" />\n<Interface id=\"DEVICEINFO\" path=\"/" + rd +
         "/getDeviceInfo\" />\n</RDService>";
}

}  // namespace

int main() {
  tavrik::platform::Env* env = tavrik::platform::Env::Default();
  auto lock = env->acquireInstanceLock("TavrikRdService.exe");
  if (!lock) {
    tavrik::writeLog("An instance of Tavrik RD Service is already running.");
    std::fprintf(stderr, "An instance of Tavrik RD Service is already running.\n");
    return 0;
  }
  std::string logFile = tavrik::rdLog().generalLogPath();
  tavrik::initServer(env, tavrik::serviceState(), tavrik::rdLog(), discoveryOnly,
                     [&logFile](int port, bool https) {
                       // For whoever started us by hand (and the test harness).
                       std::printf("TavrikRdService listening on %s://127.0.0.1:%d/ (log: %s)\n",
                                   https ? "https" : "http", port, logFile.c_str());
                       std::fflush(stdout);
                     });
  return 0;
}
