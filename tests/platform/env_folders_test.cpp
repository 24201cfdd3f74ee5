/*
 * Checks where Env::Default() places the config, state, log, run and update folders. It does this
 * in the package layout, driven by the project's and systemd's environment variables, and in the
 * flat layout chosen by a settings file beside the executable. ScopedVars clears all nine
 * variables, sets only a case's own and restores them afterwards, so each case sees only the
 * variables it names. placed() reads all five folders at once for comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"

using tavrik::platform::Env;

namespace {

// Sets (or clears, for an empty value) the variables of one case and puts
// every one of them back when the case ends.
class ScopedVars {
 public:
  // Every name in kNames is saved and unset first, so a variable set outside the test cannot
  // affect a case.
  explicit ScopedVars(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The flag is kept separately because an unset variable and one set to "" are restored
      // differently.
      saved_.push_back({name, old ? old : "", old != nullptr});
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVars() {
    for (const auto& s : saved_) {
      if (s.set)
        ::setenv(s.name.c_str(), s.value.c_str(), 1);
      else
        ::unsetenv(s.name.c_str());
    }
  }
  // The nine variables the folder lookup is tested against: the project's five and systemd's four.
  static constexpr const char* kNames[] = {
      "TAVRIK_CONFIG_DIR", "TAVRIK_STATE_DIR",  "TAVRIK_LOG_DIR",
      "TAVRIK_RUN_DIR",    "TAVRIK_UPDATE_DIR", "CONFIGURATION_DIRECTORY",
      "STATE_DIRECTORY",   "LOGS_DIRECTORY",    "RUNTIME_DIRECTORY"};

 private:
  struct Saved {
    std::string name, value;
    bool set;
  };
  std::vector<Saved> saved_;
};

struct Placed {
  std::string config, state, log, run, update;
};

// Reads the folders fresh on each call, so each result reflects the variables set at that moment.
Placed placed() {
  Env* env = Env::Default();
  return {env->configFolder(), env->stateFolder(), env->logFolder(), env->runFolder(),
          env->updateFolder()};
}

}  // namespace

// One test for both layouts: the flat case puts a settings file beside this
// executable, which must not race with the package-layout cases.
TEST(EnvFolders, PackageAndFlatLayouts) {
  Env* env = Env::Default();
  const std::string prog = env->programFolder();
  // A settings file already beside the executable would switch every package case to the flat
  // layout.
  ASSERT_FALSE(env->fileExists(prog + "ConfigSettings.ini"));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    Placed want;
  };
  // Config and state folders end in "/", while log and run do not. STATE_DIRECTORY "/s:/other"
  // uses only its first entry. update is the state folder plus "update" unless TAVRIK_UPDATE_DIR
  // is set.
  const std::vector<Case> packageCases = {
      {"system places",
       {},
       {"/etc/tavrik-rd/", "/var/lib/tavrik-rd/", "/var/log/tavrik-rd", "/run/tavrik-rd",
        "/var/lib/tavrik-rd/update"}},
      {"systemd's folders",
       {{"CONFIGURATION_DIRECTORY", "/c"},
        {"STATE_DIRECTORY", "/s:/other"},
        {"LOGS_DIRECTORY", "/l"},
        {"RUNTIME_DIRECTORY", "/r"}},
       {"/c/", "/s/", "/l", "/r", "/s/update"}},
      {"ours win over systemd's",
       {{"TAVRIK_CONFIG_DIR", "/tc/"},
        {"CONFIGURATION_DIRECTORY", "/c"},
        {"TAVRIK_STATE_DIR", "/ts"},
        {"STATE_DIRECTORY", "/s"},
        {"TAVRIK_LOG_DIR", "/tl"},
        {"TAVRIK_RUN_DIR", "/tr"},
        {"TAVRIK_UPDATE_DIR", "/tu"}},
       {"/tc/", "/ts/", "/tl", "/tr", "/tu"}},
  };
  for (const Case& c : packageCases) {
    ScopedVars vars(c.vars);
    Placed got = placed();
    EXPECT_EQ(got.config, c.want.config) << c.name;
    EXPECT_EQ(got.state, c.want.state) << c.name;
    EXPECT_EQ(got.log, c.want.log) << c.name;
    EXPECT_EQ(got.run, c.want.run) << c.name;
    EXPECT_EQ(got.update, c.want.update) << c.name;
  }

  // A flat folder keeps settings and state in itself, whatever systemd says;
  // our own variables still move them.
  struct Flat {
    // Removing the file in a destructor also happens when an ASSERT below leaves the test early.
    ~Flat() { Env::Default()->removeFile(path); }
    std::string path;
  } flat{prog + "ConfigSettings.ini"};
  ASSERT_TRUE(env->writeFileAtomic(flat.path, "CommunicationMode:1\n", false).ok());
  {
    // STATE_DIRECTORY is ignored in the flat layout. With TAVRIK_LOG_DIR set, the run folder is
    // "/tl".
    ScopedVars vars({{"STATE_DIRECTORY", "/s"}, {"TAVRIK_LOG_DIR", "/tl"}});
    Placed got = placed();
    EXPECT_EQ(got.config, prog);
    EXPECT_EQ(got.state, prog);
    EXPECT_EQ(got.run, "/tl");
    EXPECT_EQ(got.update, prog + "update");
  }
  {
    // The project's own variables still move config and state in the flat layout, gaining a
    // trailing "/".
    ScopedVars vars({{"TAVRIK_STATE_DIR", "/ts"}, {"TAVRIK_CONFIG_DIR", "/tc"}});
    Placed got = placed();
    EXPECT_EQ(got.config, "/tc/");
    EXPECT_EQ(got.state, "/ts/");
  }
}
