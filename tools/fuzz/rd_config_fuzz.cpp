// ConfigSettings.ini as found in the program folder, through all three readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/rd_config.h"
#include "tools/fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file is logged to the process log; that path is unit-tested.
  if (size == 0) return 0;
  tavrik::fuzz::FuzzEnv env;
  env.files["/fuzz/prog/ConfigSettings.ini"] =
      std::string(reinterpret_cast<const char*>(data), size);
  tavrik::RdConfig config;
  tavrik::ConfigFlags flags;
  if (tavrik::readConfig(&env, "/fuzz/prog/", &config, &flags) != 0) std::abort();
  if (config.proxyIp.size() > 99 || config.proxyPort.size() > 5 || config.deviceKey.size() > 48)
    std::abort();
  tavrik::RdServerUrls urls;
  if (tavrik::readServerUrls(&env, "/fuzz/prog/", &urls) != 0) std::abort();
  if (urls.registration.size() > 149 || urls.domain.size() > 49) std::abort();
  tavrik::ListenerKeys keys;
  if (tavrik::readListenerKeys(&env, "/fuzz/prog/", &keys) != 0) std::abort();
  if (keys.mode.size() > 1 || keys.portBegin.size() > 9 || keys.portEnd.size() > 9) std::abort();
  return 0;
}
