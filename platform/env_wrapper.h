// An Env that hands every call to another one. Test and tool environments
// derive from it and override only what they change (folders, clock, machine
// id, dialogs), so a new Env call needs no edit in each of them.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/env.h"

namespace tavrik::platform {

class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::time_t now() override { return target_->now(); }
  void sleepMs(int64_t ms) override { target_->sleepMs(ms); }
  int64_t monotonicMs() override { return target_->monotonicMs(); }
  std::string programFolder() override { return target_->programFolder(); }
  std::string configFolder() override { return target_->configFolder(); }
  std::string stateFolder() override { return target_->stateFolder(); }
  std::string logFolder() override { return target_->logFolder(); }
  std::string runFolder() override { return target_->runFolder(); }
  std::string updateFolder() override { return target_->updateFolder(); }
  bool fileExists(const std::string& path) override { return target_->fileExists(path); }
  Status readFile(const std::string& path, std::string* contents) override {
    return target_->readFile(path, contents);
  }
  Status writeFileAtomic(const std::string& path, const std::string& contents,
                         bool ownerOnly) override {
    return target_->writeFileAtomic(path, contents, ownerOnly);
  }
  Status removeFile(const std::string& path) override { return target_->removeFile(path); }
  Status createDir(const std::string& path) override { return target_->createDir(path); }
  std::string fileIdentity(const std::string& path) override { return target_->fileIdentity(path); }
  bool logFolderUsable(const std::string& folder) override {
    return target_->logFolderUsable(folder);
  }
  std::unique_ptr<LogFile> openLogFile(const std::string& path) override {
    return target_->openLogFile(path);
  }
  bool renameFile(const std::string& from, const std::string& to) override {
    return target_->renameFile(from, to);
  }
  std::unique_ptr<InstanceLock> acquireInstanceLock(const std::string& name) override {
    return target_->acquireInstanceLock(name);
  }
  Status machineId(std::string* id) override { return target_->machineId(id); }
  void beep() override { target_->beep(); }
  UserInterface& ui() override { return target_->ui(); }
  [[noreturn]] void exitProcess(int code) override {
    target_->exitProcess(code);
    std::abort();  // not reached: the target ends the process
  }

 private:
  Env* target_;
};

}  // namespace tavrik::platform
