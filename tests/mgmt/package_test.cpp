// Upgrade package checks without a server: Debian version ordering, the
// package's control fields from small hand-made archives, and the detached
// signature; the server's command signatures in both readings and the
// command checks against replay.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/crypto_util.h"
#include "core/deployment.h"
#include "mgmt/deb_package.h"
#include "mgmt/deb_version.h"
#include "mgmt/server_commands.h"
#include "mgmt/server_signature.h"
#include "tests/mgmt/deb_fixture.h"
#include "tests/support/test_env.h"

namespace tavrik::mgmt {
namespace {

using namespace tavrik::testing;  // the package fixtures

// Each pair is checked in both orders, and only the sign of the result counts. The table expects a
// missing revision to equal "-0", a tilde to sort before the end of the string, letters to sort
// before "+", an epoch to outweigh the upstream part, and leading zeros to be ignored, so "1.0.05"
// equals "1.0.5".
TEST(DebVersionTest, OrderingTable) {
  struct Case {
    const char* a;
    const char* b;
    // Expected sign of compareDebVersions(a, b): -1, 0 or 1.
    int sign;
  } cases[] = {
      {"1.0.5", "1.0.5", 0},      {"1.0.6", "1.0.5", 1},          {"1.0.10", "1.0.9", 1},
      {"1.0.5", "1.0.5-1", -1},   {"1.0.5", "1.0.5-0", 0},        {"1.0.5-2", "1.0.5-10", -1},
      {"1.0.5~rc1", "1.0.5", -1}, {"1.0.5~rc1", "1.0.5~rc2", -1}, {"1.0.5+b1", "1.0.5", 1},
      {"1.0.5a", "1.0.5", 1},     {"1.0.5a", "1.0.5+", -1},       {"1:0.1", "9.9", 1},
      {"0:1.0", "1.0", 0},        {"1.0.05", "1.0.5", 0},         {"2.0", "10.0", -1},
      {"1.0~~", "1.0~", -1},      {"1.0-1ubuntu1", "1.0-1", 1},   {"1.0.5.1", "1.0.5", 1},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test, so compareDebVersions is never called on a version the validator
    // refuses.
    ASSERT_TRUE(isValidDebVersion(c.a) && isValidDebVersion(c.b)) << c.a << " " << c.b;
    int got = compareDebVersions(c.a, c.b);
    // (got > 0) - (got < 0) folds any int to -1, 0 or 1, so for example 7 becomes 1 and -3 becomes
    // -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int back = compareDebVersions(c.b, c.a);
    // Swapping the arguments must negate the sign; this catches a comparison that is not
    // antisymmetric.
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
  // Refused forms: empty, a leading letter, an empty revision after "-", an empty or non-numeric
  // epoch, a trailing space, "/", "_" in the revision, and a colon with no epoch.
  for (const char* bad :
       {"", "a1.0", "1.0-", "x:1.0", ":1.0", "1.0 ", "1.0/2", "1.0-a_b", "1.0:2"}) {
    EXPECT_FALSE(isValidDebVersion(bad)) << "'" << bad << "'";
  }
  // Unlike "1.0:2" above, the epoch here makes the later colons part of the upstream version.
  EXPECT_TRUE(isValidDebVersion("1:2:3-1"));  // with an epoch, upstream may hold a colon
}

// Writes each hand-made archive to its own file under the test environment's root, so that cases
// in one test never overwrite each other's input.
class PackageTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    // count is incremented before use, so the first file is p1.deb.
    std::string path = env.root + "/p" + std::to_string(++count) + ".deb";
    env.real()->writeFileAtomic(path, bytes, false);
    return path;
  }
  testing::TestEnv env;
  int count = 0;
};

// The same control tar goes in xz, gzip and uncompressed, so the reader has to pick the
// decompressor from the member's suffix.
TEST_F(PackageTest, ControlFieldsOfEachCompression) {
  std::string tar = tarWith("./control", control("tavrik-rd", "2.0.1", "amd64"));
  for (const auto& [member, bytes] :
       {std::pair<std::string, std::string>{"control.tar.xz", xz(tar)},
        {"control.tar.gz", gzip(tar)},
        {"control.tar", tar}}) {
    DebControl c;
    // ASSERT keeps the field checks from running on an unfilled DebControl, and the member name
    // says which compression failed.
    ASSERT_EQ(readDebControl(write(deb(member, bytes)), &c), PackageError::kNone) << member;
    EXPECT_EQ(c.package, "tavrik-rd");
    EXPECT_EQ(c.version, "2.0.1");
    EXPECT_EQ(c.architecture, "amd64");
  }
}

// A missing or wrong "debian-binary" member, or no ar magic at all, is kNotDebianPackage. Every
// later failure gives kNoControl: no control member, an unknown suffix, data that does not
// decompress, a tar without ./control, or a size field past the end of the file.
TEST_F(PackageTest, MalformedArchivesAreRefused) {
  std::string tar = tarWith("./control", control("tavrik-rd", "2.0.1", "amd64"));
  struct Case {
    std::string bytes;
    PackageError error;
  } cases[] = {
      {"#!/bin/sh\nrm -rf /\n", PackageError::kNotDebianPackage},
      {"!<arch>\n" + arMember("control.tar", tar), PackageError::kNotDebianPackage},
      {"!<arch>\n" + arMember("debian-binary", "3.0\n") + arMember("control.tar", tar),
       PackageError::kNotDebianPackage},
      {"!<arch>\n" + arMember("debian-binary", "2.0\n"), PackageError::kNoControl},
      {deb("control.tar.zz", tar), PackageError::kNoControl},
      {deb("control.tar.gz", "not gzip at all"), PackageError::kNoControl},
      {deb("control.tar", tarWith("./postinst", "#!/bin/sh\n")), PackageError::kNoControl},
      // A member claiming more than the file holds.
      {"!<arch>\n" + arMember("debian-binary", "2.0\n") +
           std::string("control.tar     0           0     0     100644  9999999   `\n"),
       PackageError::kNoControl},
  };
  for (const auto& c : cases) {
    DebControl out;
    // &c - cases is the index of the failing case.
    EXPECT_EQ(readDebControl(write(c.bytes), &out), c.error) << &c - cases;
  }
  DebControl out;
  // A missing file gets its own error, kUnreadable, separate from the malformed-archive errors.
  EXPECT_EQ(readDebControl(env.root + "/absent.deb", &out), PackageError::kUnreadable);
}

// The detached signature is checked over the raw file bytes with the deployment's update key. The
// test refuses a signature by another key, an empty signature, a truncated one, and a file with
// one bit flipped.
TEST_F(PackageTest, SignatureCoversTheWholeFile) {
  EvpPkeyPtr update = privateKey("update.key");
  EvpPkeyPtr other = privateKey("mgmt_A.key");
  ASSERT_TRUE(update && other);
  std::string bytes =
      deb("control.tar.xz", xz(tarWith("./control", control("tavrik-rd", "2.0.1", "amd64"))));
  std::string path = write(bytes);
  const std::string& pub = deployment().updatePublicKey;
  std::string good = sign(update.get(), bytes);
  EXPECT_TRUE(verifyFileSignature(pub, path, good));
  EXPECT_FALSE(verifyFileSignature(pub, path, sign(other.get(), bytes)));
  EXPECT_FALSE(verifyFileSignature(pub, path, ""));
  EXPECT_FALSE(verifyFileSignature(pub, path, good.substr(0, 255)));
  std::string tampered = bytes;
  // The flipped byte is near the end of the file, so a check that read only the start or the
  // control fields would miss the change.
  tampered[tampered.size() - 3] ^= 1;
  EXPECT_FALSE(verifyFileSignature(pub, write(tampered), good));
}

// Every archive here is correctly signed, so only the fields decide the result. The name and
// architecture must match, and "all" is refused too. The version must equal the wanted one exactly
// and be strictly newer than the installed one. An empty installed version is accepted.
TEST_F(PackageTest, CheckOrderAndFields) {
  EvpPkeyPtr update = privateKey("update.key");
  ASSERT_TRUE(update);
  // The architecture of the machine running the test, so the matching case passes on any build
  // host.
  const std::string arch = debArchitecture();
  struct Case {
    std::string name, version, arch, wanted, installed;
    PackageError error;
  } cases[] = {
      {"tavrik-rd", "2.0.1", arch, "2.0.1", "1.0.5", PackageError::kNone},
      {"tavrik-rd", "2.0.1", arch, "2.0.1", "", PackageError::kNone},
      {"other-pkg", "2.0.1", arch, "2.0.1", "1.0.5", PackageError::kWrongName},
      {"tavrik-rd", "2.0.1", "nosucharch", "2.0.1", "1.0.5", PackageError::kWrongArchitecture},
      {"tavrik-rd", "2.0.1", "all", "2.0.1", "1.0.5", PackageError::kWrongArchitecture},
      {"tavrik-rd", "2.0.2", arch, "2.0.1", "1.0.5", PackageError::kWrongVersion},
      {"tavrik-rd", "1.0.5", arch, "1.0.5", "1.0.5", PackageError::kNotNewer},
      {"tavrik-rd", "1.0.4", arch, "1.0.4", "1.0.5", PackageError::kNotNewer},
      {"tavrik-rd", "1.0.5~rc1", arch, "1.0.5~rc1", "1.0.5", PackageError::kNotNewer},
  };
  for (const auto& c : cases) {
    // The archive is rebuilt and signed again for each case, so the signature always covers
    // exactly the bytes under test.
    std::string bytes =
        deb("control.tar.gz", gzip(tarWith("./control", control(c.name, c.version, c.arch))));
    std::string path = write(bytes);
    EXPECT_EQ(checkPackage(path, sign(update.get(), bytes), deployment().updatePublicKey, c.wanted,
                           c.installed),
              c.error)
        << &c - cases << ": " << packageErrorText(c.error);
  }
  // The signature comes first: a bad one is reported whatever the fields say.
  std::string bytes = deb("control.tar", tarWith("./control", control("x", "0.1", "y")));
  // The fields here are wrong in every way, yet the error is kBadSignature, which shows the
  // signature is checked before any field.
  EXPECT_EQ(
      checkPackage(write(bytes), std::string(256, 's'), deployment().updatePublicKey, "9", "1.0.5"),
      PackageError::kBadSignature);
}

// ---- command signatures and checks ----

TEST(CommandCheckTest, SignatureReadOverTheTextOrItsDigest) {
  // verifyServerSignature takes a Base64 signature and accepts it if it was made over the text
  // itself or over its SHA-256 digest.
  EvpPkeyPtr key = privateKey("mgmt_A.key");
  ASSERT_TRUE(key);
  const std::string& pub = deployment().mgmtPublicKeyA;
  const std::string text = "12_RDM_RotateKey11709647629000";
  std::string overText, overDigest;
  // base64Encode returns 0 on success.
  ASSERT_EQ(base64Encode(sign(key.get(), text), &overText), 0);
  ASSERT_EQ(base64Encode(sign(key.get(), sha256(text)), &overDigest), 0);
  EXPECT_TRUE(verifyServerSignature(pub, text, overText));
  EXPECT_TRUE(verifyServerSignature(pub, text, overDigest));
  // One extra character breaks both readings, so neither reading ignores the text.
  EXPECT_FALSE(verifyServerSignature(pub, text + "x", overText));
  EXPECT_FALSE(verifyServerSignature(pub, text + "x", overDigest));
  // The digest of the digest is not accepted: only the two readings.
  std::string twice;
  // A signature over the digest of the digest must be refused; only one level of hashing is tried.
  ASSERT_EQ(base64Encode(sign(key.get(), sha256(sha256(text))), &twice), 0);
  EXPECT_FALSE(verifyServerSignature(pub, text, twice));
}

// Commands are timed against check.exchangeMs, not the wall clock. The limit is inclusive: an age
// of exactly kMaxCommandAgeMs passes and one millisecond more is kStale. A timestamp ahead of now
// is accepted.
TEST(CommandCheckTest, DeviceCodeAgeAndVerifiedServer) {
  EvpPkeyPtr key = privateKey("mgmt_A.key");
  ASSERT_TRUE(key);
  // A fixed clock makes every case's age exact; it reaches the check only as the string in
  // exchangeMs.
  const long long now = 1765500000000LL;
  const long long day = kMaxCommandAgeMs;
  CommandCheck check;
  check.publicKeyPem = deployment().mgmtPublicKeyA;
  check.deviceCode = "DEV-OURS";
  check.exchangeMs = std::to_string(now);
  check.serverVerified = true;

  // Signs deviceCommandSignedText of the finished command, so any field changed afterwards no
  // longer matches the signature.
  auto device = [&](const std::string& code, long long at) {
    DeviceCommand c{"_RDM_RotateKey", "", "7", code, "MODEL", "1", "", std::to_string(at)};
    base64Encode(sign(key.get(), deviceCommandSignedText(c)), &c.signature);
    return c;
  };
  struct Case {
    std::string code;
    long long at;
    CommandRefusal refusal;
  } cases[] = {
      {"DEV-OURS", now, CommandRefusal::kNone},
      {"DEV-OURS", now - day, CommandRefusal::kNone},
      {"DEV-OURS", now - day - 1, CommandRefusal::kStale},
      {"DEV-OURS", now + day, CommandRefusal::kNone},  // a server clock ahead is no replay
      {"DEV-OTHER", now, CommandRefusal::kOtherDevice},
      {"", now, CommandRefusal::kOtherDevice},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkDeviceCommand(device(c.code, c.at), check), c.refusal) << &c - cases;
  }
  DeviceCommand forged = device("DEV-OURS", now);
  forged.deviceCode = "DEV-OURX";
  // The code was changed after signing and also differs from ours, yet the result is
  // kBadSignature, not kOtherDevice. The signature is therefore checked before the device code.
  EXPECT_EQ(checkDeviceCommand(forged, check), CommandRefusal::kBadSignature);

  // Host commands: the device code only when named; the unsigned destroy
  // only from a verified server.
  HostCommand destroy;
  // A host destroy with no signature and no device code passes when the server is verified.
  destroy.command = "_RDM_RDServiceDestroy";
  destroy.timestamp = std::to_string(now);
  EXPECT_EQ(checkHostCommand(destroy, check, false), CommandRefusal::kNone);
  destroy.deviceCode = "DEV-OTHER";
  // Naming a different device code is refused even on the unsigned path.
  EXPECT_EQ(checkHostCommand(destroy, check, false), CommandRefusal::kOtherDevice);
  destroy.deviceCode.clear();
  // A timestamp that does not parse as a number is reported as kStale.
  destroy.timestamp = "yesterday";
  EXPECT_EQ(checkHostCommand(destroy, check, false), CommandRefusal::kStale);
  destroy.timestamp = std::to_string(now);
  check.serverVerified = false;
  // The same command from a server not marked verified is refused, because the unsigned destroy
  // relies only on that flag.
  EXPECT_EQ(checkHostCommand(destroy, check, false), CommandRefusal::kUnverifiedServer);
}

}  // namespace
}  // namespace tavrik::mgmt
