/*
 * Starts the lifecycle thread. initRdStart resets the shared status and loads the settings into
 * the state and the log flag into the log. initRD then builds the server exchanges and a
 * DeviceLifecycle over the library sensor and runs its passes.
 */
#include "lifecycle/init_rd.h"

#include "lifecycle/device_lifecycle.h"
#include "lifecycle/sensor.h"
#include "lifecycle/server_exchanges.h"

namespace tavrik {

int initRdStart(platform::Env* env, ServiceState& state, RdLog& log) {
  log.writeLog("Inside initRD");
  std::string folder = env->configFolder();
  state.device.foundNotReady();
  state.otpFlag = 0;
  state.whitelistNotice = 0;
  RdConfig config;
  ConfigFlags flags;
  // Default-constructed settings are stored before the file is read, so the state holds them if
  // reading fails.
  state.setSettings(config, flags);
  if (readConfig(env, folder, &config, &flags) != 0) {
    log.writeLog("Config File Read Error");
    // The box repeats until the user acknowledges it with OK.
    while (env->ui().messageBox("Tavrik RD Error",
                                "Unable to read Tavrik Config Settings\nApplication will now exit",
                                platform::DialogButtons::kOk, platform::DialogIcon::kInformation) !=
           platform::DialogAnswer::kOk) {
    }
    return -1;
  }
  state.setSettings(config, flags);
  log.setFlag(flags.logFlag);
  return 0;
}

int initRD(platform::Env* env, ServiceState& state, RdLog& log) {
  if (initRdStart(env, state, log) != 0) return -1;
  std::unique_ptr<ServerExchanges> exchanges =
      makeServerExchanges(env, &log, &state, env->stateFolder());
  DeviceLifecycle lifecycle(env, &state, &log, tavrikApiSensor(), exchanges.get());
  // This loop never ends, so initRD returns only through the -1 above.
  for (;;) lifecycle.runPass();
}

}  // namespace tavrik
