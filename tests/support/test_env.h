// A platform environment for unit tests: real files under a fresh temporary
// folder (program folder, log folder, update folder), a manual clock whose
// sleeps advance time at once, scripted dialog answers, a count of beeps, and
// exits that throw ExitCalled.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/env_wrapper.h"

namespace tavrik::testing {

class TestUi : public platform::UserInterface {
 public:
  platform::DialogAnswer messageBox(const std::string& caption, const std::string& text,
                                    platform::DialogButtons buttons,
                                    platform::DialogIcon icon) override {
    std::lock_guard<std::mutex> lock(mu);
    shown.push_back(caption + "|" + text);
    icons.push_back(icon);
    if (!answers.empty()) {
      auto a = answers.front();
      answers.pop_front();
      return a;
    }
    // Nobody answers a question the test did not script.
    return buttons == platform::DialogButtons::kOk ? platform::DialogAnswer::kOk
                                                   : platform::DialogAnswer::kNoAnswer;
  }
  bool askToken(const std::string& prompt, std::string* token) override {
    std::lock_guard<std::mutex> lock(mu);
    shown.push_back("token|" + prompt);
    if (tokens.empty()) {
      token->clear();
      return false;
    }
    *token = tokens.front();
    tokens.pop_front();
    return true;
  }

  std::mutex mu;
  std::deque<platform::DialogAnswer> answers;
  std::deque<std::string> tokens;
  std::vector<std::string> shown;
  std::vector<platform::DialogIcon> icons;  // one per message box, in order
};

struct ExitCalled {
  int code;
};

class TestEnv : public platform::EnvWrapper {
 public:
  TestEnv() : EnvWrapper(platform::Env::Default()) {
    char tmpl[] = "/tmp/tavrik-test-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    root = dir;
    real()->createDir(root + "/prog");
    real()->createDir(root + "/log");
    real()->createDir(root + "/update");
  }
  ~TestEnv() override {
    std::string cmd = "rm -rf '" + root + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
  }

  static platform::Env* real() { return platform::Env::Default(); }

  std::time_t now() override {
    std::lock_guard<std::mutex> lock(mu);
    return clock;
  }
  void sleepMs(int64_t ms) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      sleptMs += ms;
      clock += static_cast<std::time_t>(ms / 1000);
    }
    if (onSleep) onSleep(ms);
  }
  // One flat folder for program, settings and state, as an installed
  // development folder has.
  std::string programFolder() override { return root + "/prog/"; }
  std::string configFolder() override { return programFolder(); }
  std::string stateFolder() override { return programFolder(); }
  std::string logFolder() override { return root + "/log"; }
  std::string runFolder() override { return logFolder(); }
  std::string updateFolder() override { return root + "/update"; }
  platform::Status machineId(std::string* id) override {
    if (machine.empty()) return platform::Status::FromErrno("machine-id", ENOENT);
    *id = machine;
    return platform::Status::OK();
  }
  void beep() override {
    std::lock_guard<std::mutex> lock(mu);
    ++beeps;
  }
  platform::UserInterface& ui() override { return testUi; }
  [[noreturn]] void exitProcess(int code) override { throw ExitCalled{code}; }

  // Writes a file into the program folder.
  void putProgramFile(const std::string& name, const std::string& contents) {
    real()->writeFileAtomic(programFolder() + name, contents, false);
  }
  std::string readLog() {
    std::string s;
    real()->readFile(logFolder() + "/RDLogs.txt", &s);
    return s;
  }

  std::string root;
  std::mutex mu;
  std::time_t clock = 1709647629;  // 2024-03-05 14:07:09 UTC
  int64_t sleptMs = 0;
  // Runs on the sleeping thread, so a test can act while code sits in a pause.
  std::function<void(int64_t)> onSleep;
  std::string machine = "4c4c4544-0032-4a10-8048-b4c04f4d3732";
  int beeps = 0;  // under mu
  TestUi testUi;
};

}  // namespace tavrik::testing
