// The builders over the real device library and the simulated sensor.
#include <cstdlib>

#include "pid/auth.pb.h"
#include "pid/pid_proto.h"
#include "tests/pid/pid_fixture.h"

namespace tavrik::pid::testing {
namespace {

// Runs the builders through tavrikApiDevice() instead of a fake. sensor() writes simulator
// settings and points TAVRIK_SIM at them, and it must be called before the member that should see
// them.
class PidSimTest : public PidBuildFixture {
 protected:
  void SetUp() override {
    PidBuildFixture::SetUp();
    ctx.device = tavrikApiDevice();
  }
  // Clears TAVRIK_SIM so the settings path does not carry into later tests.
  void TearDown() override { ::unsetenv("TAVRIK_SIM"); }

  // The ASSERT inside this void helper returns only from the helper. A failed write leaves
  // TAVRIK_SIM unset and the test goes on.
  void sensor(const std::string& settings) {
    const std::string path = env.root + "/sim.txt";
    ASSERT_TRUE(env.writeFileAtomic(path, settings, false).ok());
    ::setenv("TAVRIK_SIM", path.c_str(), 1);
  }
};

TEST_F(PidSimTest, PlainCaptureOfTwoFingers) {
  sensor("capture_ms: 0\nminutiae: 40\nquality: 255\n");
  CaptureRequest req = bioRequest(2);
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPID_BIO(ctx, req, &r, &session, ids));
  EXPECT_EQ("40,40", r.nmPoints);
  // Quality 255 is reported as 100.
  EXPECT_EQ("100,100", r.qScore);  // the sensor's best score byte is 100 per cent
  OpenedPid pid = open(r);
  ASSERT_EQ(2u, session.fingers.size());
  for (const CapturedFinger& f : session.fingers) {
    // A template of 30 bytes plus 6 per minutia: 30 + 6 * 40 = 270.
    EXPECT_EQ(30 + 6 * 40, f.length);
    EXPECT_EQ(0, std::string(f.templateBytes.begin(), f.templateBytes.begin() + 3).compare("FMR"));
  }
}

TEST_F(PidSimTest, SensorTimeOutPassesThrough) {
  sensor("capture_ms: 0\ncapture_result: -19\n");
  PidBuildResult r;
  CaptureSession session;
  EXPECT_EQ(-19, getPID_BIO(ctx, bioRequest(1), &r, &session, ids));
}

TEST_F(PidSimTest, SecureSensorWithTheServiceKey) {
  sensor(std::string("capture_ms: 0\nminutiae: 25\nquality: 51\nforce_encryption: 1\nkey: ") +
         kDeviceKey + "\n");
  CaptureRequest req = bioRequest(1);
  req.secureDevice = true;
  req.deviceKey = kDeviceKey;
  req.otp = "123456";
  PidBuildResult r;
  CaptureSession session;
  ASSERT_EQ(0, getPIDProto_OTP_BIO_Secure(ctx, req, &r, &session, ids));
  EXPECT_EQ("25", r.nmPoints);
  // Quality byte 51 on the 0–255 scale reports as 51 * 100 / 255 = 20.
  EXPECT_EQ("20", r.qScore);
  authpb::Pid msg;
  ASSERT_TRUE(msg.ParseFromString(open(r).pid));
  ASSERT_EQ(1, msg.bios().bio_size());
  // The decrypted content starts with "FMR" and a NUL byte, and has length 30 + 6 * 25 = 180.
  EXPECT_EQ(0u, msg.bios().bio(0).content().find(std::string("FMR\0", 4)));
  EXPECT_EQ(30u + 6 * 25, msg.bios().bio(0).content().size());

  // A sensor holding another key is refused before it captures.
  sensor("capture_ms: 0\nforce_encryption: 1\n");
  EXPECT_EQ(-1, getPID_BIO_Secure(ctx, req, &r, &session, ids));
  EXPECT_NE(std::string::npos, logText().find("KCV Mismatch"));
}

}  // namespace
}  // namespace tavrik::pid::testing
