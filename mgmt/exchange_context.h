// What every management-server exchange is handed by its caller: the platform,
// the log, the process-wide state it writes, the transport it talks through,
// and the key-store files it works on. Passing these in (instead of reaching for the process
// singletons) lets tests run an exchange against a fresh state, a test environment and a simulated
// server.
#pragma once

#include <string>

#include "core/rd_log.h"
#include "core/rd_state.h"
#include "keystore/key_store.h"
#include "mgmt/transport.h"
#include "platform/env.h"

namespace tavrik::mgmt {

struct ExchangeContext {
  platform::Env* env;
  RdLog* log;
  ServiceState* state;
  Transport* transport;
};

// The key-store files (keystore/key_store_names.h), all in one folder.
struct DeviceFiles {
  std::string folder;  // the state folder, with its trailing "/"
  std::string keyStore = kKeyStoreFile;
  std::string tempKeyStore = kTempKeyStoreFile;
  std::string newKeyStore = kNewKeyStoreFile;
};

// What the exchanges leave behind on their failures.
inline void setNotReady(const ExchangeContext& ctx) {
  ctx.state->device.foundNotReady();
}

// Deletes one key-store file of the program folder (a missing file is fine).
inline void removeDeviceFile(const ExchangeContext& ctx, const DeviceFiles& files,
                             const std::string& name) {
  platform::Status removed = ctx.env->removeFile(files.folder + name);
  if (!removed.ok() && !removed.IsNotFound())
    ctx.log->writeLog("Key store not removed: " + removed.ToString());
  // Any opened copy of a removed key store goes with it.
  KeyStoreCache::of(files.folder + name).markWritten();
}

}  // namespace tavrik::mgmt
