// An in-memory platform environment for the fuzz targets: no files are
// touched (the log goes nowhere, reads come from a map), so every run is
// cheap and leaves nothing behind.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "platform/env.h"

namespace tavrik::fuzz {

// Shows nothing to anyone: every dialog answers Cancel and every token request fails with an empty
// token, so code under fuzzing never waits on a person.
class NullUi : public platform::UserInterface {
 public:
  platform::DialogAnswer messageBox(const std::string&, const std::string&, platform::DialogButtons,
                                    platform::DialogIcon) override {
    return platform::DialogAnswer::kCancel;
  }
  bool askToken(const std::string&, std::string* token) override {
    // Cleared so a caller that ignores the false still finds no leftover text.
    token->clear();
    return false;
  }
};

class FuzzEnv : public platform::Env {
 public:
  // Fixed clock values: now() and monotonicMs() never move and sleepMs returns at once, so runs
  // repeat exactly whatever the input.
  std::time_t now() override { return 1700000000; }
  void sleepMs(int64_t) override {}
  int64_t monotonicMs() override { return 0; }
  std::string programFolder() override { return "/fuzz/prog/"; }
  std::string logFolder() override { return "/fuzz/log"; }
  // Configuration and state share the program folder, so their files sit among the same map keys
  // under "/fuzz/prog/".
  std::string configFolder() override { return programFolder(); }
  std::string stateFolder() override { return programFolder(); }
  std::string runFolder() override { return logFolder(); }
  std::string updateFolder() override { return "/fuzz/update"; }
  // Existence and reads look only at the files map; a missing path fails with ENOENT, as a real
  // missing file would.
  bool fileExists(const std::string& path) override { return files.count(path) != 0; }
  platform::Status readFile(const std::string& path, std::string* contents) override {
    auto it = files.find(path);
    if (it == files.end()) return platform::Status::FromErrno(path, ENOENT);
    *contents = it->second;
    return platform::Status::OK();
  }
  platform::Status writeFileAtomic(const std::string& path, const std::string& contents,
                                   bool) override {
    // Replaces the whole entry; the trailing flag has no effect here.
    files[path] = contents;
    return platform::Status::OK();
  }
  platform::Status removeFile(const std::string& path) override {
    if (files.erase(path) == 0) return platform::Status::FromErrno(path, ENOENT);
    return platform::Status::OK();
  }
  platform::Status createDir(const std::string&) override { return platform::Status::OK(); }
  std::string fileIdentity(const std::string&) override { return {}; }
  bool logFolderUsable(const std::string&) override { return true; }
  // Accepts and drops every entry, and always reports still being at its path.
  std::unique_ptr<platform::LogFile> openLogFile(const std::string&) override {
    struct Discard : platform::LogFile {
      platform::LogAppend append(const std::string&, uint64_t) override {
        return platform::LogAppend::kWritten;
      }
      bool stillAt(const std::string&) override { return true; }
    };
    return std::make_unique<Discard>();
  }
  // Reports success but moves no map entry, so the file stays under its old path.
  bool renameFile(const std::string&, const std::string&) override { return true; }
  std::unique_ptr<platform::InstanceLock> acquireInstanceLock(const std::string&) override {
    return std::make_unique<platform::InstanceLock>();
  }
  platform::Status machineId(std::string* id) override {
    *id = "00000000-0000-0000-0000-000000000000";
    return platform::Status::OK();
  }
  void beep() override {}
  platform::UserInterface& ui() override { return ui_; }
  // Traps instead of exiting, so any path that would end the process shows up as a fuzzer crash.
  [[noreturn]] void exitProcess(int) override { __builtin_trap(); }

  // Path to contents; fuzz targets fill it directly before calling the code under test.
  std::map<std::string, std::string> files;

 private:
  NullUi ui_;
};

}  // namespace tavrik::fuzz
