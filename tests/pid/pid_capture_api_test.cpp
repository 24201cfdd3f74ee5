// CAPTURE through the RD API with the real builders, the device library over
// the simulated sensor, and every answer checked by the independent
// decryptor, as the authentication server would check it.
#include <cstdio>
#include <cstdlib>

#include "service/integrity_check.h"
#include "service/rd_api.h"
#include "tests/pid/pid_fixture.h"

namespace tavrik::pid::testing {
namespace {

// An integrity stub that always passes, so RdApi goes on to the capture path.
class AlwaysIntact : public IntegrityCheck {
 public:
  bool verify() override { return true; }
};

struct Decrypted {
  // Stays -1 when the decryptor cannot be started or does not exit normally.
  int status = -1;
  std::string output;  // stdout and stderr of the decryptor
};

class CaptureApiTest : public PidBuildFixture {
 protected:
  void SetUp() override {
    PidBuildFixture::SetUp();
    // This replaces the fixture's FakeDevice with the device library over the simulated sensor.
    // Marking the device ready and setting host id and serial lets RdApi accept captures.
    ctx.device = tavrikApiDevice();
    state.device.foundReady();
    state.hostId.set(kHostId);
    state.serialNumber.set(kSerial);
    // Both identity lookups read the key store that the fixture copied into the program folder,
    // rebuilding DeviceIds from the caller's values.
    identity.getCN = [this](const DeviceIds& d, std::string* dc) {
      return keyStore.get_CN(KeyStoreId{env.programFolder(), kKeyStoreFile},
                             DeviceIds{d.hostId, d.serialNumber}, dc);
    };
    identity.getCertificate = [this](const DeviceIds& d, std::string* mc) {
      return keyStore.get_certificate(KeyStoreId{env.programFolder(), kKeyStoreFile},
                                      DeviceIds{d.hostId, d.serialNumber}, mc);
    };
    // Default script: no delay, 33 minutiae per capture, quality 90.
    sensor("capture_ms: 0\nminutiae: 33\nquality: 90\n");
  }
  // Unset here so the sensor script path does not leak into later tests.
  void TearDown() override { ::unsetenv("TAVRIK_SIM"); }

  // Rewrites the script file and points TAVRIK_SIM at it. A later call replaces earlier settings.
  void sensor(const std::string& settings) {
    const std::string path = env.root + "/sim.txt";
    ASSERT_TRUE(env.writeFileAtomic(path, settings, false).ok());
    ::setenv("TAVRIK_SIM", path.c_str(), 1);
  }

  std::string capture(const std::string& body) {
    // A new RdApi is built per request over the same state and log, with a builder table rebuilt
    // from ctx.
    RdApi api(state, &log, makePidBuilderTable(ctx), identity, &integrity);
    return api.handleRdRequest("", "/capture", body, ResponseVariant::kFirst, "127.0.0.1:11100");
  }

  // Runs the decryptor on `answer`; status 0 means every check passed.
  Decrypted decrypt(const std::string& answer) {
    const std::string file = env.root + "/answer.xml";
    EXPECT_TRUE(env.writeFileAtomic(file, answer, false).ok());
    // Runs the decryptor with the dev UIDAI private key. 2>&1 merges stderr into the captured
    // output.
    const std::string cmd = std::string("python3 '") + TAVRIK_SOURCE_DIR +
                            "/tools/pid-decrypt/pid_decrypt.py' --key '" + TAVRIK_DEPLOY_DIR +
                            "/private/uidai_S.key' '" + file + "' 2>&1";
    Decrypted d;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return d;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) d.output.append(buffer, n);
    const int rc = ::pclose(pipe);
    // An exit code is taken only from a normal exit; a process killed by a signal counts as -1.
    d.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return d;
  }

  DeviceIdentitySource identity;
  AlwaysIntact integrity;
};

TEST_F(CaptureApiTest, EveryFormAndContentDecrypts) {
  // Each finger yields "33" from the default script, so ten fingers give ten entries even though
  // posh lists two. Demo- and OTP-only requests leave nmPoints empty. inPid is matched against the
  // decryptor's own printout.
  const struct {
    const char* name;
    const char* body;
    const char* nmPoints;
    const char* inPid;  // in the decryptor's print of the Pid
  } cases[] = {
      {"xml, one finger",
       "<PidOptions><Opts fCount=\"1\" fType=\"0\" format=\"0\" pidVer=\"2.0\" "
       "posh=\"LEFT_INDEX\"/></PidOptions>",
       "33", "posh=\"LEFT_INDEX\""},
      {"protobuf, ten fingers",
       "<PidOptions><Opts fCount=\"10\" fType=\"0\" format=\"1\" pidVer=\"2.0\" "
       "posh=\"RIGHT_THUMB,LEFT_INDEX\"/></PidOptions>",
       "33,33,33,33,33,33,33,33,33,33", "RIGHT_THUMB"},
      {"demo only, xml, special characters",
       "<PidOptions><Opts fCount=\"0\" pidVer=\"2.0\"/><Demo lang=\"06\">"
       "<Pi name=\"A &quot;B&quot; &lt;C&gt; &amp; D\" gender=\"F\"/></Demo></PidOptions>",
       "", "name=\"A &quot;B&quot; &lt;C&gt; &amp; D\""},
      {"otp only, protobuf",
       "<PidOptions><Opts fCount=\"0\" format=\"1\" pidVer=\"2.0\" otp=\"123456\"/></PidOptions>",
       "", "123456"},
      {"otp and demo, xml",
       "<PidOptions><Opts fCount=\"0\" pidVer=\"2.0\" otp=\"654321\"/><Demo>"
       "<Pfa av=\"12 Main Road\"/></Demo></PidOptions>",
       "", "<Pfa ms=\"E\" av=\"12 Main Road\" /></Demo><Pv otp=\"654321\"/>"},
      {"otp and two fingers, xml",
       "<PidOptions><Opts fCount=\"2\" fType=\"0\" pidVer=\"2.0\" otp=\"111111\"/></PidOptions>",
       "33,33", "<Pv otp=\"111111\"/>"},
      {"fingers, demo and otp, xml",
       "<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\" otp=\"222333\"/><Demo>"
       "<Pi name=\"Asha\"/></Demo></PidOptions>",
       "33", "Asha\"/></Demo><Bios dih="},
      {"fingers, demo and otp, protobuf",
       "<PidOptions><Opts fCount=\"2\" fType=\"0\" format=\"1\" pidVer=\"2.0\" otp=\"444555\"/>"
       "<Demo><Pi name=\"Ravi\"/></Demo></PidOptions>",
       "33,33", "444555"},
  };
  for (const auto& c : cases) {
    const std::string answer = capture(c.body);
    // The answer must begin with a success Resp. On failure the answer and the service log are
    // printed.
    ASSERT_EQ(0u, answer.find("<PidData><Resp errCode=\"0\" errInfo=\"\"")) << c.name << "\n"
                                                                            << answer << "\n"
                                                                            << logText();
    EXPECT_NE(std::string::npos, answer.find(std::string("nmPoints=\"") + c.nmPoints + "\""))
        << c.name;
    const Decrypted d = decrypt(answer);
    EXPECT_EQ(0, d.status) << c.name << "\n" << d.output;
    EXPECT_NE(std::string::npos, d.output.find(c.inPid)) << c.name << "\n" << d.output;
  }
}

TEST_F(CaptureApiTest, SecureSensorIsRoutedToTheSecureMembers) {
  // With force_encryption and a key, the sensor encrypts. Setting state.forcedEncryption routes
  // the request to the Secure members, which also echo pgCount and pTimeout.
  sensor(std::string("capture_ms: 0\nminutiae: 21\nforce_encryption: 1\nkey: ") + kDeviceKey +
         "\n");
  state.forcedEncryption = true;
  const std::string answer = capture(
      "<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\" pgCount=\"2\" "
      "pTimeout=\"20000\"/></PidOptions>");
  ASSERT_EQ(0u, answer.find("<PidData><Resp errCode=\"0\"")) << answer << logText();
  EXPECT_NE(std::string::npos, answer.find("pgCount=\"2\" pTimeout=\"20000\" nmPoints=\"21\""));
  EXPECT_NE(std::string::npos, logText().find(" :getPID_BIO_Secure\n"));
  const Decrypted d = decrypt(answer);
  EXPECT_EQ(0, d.status) << d.output;

  // The same sensor with another service key: nothing is captured.
  RdConfig config = state.config();
  // A key of 48 '0' characters no longer matches the sensor's key. The KCV check rejects it before
  // capture and the answer is 999.
  config.deviceKey = std::string(48, '0');
  state.setSettings(config, state.flags());
  EXPECT_EQ(0u, capture("<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\"/></PidOptions>")
                    .find("<PidData><Resp errCode=\"999\" errInfo=\"Internal error\""));
  EXPECT_NE(std::string::npos, logText().find("KCV Mismatch"));
}

TEST_F(CaptureApiTest, FailuresBecomeAnswerCodes) {
  // A capture result of -19 from the sensor becomes answer code 700.
  sensor("capture_ms: 0\ncapture_result: -19\n");
  EXPECT_EQ(0u, capture("<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\"/></PidOptions>")
                    .find("<PidData><Resp errCode=\"700\" errInfo=\"Capture timed out\""));
  // Without the checksum file the request fails validation and answers 240.
  ASSERT_TRUE(env.removeFile(env.programFolder() + kChecksumFile).ok());
  EXPECT_EQ(0u, capture("<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\"/></PidOptions>")
                    .find("<PidData><Resp errCode=\"240\""));
}

}  // namespace
}  // namespace tavrik::pid::testing
