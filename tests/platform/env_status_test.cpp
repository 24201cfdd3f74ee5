// What the Linux file operations report when they fail: the kind, the errno
// and a text naming the path, so that a caller's log says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace tavrik::platform {
namespace {

// FromErrno maps ENOENT to NotFound and other errnos, such as EACCES, to IOError. ToString joins
// the kind text, the path and the strerror text with ": ". Invalid carries errno 0.
TEST(Status, KindsKeepTheirTexts) {
  using C = Status::Code;
  const struct {
    C code;
    const char* text;
  } known[] = {{C::kOk, "OK"},
               {C::kNotFound, "NotFound"},
               {C::kIOError, "IO error"},
               {C::kInvalid, "Invalid"}};
  for (const auto& k : known) EXPECT_STREQ(statusCodeText(k.code), k.text);

  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status::OK().ToString(), "OK");
  Status missing = Status::FromErrno("/x/y", ENOENT);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.errorNumber(), ENOENT);
  EXPECT_EQ(missing.ToString(), "NotFound: /x/y: No such file or directory");
  Status denied = Status::FromErrno("/x/y", EACCES);
  EXPECT_EQ(denied.code(), C::kIOError);
  EXPECT_EQ(denied.ToString(), "IO error: /x/y: Permission denied");
  Status empty = Status::Invalid("/etc/machine-id", "empty");
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.errorNumber(), 0);
  EXPECT_EQ(empty.ToString(), "Invalid: /etc/machine-id: empty");
}

class EnvStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of tmpl in place, giving each test its own folder.
    char tmpl[] = "/tmp/tavrik-env-status-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The return code is ignored, so a failed cleanup does not fail the test.
    int rc = std::system(("rm -rf '" + dir_ + "'").c_str());
    (void)rc;
  }
  Env* env_ = Env::Default();
  std::string dir_;
};

TEST_F(EnvStatusTest, FileOperationsSayWhatWentWrong) {
  const std::string missing = dir_ + "/none/file";
  std::string text = "kept";
  // A failed read leaves the output string as it was, and the path appears in the status text.
  Status read = env_->readFile(missing, &text);
  EXPECT_TRUE(read.IsNotFound()) << read.ToString();
  EXPECT_EQ(text, "kept");
  EXPECT_NE(read.ToString().find(missing), std::string::npos) << read.ToString();

  // Writing into a missing parent folder reports ENOENT.
  Status written = env_->writeFileAtomic(missing, "x", false);
  EXPECT_EQ(written.errorNumber(), ENOENT) << written.ToString();
  EXPECT_TRUE(env_->removeFile(missing).IsNotFound());

  // A folder where a file is asked for, and a file where a folder is.
  Status folderRead = env_->readFile(dir_, &text);
  EXPECT_EQ(folderRead.errorNumber(), EISDIR) << folderRead.ToString();
  const std::string file = dir_ + "/file";
  ASSERT_TRUE(env_->writeFileAtomic(file, "data", true).ok());
  // Asking for a folder below a regular file reports ENOTDIR.
  Status underFile = env_->createDir(file + "/sub");
  EXPECT_EQ(underFile.errorNumber(), ENOTDIR) << underFile.ToString();

  EXPECT_TRUE(env_->createDir(dir_ + "/sub").ok());
  EXPECT_TRUE(env_->createDir(dir_ + "/sub").ok());  // an existing folder counts
  ASSERT_TRUE(env_->readFile(file, &text).ok());
  EXPECT_EQ(text, "data");
  EXPECT_TRUE(env_->removeFile(file).ok());
}

// TAVRIK_MACHINE_ID_FILE points machineId at a file in the test folder. A missing file gives
// NotFound. A file holding only a newline gives kInvalid, and the id stays unchanged. The trailing
// newline is dropped from a real id.
TEST_F(EnvStatusTest, MachineIdReportsAMissingOrEmptyFile) {
  const char* saved = std::getenv("TAVRIK_MACHINE_ID_FILE");
  const std::string savedValue = saved != nullptr ? saved : "";
  const std::string path = dir_ + "/machine-id";
  ::setenv("TAVRIK_MACHINE_ID_FILE", path.c_str(), 1);
  std::string id = "kept";
  EXPECT_TRUE(env_->machineId(&id).IsNotFound());
  ASSERT_TRUE(env_->writeFileAtomic(path, "\n", false).ok());
  EXPECT_EQ(env_->machineId(&id).code(), Status::Code::kInvalid);
  EXPECT_EQ(id, "kept");
  ASSERT_TRUE(env_->writeFileAtomic(path, "0123abcd\n", false).ok());
  EXPECT_TRUE(env_->machineId(&id).ok());
  EXPECT_EQ(id, "0123abcd");
  // Restores the variable as it was before the test, or unsets it if it was unset.
  if (saved != nullptr) {
    ::setenv("TAVRIK_MACHINE_ID_FILE", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TAVRIK_MACHINE_ID_FILE");
  }
}

}  // namespace
}  // namespace tavrik::platform
