/*
 * Runs one Python management-server simulator per test suite in a child process and learns its
 * port from a file the simulator writes. Tests steer it by rewriting a control file and read back
 * its log, one JSON line per request. SetUpTestSuite must succeed before SetUp, which fails when
 * no port was found. Each SetUp resets the control file, clears the log once it is quiet, writes a
 * ConfigSettings.ini pointing the transport at the simulator, and builds the exchange context.
 * TearDownTestSuite stops the child and removes its directory.
 */
#include "tests/mgmt/sim_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/deployment.h"
#include "mgmt/registration.h"

namespace tavrik::testing {
namespace {

// Comes from a compile definition; the default script and CA file are found under it.
const std::string kSource = TAVRIK_SOURCE_DIR;

}  // namespace

// These statics are shared by every test in the suite; a pid of -1 means no child is running.
std::string SimulatorTest::simDir_;
int SimulatorTest::simPort_ = 0;
int SimulatorTest::simPid_ = -1;

void SimulatorTest::SetUpTestSuite() {
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/tavrik-sim-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  simDir_ = dir;
  std::ofstream(simDir_ + "/sim.control") << "whitelisted: 1\n";
  std::string portFile = simDir_ + "/sim.port";
  // $TAVRIK_MGMT_SIM runs the tests against another build of the simulator.
  const char* other = std::getenv("TAVRIK_MGMT_SIM");
  // An empty variable is treated as unset.
  std::string script = other != nullptr && *other != '\0' ? std::string(other)
                                                          : kSource + "/tools/mgmt-sim/server.py";
  std::string controlFile = simDir_ + "/sim.control";
  std::string logFile = simDir_ + "/sim.log";
  simPid_ = ::fork();
  ASSERT_GE(simPid_, 0);
  // In the child, stdout goes to /dev/null while stderr stays. execlp returns only on failure, and
  // _exit(127) then ends the child without running the parent's exit handlers.
  if (simPid_ == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execlp("python3", "python3", script.c_str(), "--port", "0", "--control", controlFile.c_str(),
             "--log", logFile.c_str(), "--port-file", portFile.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Port 0 lets the simulator choose a free port and write it to the port file. Polling every 20
  // ms for up to 15 s; if no port appears, simPort_ stays 0 and every SetUp fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (simPort_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(portFile);
    int port = 0;
    // A file that is missing, empty or not yet written fails the read and is tried again.
    if (in >> port)
      simPort_ = port;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SimulatorTest::TearDownTestSuite() {
  // waitpid reaps the child after SIGTERM, so no zombie is left.
  if (simPid_ > 0) {
    ::kill(simPid_, SIGTERM);
    ::waitpid(simPid_, nullptr, 0);
  }
  simPid_ = -1;
  simPort_ = 0;
  if (!simDir_.empty()) {
    // Removal is best effort; the return code is ignored.
    int rc = std::system(("rm -rf '" + simDir_ + "'").c_str());
    (void)rc;
  }
}

void SimulatorTest::SetUp() {
  ASSERT_NE(simPort_, 0) << "the simulator did not start";
  port_ = simPort_;
  control("whitelisted: 1\n");
  // The log must settle before it is cleared, so a late line from the previous test does not land
  // in this one.
  settleLog();
  std::ofstream(simDir_ + "/sim.log", std::ios::trunc).flush();
  env_.putProgramFile(
      "ConfigSettings.ini",
      "RDEnviroment:0\nRDServiceLogs:1\nClientValidation:1\n"
      "Registration:" +
          url("/registration") + "\nKeyrotation:" + url("/keyrotation") + "\nTelemetry:" +
          url("/telemetry") + "\nDomain:127.0.0.1\nURL_Port:" + std::to_string(port_) +
          "\nValidateCertificate:0\nServerCAFile:" + kSource + "/deploy/dev/private/ca.crt\n");
  ConfigFlags flags;
  // Reads back the ini just written, so config_ carries the simulator's URLs and port.
  ASSERT_EQ(readConfig(&env_, env_.programFolder(), &config_, &flags), 0);
  config_.mi = "TSX4100E3L0SW";
  log_.setFlag("1");

  mgmt::TransportOptions options;
  options.resolveTimeoutMs = options.connectTimeoutMs = 5000;
  options.sendTimeoutMs = options.receiveTimeoutMs = 5000;
  transport_ = std::make_unique<mgmt::Transport>(&env_, &log_, options);
  // ctx_ holds a raw pointer into transport_, so transport_ must live at least as long as ctx_.
  ctx_ = mgmt::ExchangeContext{&env_, &log_, &state_, transport_.get()};
  files_.folder = env_.programFolder();
}

void SimulatorTest::control(const std::string& text) {
  // The file is truncated, so each call replaces every earlier setting.
  std::ofstream(simDir_ + "/sim.control", std::ios::trunc) << text;
}

void SimulatorTest::settleLog() {
  // The simulator logs a request just after sending its answer: wait until
  // the log stops changing.
  std::string path = simDir_ + "/sim.log";
  // "none" starts out different from the identity, so the loop waits at least once. It stops after
  // two equal readings in a row or 40 × 25 ms, about one second.
  std::string last = "none", now = env_.fileIdentity(path);
  for (int i = 0; i < 40 && now != last; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    last = now;
    now = env_.fileIdentity(path);
  }
}

std::vector<std::string> SimulatorTest::requests() {
  settleLog();
  std::string path = simDir_ + "/sim.log";
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SimulatorTest::requestsTo(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& r : requests()) {
    // A prefix match, so "/keyrotation" also matches requests to "/keyrotation/…".
    if (jsonString(r, "path").rfind(path, 0) == 0) out.push_back(r);
  }
  return out;
}

// Finds the first "key": " with exactly one space and returns an empty string if it is absent. It
// stops at the first unescaped quote and decodes \n and \r. Any other escape keeps the character
// after the backslash, so a\"b" gives a"b.
std::string SimulatorTest::jsonString(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\": \"";
  size_t at = json.find(marker);
  if (at == std::string::npos) return {};
  std::string value;
  for (size_t i = at + marker.size(); i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      if (json[i] == 'n') {
        value += '\n';
        continue;
      }
      if (json[i] == 'r') {
        value += '\r';
        continue;
      }
    }
    value += json[i];
  }
  return value;
}

std::string SimulatorTest::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void SimulatorTest::registerOnce() {
  control("whitelisted: 1\n");
  // Forces the whitelisted path and requires success; the log is printed if it fails.
  ASSERT_EQ(mgmt::registerDevice(ctx_, files_, hostId_, serial_, config_), 0) << env_.readLog();
}

}  // namespace tavrik::testing
