// A test fixture around the management-server simulator: it starts
// tools/mgmt-sim/server.py on a free 127.0.0.1 port with its own control file
// and request log, writes the server URLs into the test program folder's
// settings, and builds the exchange context (test environment, log, fresh
// state, transport; the settings trust the dev CA through "ServerCAFile").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/rd_config.h"
#include "core/rd_log.h"
#include "core/rd_state.h"
#include "mgmt/exchange_context.h"
#include "mgmt/transport.h"
#include "tests/support/test_env.h"

namespace tavrik::testing {

class SimulatorTest : public ::testing::Test {
 protected:
  // One simulator serves a whole test suite (its start costs about a
  // second); each test gets a fresh scenario, request log and program folder.
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Replaces the scenario (the simulator re-reads it at every request).
  void control(const std::string& text);
  void settleLog();
  // The requests the simulator logged, one JSON text per line.
  std::vector<std::string> requests();
  // Requests whose path begins with `path`.
  std::vector<std::string> requestsTo(const std::string& path);
  // The value of "key" in one logged request's JSON (strings only, unescaped
  // for \" and \\); "" when absent.
  static std::string jsonString(const std::string& json, const std::string& key);

  std::string url(const std::string& path) const;
  std::string programFile(const std::string& name) { return env_.programFolder() + name; }
  bool programFileExists(const std::string& name) { return env_.fileExists(programFile(name)); }
  // A whitelisted registration; fails the test unless it succeeds.
  void registerOnce();

  TestEnv env_;
  RdLog log_{&env_};
  ServiceState state_;
  std::unique_ptr<mgmt::Transport> transport_;
  mgmt::ExchangeContext ctx_{};
  mgmt::DeviceFiles files_;
  RdConfig config_;
  std::string hostId_ = "4c4c454400324a108048b4c04f4d3732";
  std::string serial_ = "SN7781234";
  int port_ = 0;

  static std::string simDir_;
  static int simPort_;
  static int simPid_;
};

}  // namespace tavrik::testing
