/*
 * Starts the service process: initServer initialises OpenSSL, detaches the lifecycle thread and
 * then runs serveListener on the calling thread. serveListener reads the listener settings, tries
 * HTTPS when asked and falls back to HTTP, binds a loopback port in the configured range, records
 * port and mode in the shared state before telling the callback, and blocks in the accept loop.
 */
#include "service/init_server.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

#include "lifecycle/init_rd.h"

namespace tavrik {

int serveListener(platform::Env* env, ServiceState& state, RdLog& log,
                  const std::string& configFolder, const std::string& stateFolder,
                  RequestHandler handler, ListeningCallback onListening) {
  ListenerKeys keys;
  if (readListenerKeys(env, configFolder, &keys) != 0) return -1;
  // Only the first character counts: '0' asks for HTTPS and '1' for plain HTTP; an empty value
  // becomes '\0' and is refused.
  char mode = keys.mode.empty() ? '\0' : keys.mode[0];
  if (mode != '0' && mode != '1') {
    log.writeLog("Invalid Communication Mode!!");
    return -1;
  }
  Listener listener(env, state, log, std::move(handler));
  std::string problem;
  if (mode == '0' && listener.setUpTls(stateFolder, &problem) != 0) {
    // Answering over HTTP beats listening nowhere: plain-HTTP clients keep
    // working and the status tells the operator what to mend.
    log.writeLog("HTTPS certificate missing or unusable (" + problem + "); answering over HTTP");
    state.listenerHttpsProblem.set(problem);
  }
  // Taken from the listener, not the setting, so a failed TLS set-up reports false here.
  bool https = listener.mode() == ListenerMode::kHttps;
  // atoi yields 0 for text that is not a number; openListener raises the first port to at least 1.
  int port =
      listener.openListener(std::atoi(keys.portBegin.c_str()), std::atoi(keys.portEnd.c_str()));
  // -1 means no socket could be made; -2 means no port in the range could be bound and listened
  // on.
  if (port == -1) {
    log.writeLog("Error in Initialize WinSocket !!");
    return -1;
  }
  if (port == -2) {
    log.writeLog("URL_Port may be in Use !!");
    return -1;
  }
  state.listenerPort = port;
  state.listenerHttps = https;
  if (onListening) onListening(port, https);
  return listener.serve();
}

int initServer(platform::Env* env, ServiceState& state, RdLog& log, RequestHandler handler,
               ListeningCallback onListening) {
  log.writeLog("Inside initServer");
  OPENSSL_init_ssl(0, nullptr);
  // The lifecycle thread runs for the life of the process and is never joined.
  std::thread([env, &state, &log] { initRD(env, state, log); }).detach();
  return serveListener(env, state, log, env->configFolder(), env->stateFolder(), std::move(handler),
                       std::move(onListening));
}

}  // namespace tavrik
