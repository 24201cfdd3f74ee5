// The root installer tavrik-rd-upgrade run directly on a state folder, with a
// stand-in package manager: what it installs, what it refuses, and that the
// request goes and the key stores stay on every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/crypto_util.h"
#include "mgmt/deb_package.h"
#include "tests/mgmt/deb_fixture.h"
#include "tests/support/test_env.h"

namespace tavrik::testing {
namespace {

// Each test gets a fresh root holding a state folder with an update subfolder, two key-store
// files, a settings file, and scripts run in place of dpkg and dpkg-query.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = env.root + "/state";
    update = state + "/update";
    ::mkdir(state.c_str(), 0755);
    ::mkdir(update.c_str(), 0755);
    // Each file gets distinct contents, so expectUntouched can tell a swapped or rewritten file
    // from the original.
    put(state + "/tsxDevice.p12", "KEYSTORE");
    put(state + "/tsxDevice_temp.p12", "TEMPSTORE");
    put(state + "/ConfigSettings.ini", "SETTINGS");
    // The stand-in package manager notes its arguments and a copy of the
    // package it was given; the query tool names the installed version.
    dpkg = env.root + "/dpkg";
    // The dpkg script writes all its arguments to dpkg.args and copies its second argument, the
    // package after "-i", to dpkg.pkg. It then exits with the number in dpkg.status, or 0 when
    // that file is absent.
    put(dpkg, "#!/bin/sh\necho \"$@\" > '" + env.root + "/dpkg.args'\ncp \"$2\" '" + env.root +
                  "/dpkg.pkg'\nexit $(cat '" + env.root + "/dpkg.status' 2>/dev/null || echo 0)\n");
    query = env.root + "/dpkg-query";
    // The query script prints the file named installed, so a test sets the installed version by
    // rewriting that file. It defaults to 1.0.5.
    put(query, "#!/bin/sh\ncat '" + env.root + "/installed'\n");
    ::chmod(dpkg.c_str(), 0755);
    ::chmod(query.c_str(), 0755);
    put(env.root + "/installed", "1.0.5");
  }
  static void put(const std::string& path, const std::string& text) {
    TestEnv::real()->writeFileAtomic(path, text, false);
  }
  std::string read(const std::string& path) {
    std::string s;
    // A missing or unreadable file reads as "<absent>", so content comparisons fail with readable
    // output instead of needing a separate existence check.
    if (!TestEnv::real()->readFile(path, &s).ok()) return "<absent>";
    return s;
  }
  bool exists(const std::string& path) {
    struct stat st;
    // lstat inspects the link itself, so a symlink counts as existing even when it dangles.
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Hands over like the service: package, signature, then the request.
  void handOver(const SignedDeb& d, const std::string& version) {
    // The request is written last, after both the package and its signature are in place.
    put(update + "/tavrik-rd.deb", d.bytes);
    put(update + "/tavrik-rd.deb.sig", d.signature);
    put(update + "/request", version + "\n");
  }
  int runInstaller() {
    // The child execs the installer with the state folder and both script paths, and exits 127 if
    // exec fails, which the test then sees as a failing status.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(TAVRIK_UPGRADE_BIN, TAVRIK_UPGRADE_BIN, "--state-dir", state.c_str(), "--dpkg",
              dpkg.c_str(), "--dpkg-query", query.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives the exit code, or -1 when the installer died from a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Checks what every refusal must leave behind: both key stores and the settings unchanged, the
  // request consumed, and dpkg never started, shown by the absence of dpkg.args.
  void expectUntouched(const std::string& what) {
    EXPECT_EQ(read(state + "/tsxDevice.p12"), "KEYSTORE") << what;
    EXPECT_EQ(read(state + "/tsxDevice_temp.p12"), "TEMPSTORE") << what;
    EXPECT_EQ(read(state + "/ConfigSettings.ini"), "SETTINGS") << what;
    EXPECT_FALSE(exists(update + "/request")) << what;
    EXPECT_FALSE(exists(env.root + "/dpkg.args")) << what << ": the package manager ran";
  }

  TestEnv env;
  std::string state, update, dpkg, query;
  // Packages built for this architecture pass the architecture check, so only the "nosucharch"
  // case trips it.
  const std::string arch = mgmt::debArchitecture();
};

TEST_F(InstallerTest, InstallsTheCheckedCopyThenRemovesTheKeyStores) {
  SignedDeb d = signedDeb("tavrik-rd", "2.0.1", arch);
  handOver(d, "2.0.1");
  EXPECT_EQ(runInstaller(), 0);
  EXPECT_EQ(read(update + "/result"), "installed 2.0.1\n");
  // The package manager got a private copy, not the service's file.
  std::string args = read(env.root + "/dpkg.args");
  EXPECT_EQ(args.compare(0, 3, "-i "), 0) << args;
  EXPECT_EQ(args.find(update), std::string::npos) << args;
  EXPECT_TRUE(read(env.root + "/dpkg.pkg") == d.bytes);
  // On success both key stores are deleted while the settings file survives. All three handed-over
  // files are also removed.
  EXPECT_FALSE(exists(state + "/tsxDevice.p12"));
  EXPECT_FALSE(exists(state + "/tsxDevice_temp.p12"));
  EXPECT_EQ(read(state + "/ConfigSettings.ini"), "SETTINGS");
  for (const char* name : {"request", "tavrik-rd.deb", "tavrik-rd.deb.sig"}) {
    EXPECT_FALSE(exists(update + "/" + name)) << name;
  }
}

TEST_F(InstallerTest, FailuresLeaveKeysAndSettings) {
  SignedDeb good = signedDeb("tavrik-rd", "2.0.1", arch);
  SignedDeb tampered = good;
  // Flipping one bit near the end leaves the signature unchanged but no longer matching the bytes.
  tampered.bytes[tampered.bytes.size() - 2] ^= 1;
  SignedDeb unsigned_ = good;
  unsigned_.signature.clear();
  struct Case {
    SignedDeb deb;
    std::string request;
    std::string installed;
    std::string result;
  } cases[] = {
      {tampered, "2.0.1", "1.0.5", "failed: package signature invalid\n"},
      {unsigned_, "2.0.1", "1.0.5", "failed: package signature invalid\n"},
      {good, "2.0.2", "1.0.5", "failed: package version is not the one asked for\n"},
      {good, "2.0.1", "2.0.1", "failed: package version is not newer than the installed one\n"},
      {good, "2.0.1", "3.0", "failed: package version is not newer than the installed one\n"},
      {good, "2.0.1", "", "failed: installed version unknown\n"},
      {good, "not a version", "1.0.5", "failed: request names no valid version\n"},
      {signedDeb("tavrik-rd", "2.0.1", "nosucharch"), "2.0.1", "1.0.5",
       "failed: package is for another architecture\n"},
      {signedDeb("other", "2.0.1", arch), "2.0.1", "1.0.5", "failed: package is not tavrik-rd\n"},
  };
  // Each round rewrites the installed version and hands everything over again, since the previous
  // run consumed the request. dpkg never runs here, so dpkg.args stays absent for every case.
  for (const auto& c : cases) {
    put(env.root + "/installed", c.installed);
    handOver(c.deb, c.request);
    EXPECT_EQ(runInstaller(), 1) << c.result;
    EXPECT_EQ(read(update + "/result"), c.result);
    expectUntouched(c.result);
  }
}

TEST_F(InstallerTest, PackageManagerFailureKeepsTheKeyStores) {
  // The dpkg script will exit 1. The installer reports that status, and the key stores must
  // survive because removal happens only after a successful install.
  put(env.root + "/dpkg.status", "1");
  handOver(signedDeb("tavrik-rd", "2.0.1", arch), "2.0.1");
  EXPECT_EQ(runInstaller(), 1);
  EXPECT_EQ(read(update + "/result"), "failed: package manager failed with status 1\n");
  EXPECT_EQ(read(state + "/tsxDevice.p12"), "KEYSTORE");
  EXPECT_EQ(read(state + "/tsxDevice_temp.p12"), "TEMPSTORE");
  EXPECT_FALSE(exists(update + "/request"));
}

TEST_F(InstallerTest, LinksPlantedByTheServiceAreNotFollowed) {
  // The unprivileged service owns the folder: a link in place of a file must
  // not make the root installer read, or write through to, another file.
  SignedDeb d = signedDeb("tavrik-rd", "2.0.1", arch);
  std::string elsewhere = env.root + "/elsewhere.deb";
  put(elsewhere, d.bytes);
  put(update + "/tavrik-rd.deb.sig", d.signature);
  // The package name is a link to a valid, correctly signed copy, so only the refusal to follow
  // links makes this fail.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (update + "/tavrik-rd.deb").c_str()), 0);
  put(update + "/request", "2.0.1\n");
  std::string target = env.root + "/victim";
  put(target, "VICTIM");
  // result.tmp is a link to another file. Writing the result must not go through it, so the target
  // must still read "VICTIM".
  ASSERT_EQ(::symlink(target.c_str(), (update + "/result.tmp").c_str()), 0);
  EXPECT_EQ(runInstaller(), 1);
  EXPECT_EQ(read(update + "/result"), "failed: package missing, unreadable or too large\n");
  EXPECT_EQ(read(target), "VICTIM");
  expectUntouched("linked package");

  // The update folder itself as a link.
  int rc = std::system(("rm -rf '" + update + "'").c_str());
  ASSERT_EQ(rc, 0);
  std::string other = env.root + "/other-update";
  ::mkdir(other.c_str(), 0755);
  // With the update folder itself replaced by a link, the installer fails and writes nothing into
  // the linked folder, not even removing the request there.
  ASSERT_EQ(::symlink(other.c_str(), update.c_str()), 0);
  handOver(d, "2.0.1");
  EXPECT_EQ(runInstaller(), 1);
  EXPECT_FALSE(exists(other + "/result"));
  EXPECT_TRUE(exists(other + "/request"));  // not touched either
}

TEST_F(InstallerTest, NoRequestIsAFailureWithAResult) {
  // An empty update folder still produces a result file and leaves the key stores in place.
  EXPECT_EQ(runInstaller(), 1);
  EXPECT_EQ(read(update + "/result"), "failed: no readable request\n");
  EXPECT_EQ(read(state + "/tsxDevice.p12"), "KEYSTORE");
}

}  // namespace
}  // namespace tavrik::testing
