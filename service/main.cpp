// Entry point of TavrikRdService: one instance per machine, the operator's
// control socket, then the server.
//
// Exit codes, for the service manager: 0 at a normal end, 73 when another
// instance already runs (a restart would not help), 1 for a failure a restart
// may cure (the listener or the control socket could not open).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "keystore/key_store.h"
#include "pid/capture_device.h"
#include "pid/pid_builder.h"
#include "pid/pid_proto.h"
#include "platform/control_client.h"
#include "platform/control_server.h"
#include "platform/env.h"
#include "platform/operator_ui.h"
#include "platform/service_notify.h"
#include "platform/termination.h"
#include "service/control_status.h"
#include "service/init_server.h"
#include "service/integrity_check.h"
#include "service/rd_api.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitAlreadyRunning = 73;  // EX_CANTCREAT

// Device code and certificate for a device query and the operator's status,
// from the key store the process keeps open (reopened when its file changes).
tavrik::DeviceIdentitySource keyStoreIdentity(tavrik::platform::Env* env,
                                              tavrik::ServiceState& state) {
  auto keyStore = [env, &state] {
    return tavrik::KeyStoreFiles(env, &tavrik::rdLog(), state.config().environmentCode);
  };
  auto id = [env] { return tavrik::KeyStoreId{env->stateFolder(), tavrik::kKeyStoreFile}; };
  tavrik::DeviceIdentitySource source;
  source.getCN = [keyStore, id](const tavrik::DeviceIds& ids, std::string* dc) {
    return keyStore().get_CN(id(), ids, dc);
  };
  source.getCertificate = [keyStore, id](const tavrik::DeviceIds& ids, std::string* mc) {
    return keyStore().get_certificate(id(), ids, mc);
  };
  return source;
}

// The device code for the operator's status: from the same opened key store,
// without a log line per status request.
bool statusDeviceCode(tavrik::platform::Env* env, tavrik::ServiceState& state,
                      const tavrik::DeviceIds& ids, std::string* dc) {
  tavrik::KeyStoreFiles files(env, &tavrik::rdLog(), state.config().environmentCode);
  std::shared_ptr<const tavrik::KeyStore> store;
  return files.open(tavrik::KeyStoreId{env->stateFolder(), tavrik::kKeyStoreFile}, ids, &store) ==
             tavrik::KeyStoreStatus::kOk &&
         store->deviceCode(dc) == tavrik::KeyStoreStatus::kOk;
}

}  // namespace

int main() {
  // First, before any thread: entries of answered requests may still wait
  // to be written when the service manager stops us.
  tavrik::platform::onTerminationSignal([] { tavrik::rdLog().flush(); });
  tavrik::platform::Env* env = tavrik::platform::Env::Default();
  // <run folder>/tavrik-rd.lock
  auto lock = env->acquireInstanceLock("tavrik-rd");
  if (!lock) {
    tavrik::writeLog("An instance of Tavrik RD Service is already running.");
    std::fprintf(stderr, "An instance of Tavrik RD Service is already running.\n");
    return kExitAlreadyRunning;
  }
  tavrik::ServiceState& state = tavrik::serviceState();
  // Never destroyed: detached connection threads may still use them while
  // the process ends. Held by statics, so they stay reachable to the end.
  static auto* integrity = new tavrik::ProgramIntegrityCheck(env);
  if (tavrik::pid::registerPidSchemas() != 0) {
    tavrik::writeLog("Pid schemas not registered");
    return kExitFailure;
  }
  static const tavrik::pid::PidBuildContext pidContext{env, &tavrik::rdLog(), &state,
                                                       tavrik::pid::tavrikApiDevice()};
  static auto* api =
      new tavrik::RdApi(state, &tavrik::rdLog(), tavrik::pid::makePidBuilderTable(pidContext),
                        keyStoreIdentity(env, state), integrity);
  auto handler = [](const std::string& method, const std::string& path, const std::string& body,
                    bool firstVariant, const std::string& rdHost) {
    return api->handleRdRequest(
        method, path, body,
        firstVariant ? tavrik::ResponseVariant::kFirst : tavrik::ResponseVariant::kSecond, rdHost);
  };
  // Open before the lifecycle starts: its first question may come at once.
  static auto* control =
      new tavrik::platform::ControlServer(&tavrik::platform::processOperatorUi(), [env, &state] {
        return tavrik::renderControlStatus(
            state, [env, &state](const tavrik::DeviceIds& ids, std::string* dc) {
              return statusDeviceCode(env, state, ids, dc);
            });
      });
  std::string socketPath = tavrik::platform::controlSocketPath(env->runFolder());
  if (!control->start(socketPath)) {
    std::string why = std::strerror(errno);
    tavrik::writeLog("Control socket " + socketPath + " could not be opened: " + why);
    std::fprintf(stderr, "Control socket %s could not be opened: %s\n", socketPath.c_str(),
                 why.c_str());
    return kExitFailure;
  }
  std::string logFile = tavrik::rdLog().generalLogPath();
  tavrik::initServer(env, state, tavrik::rdLog(), handler, [&logFile](int port, bool https) {
    // For whoever started us by hand (and the test harness).
    std::printf("TavrikRdService listening on %s://127.0.0.1:%d/ (log: %s)\n",
                https ? "https" : "http", port, logFile.c_str());
    std::fflush(stdout);
    tavrik::platform::notifyServiceManager("READY=1");
  });
  // Nothing stops the listener in the service: its end, a set-up failure or
  // an accept loop that broke, is a failure a restart may cure.
  // The lifecycle thread is never joined and may be deriving a key or reading
  // the settings right now: returning would run the exit handlers (OpenSSL's
  // clean-up, static destructors) under it. End at once instead.
  tavrik::rdLog().flush();
  env->exitProcess(kExitFailure);
}
