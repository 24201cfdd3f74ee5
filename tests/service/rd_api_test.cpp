/*
 * Tests RdApi's request handling, the Pid-builder chooser and the program integrity check. The
 * RdApiTest fixture configures a ready ServiceState and sets the host id and serial number that
 * reach builders and getCN through DeviceIds. Its identity source's getCN probes the lifecycle
 * gate while the device is held. Builder tables start from the service's own table with each build
 * swapped for a recorder, so row choice is real and builder calls only add names to `called`.
 * Concurrency tests hold one request inside the device with latches and check what the other
 * requests answer meanwhile.
 */
#include "service/rd_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pid/pid_builder.h"
#include "service/integrity_check.h"
#include "tests/support/latch.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;

// Integrity check whose verify() result the test sets directly, so the service's NOTREADY path can
// be driven without touching program files.
class FakeIntegrity : public IntegrityCheck {
 public:
  bool verify() override { return ok; }
  // Atomic so the test thread can flip it while a service thread reads it.
  std::atomic<bool> ok{true};
};

using testing::Latch;

const char kHost[] = "127.0.0.1:11100";

// A one-finger request with no Demo element, otp or format; the selector tests show it picks
// getPID_BIO (getPID_BIO_Secure under forced encryption).
const char kOneFinger[] =
    "<PidOptions><Opts fCount=\"1\" fType=\"0\" pidVer=\"2.0\"/></PidOptions>";

// The complete error answer, compared byte for byte: every Resp field other than errCode and
// errInfo is empty, DeviceInfo is empty with only the srno param, a newline follows DeviceInfo,
// and Skey, Hmac and Data are empty. Any change to the error layout fails every test that uses it.
std::string errorPidData(const std::string& code, const std::string& info) {
  return "<PidData><Resp errCode=\"" + code + "\" errInfo=\"" + info +
         "\" fCount=\"\" fType=\"\" iCount=\"\" pCount=\"\" pgCount=\"\" pTimeout=\"\" "
         "nmPoints=\"\" qScore=\"\"/><DeviceInfo dpId=\"\" rdsId=\"\" rdsVer=\"\" dc=\"\" mi=\"\" "
         "mc=\"\"><additional_info><Param name=\"srno\" value=\"\"/></additional_info>"
         "</DeviceInfo>\n<Skey ci=\"\"></Skey><Hmac></Hmac><Data type=\"\"></Data></PidData>";
}

// Device-info answer when the device cannot be queried: in use, not ready, failed integrity, or a
// failing identity call. Values are empty and the params are in first-variant order, srno then
// serial_number.
const char kEmptyDeviceInfo[] =
    "<DeviceInfo dpId=\"\" rdsId=\"\" rdsVer=\"\" dc=\"\" mi=\"\" mc=\"\"><additional_info>"
    "<Param name=\"srno\" value=\"\"/><Param name=\"serial_number\" value=\"\"/>"
    "</additional_info></DeviceInfo>";

class RdApiTest : public ::testing::Test {
 protected:
  // Sets the config values that appear verbatim in answers (dpId, rdsId, rdsVer), plus the model
  // id shown as mi. Marks the device ready, since most requests are refused otherwise.
  RdApiTest() {
    RdConfig config;
    config.environmentCode = "P";
    config.dpId = "Tavrik.Provider";
    config.rdsId = "TAVRIK.LIN.001";
    config.rdsVer = "1.0.4";
    ConfigFlags flags;
    state.setSettings(config, flags);
    state.modelId.set("TV100");
    state.device.foundReady();
    state.hostId.set("host-1");
    state.serialNumber.set("SN0042");
    // Default getCN: counts calls and keeps the ids it was given for later checks. It probes the
    // gate while the request holds the device and returns cnResult, so failure tests only need to
    // set that field.
    identity.getCN = [this](const DeviceIds& ids, std::string* dc) {
      ++identityCalls;
      seenIds = ids;
      probeLifecycleGate();
      *dc = "dc-code";
      return cnResult;
    };
    // Returns certResult so a test can fail the certificate step alone, after getCN has already
    // succeeded.
    identity.getCertificate = [this](const DeviceIds&, std::string* mc) {
      *mc = "Q0VSVA==";
      return certResult;
    };
  }

  // The service's table, in which every member returns `rc` and records its name.
  PidBuilderTable recordingTable(int rc = 0) {
    // Built from a default PidBuildContext only for its row names and flags; the build functions
    // are all replaced on the next line.
    PidBuilderTable table = pid::makePidBuilderTable(pid::PidBuildContext());
    for (PidBuilderRow& row : table) row.build = recorder(row.name, rc);
    return table;
  }

  // Locks `mu` because captures run on std::async threads in some tests; `called` is read only
  // after those requests return.
  PidBuilder recorder(const std::string& name, int rc) {
    return [this, name, rc](const CaptureRequest&, PidBuildResult*, CaptureSession*,
                            const DeviceIds&) {
      std::lock_guard<std::mutex> l(mu);
      called.push_back(name);
      return rc;
    };
  }

  // The wait bound defaults to the service's constant; CaptureWaitForADeviceQueryIsBounded passes
  // 300 ms so the timeout is reached quickly.
  std::unique_ptr<RdApi> makeApi(PidBuilderTable table,
                                 int captureWaitForQueryMs = kCaptureWaitForQueryMs) {
    return std::make_unique<RdApi>(state, &log, std::move(table), identity, &integrity,
                                   captureWaitForQueryMs);
  }

  // Called from inside a builder or the identity source: starts a
  // lifecycle-side checkpoint on another thread and records whether it is
  // held there (it must be, while a request uses the device).
  // Call expectGateHeldThenReleased after each request that probes.
  void probeLifecycleGate() {
    // The future is stored in a member rather than dropped. A std::async future blocks in its
    // destructor until the task ends, and this task cannot end while the calling request still
    // holds the gate.
    checkpoint = std::async(std::launch::async, [this] { state.lifecycleGate.checkpoint(); });
    // Polls for up to 400 × 5 ms = 2 s for the checkpoint to park, giving the async thread time to
    // start.
    for (int i = 0; i < 400 && !state.lifecycleGate.parked(); ++i) std::this_thread::sleep_for(5ms);
    // Records the result instead of asserting, because this runs on a service thread inside the
    // builder; the test thread checks it in expectGateHeldThenReleased.
    gateHeld = state.lifecycleGate.parked();
  }
  // After the request: the probe was held, and has been let go since.
  void expectGateHeldThenReleased() {
    EXPECT_TRUE(gateHeld) << "lifecycle thread ran on while the device was in use";
    // Fails here if no probe ran, because the future was never set.
    ASSERT_TRUE(checkpoint.valid());
    // Once the request has left the device, the parked checkpoint must return; 2 s bounds the wait
    // so a gate left held fails the test rather than hanging it.
    EXPECT_EQ(checkpoint.wait_for(2s), std::future_status::ready) << "lifecycle never resumed";
    // Reset so a later request that does not probe cannot pass on a stale true.
    gateHeld = false;
  }

  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  FakeIntegrity integrity;
  DeviceIdentitySource identity;
  // Atomic because getCN can run on async request threads while the test thread reads the count.
  std::atomic<int> identityCalls{0};
  // Ids seen by the most recent getCN call.
  DeviceIds seenIds;
  int cnResult = 0;
  int certResult = 0;
  // Guards `called` against builders running on several threads.
  std::mutex mu;
  std::vector<std::string> called;
  // Future of the latest probe's checkpoint; valid only after a probe.
  std::future<void> checkpoint;
  std::atomic<bool> gateHeld{false};
};

// Discovery embeds the caller's host in both interface paths. The Invalid URL answer uses the full
// error PidData, and neither request changes the READY status.
TEST_F(RdApiTest, DiscoveryListsBothPathsWithTheHost) {
  auto api = makeApi(recordingTable());
  EXPECT_EQ(api->handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost),
            "<RDService status=\"READY\" info=\"Tavrik_RD_Service\">\n"
            "<Interface id=\"CAPTURE\" path=\"/127.0.0.1:11100/capture\" />\n"
            "<Interface id=\"DEVICEINFO\" path=\"/127.0.0.1:11100/getDeviceInfo\" />\n"
            "</RDService>");
  EXPECT_EQ(api->handleRdRequest("", "/nope", "", ResponseVariant::kFirst, kHost),
            errorPidData("770", "Invalid URL"));
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

// The method decides the answer whatever the path; without an RD method the
// path does, and an unknown one is an invalid URL.
TEST_F(RdApiTest, MethodDecidesTheAnswerWhateverThePath) {
  // Replaces the probing getCN so the loop below need not call expectGateHeldThenReleased after
  // each device-info case.
  identity.getCN = [this](const DeviceIds&, std::string* dc) {
    ++identityCalls;
    *dc = "dc-code";
    return 0;
  };
  auto api = makeApi(recordingTable());
  enum Kind { kDiscovery, kDeviceInfo, kCapture, kInvalidUrl };
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
  } cases[] = {
      {"DEVICEINFO", "/", kDeviceInfo},
      {"DEVICEINFO", "/rd/info", kDeviceInfo},
      {"DEVICEINFO", "/getDeviceInfo", kDeviceInfo},
      {"DEVICEINFO", "/capture", kDeviceInfo},
      {"DEVICEINFO", "", kDeviceInfo},
      {"CAPTURE", "/", kCapture},
      {"CAPTURE", "/rd/capture", kCapture},
      {"CAPTURE", "/getDeviceInfo", kCapture},
      {"CAPTURE", "/rd/info", kCapture},
      {"RDSERVICE", "/capture", kDiscovery},
      {"RDSERVICE", "/getDeviceInfo", kDiscovery},
      {"", "/", kDiscovery},
      {"", "/getDeviceInfo", kDeviceInfo},
      {"", "/capture", kCapture},
      {"", "/rd/info", kInvalidUrl},
      {"GET", "/nope", kInvalidUrl},
      {"deviceinfo", "/rd/info", kInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Reset per case so each row's counts cover only its own request.
    called.clear();
    identityCalls = 0;
    std::string answer =
        api->handleRdRequest(c.method, c.path, kOneFinger, ResponseVariant::kFirst, "h:1");
    switch (c.kind) {
      case kDiscovery:
        // rfind(prefix, 0) == 0 tests that the answer starts with the prefix.
        EXPECT_EQ(answer.rfind("<RDService status=\"READY\"", 0), 0u) << answer;
        break;
      case kDeviceInfo:
        EXPECT_EQ(answer.rfind("<DeviceInfo dpId=\"Tavrik.Provider\"", 0), 0u) << answer;
        EXPECT_EQ(identityCalls, 1);
        break;
      case kCapture:
        // The recorder leaves the result unfilled, so a capture that reached it answers with an
        // empty errCode and errInfo.
        EXPECT_EQ(answer.rfind("<PidData><Resp errCode=\"\" errInfo=\"\"", 0), 0u) << answer;
        EXPECT_EQ(called, (std::vector<std::string>{"getPID_BIO"}));
        break;
      case kInvalidUrl:
        EXPECT_EQ(answer, errorPidData("770", "Invalid URL"));
        break;
    }
    // Cross-checks that no other kind of request touched a builder or the identity source.
    if (c.kind != kCapture) {
      EXPECT_TRUE(called.empty());
    }
    if (c.kind != kDeviceInfo) {
      EXPECT_EQ(identityCalls, 0);
    }
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
  }
}

// A capture that finds a device query running waits for it instead of
// answering "710"; a device query arriving meanwhile lets the capture go
// first, with the answer it would get during the capture.
TEST_F(RdApiTest, CaptureWaitsForARunningDeviceQuery) {
  Latch queryInside, releaseQuery;
  // getCN signals that it is inside the device, then blocks until released, holding the device for
  // as long as the test needs.
  identity.getCN = [&](const DeviceIds&, std::string* dc) {
    ++identityCalls;
    queryInside.open();
    releaseQuery.wait();
    *dc = "dc-code";
    return 0;
  };
  auto api = makeApi(recordingTable());
  auto query = std::async(std::launch::async, [&] {
    return api->handleRdRequest("DEVICEINFO", "/rd/info", "", ResponseVariant::kFirst, "h:1");
  });
  ASSERT_TRUE(queryInside.wait());
  auto capture = std::async(std::launch::async, [&] {
    return api->handleRdRequest("CAPTURE", "/rd/capture", kOneFinger, ResponseVariant::kFirst,
                                "h:1");
  });
  // Waits up to 2 s for the capture to register as waiting on the query instead of being refused.
  for (int i = 0; i < 400 && state.device.capturesWaiting() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state.device.capturesWaiting(), 1);
  // Still waiting: it neither answered "710" nor ran a builder.
  EXPECT_EQ(capture.wait_for(0s), std::future_status::timeout);
  // A second device query during this wait gets the empty answer without calling getCN, as it
  // would during a capture. The capture therefore goes ahead of it.
  EXPECT_EQ(api->handleRdRequest("DEVICEINFO", "/", "", ResponseVariant::kFirst, "h:1"),
            kEmptyDeviceInfo);
  EXPECT_EQ(identityCalls, 1);

  // Releasing the query lets it finish with real values, and the waiting capture then runs its
  // builder.
  releaseQuery.open();
  EXPECT_NE(query.get().find("dc=\"dc-code\""), std::string::npos);
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get().rfind("<PidData><Resp errCode=\"\" errInfo=\"\"", 0), 0u);
  EXPECT_EQ(called, (std::vector<std::string>{"getPID_BIO"}));
  // After the capture, the waiting count and in-use flag are back to zero and false.
  EXPECT_EQ(state.device.capturesWaiting(), 0);
  EXPECT_FALSE(state.device.inUse());
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

// A device query that holds the device too long does not hold a capture for
// ever: after the bound the capture gets "710" as before.
TEST_F(RdApiTest, CaptureWaitForADeviceQueryIsBounded) {
  Latch queryInside, releaseQuery;
  identity.getCN = [&](const DeviceIds&, std::string* dc) {
    queryInside.open();
    releaseQuery.wait();
    *dc = "dc-code";
    return 0;
  };
  // A 300 ms bound replaces the default so the timeout path is reached within the test.
  auto api = makeApi(recordingTable(), 300);
  auto query = std::async(std::launch::async, [&] {
    return api->handleRdRequest("DEVICEINFO", "/", "", ResponseVariant::kFirst, "h:1");
  });
  ASSERT_TRUE(queryInside.wait());
  // Times the capture on the test thread; it blocks until the bound expires.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api->handleRdRequest("CAPTURE", "/", kOneFinger, ResponseVariant::kFirst, "h:1"),
            errorPidData("710", "Being used by another application"));
  auto waited = std::chrono::steady_clock::now() - t0;
  // 290 ms rather than 300 leaves room for clock granularity; the 2 s ceiling shows the wait is
  // bounded and not indefinite.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);
  // The timed-out capture never reached a builder and no longer counts as waiting.
  EXPECT_TRUE(called.empty());
  EXPECT_EQ(state.device.capturesWaiting(), 0);
  releaseQuery.open();
  EXPECT_NE(query.get().find("dc=\"dc-code\""), std::string::npos);
  EXPECT_FALSE(state.device.inUse());
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

TEST_F(RdApiTest, SuccessfulCaptureFillsBothVariantsByteForByte) {
  // Every field is distinct so that a misplaced value in either variant shows up in the byte
  // comparison.
  PidBuildResult r;
  r.errCode = "0";
  r.fCount = "2";
  r.fType = "0";
  r.iCount = "0";
  r.pCount = "0";
  r.pgCount = "3";
  r.pTimeout = "15";
  r.nmPoints = "35,41";
  r.qScore = "78,64";
  r.dpId = "DP";
  r.rdsId = "RS";
  r.rdsVer = "RV";
  r.dc = "DC";
  r.mi = "MI";
  // The braces show values are inserted literally, with no later substitution inside them.
  r.mc = "MC{27}";  // a value is never searched for a later placeholder
  r.ci = "20250101";
  r.skey = "SK";
  r.hmac = "HM";
  r.dataType = "X";
  r.data = "DA";
  PidBuilderTable table{
      {"bio", kCaptureBio,
       [&r](const CaptureRequest&, PidBuildResult* out, CaptureSession*, const DeviceIds&) {
         *out = r;
         return 0;
       }}};
  auto api = makeApi(table);
  // The tail shared by both variants. The srno value comes from the service state, not from the
  // builder result, and the capture answer carries only the srno param.
  const std::string deviceAndKey =
      "<DeviceInfo dpId=\"DP\" rdsId=\"RS\" rdsVer=\"RV\" dc=\"DC\" mi=\"MI\" mc=\"MC{27}\">"
      "<additional_info><Param name=\"srno\" value=\"SN0042\"/></additional_info></DeviceInfo>\n"
      "<Skey ci=\"20250101\">SK</Skey><Hmac>HM</Hmac><Data type=\"X\">DA</Data></PidData>";
  // The first variant includes pgCount and pTimeout in Resp.
  EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost),
            "<PidData><Resp errCode=\"0\" errInfo=\"\" fCount=\"2\" fType=\"0\" iCount=\"0\" "
            "pCount=\"0\" pgCount=\"3\" pTimeout=\"15\" nmPoints=\"35,41\" qScore=\"78,64\"/>" +
                deviceAndKey);
  // The second variant omits pgCount and pTimeout and is otherwise identical.
  EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kSecond, kHost),
            "<PidData><Resp errCode=\"0\" errInfo=\"\" fCount=\"2\" fType=\"0\" iCount=\"0\" "
            "pCount=\"0\" nmPoints=\"35,41\" qScore=\"78,64\"/>" +
                deviceAndKey);
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_FALSE(state.device.inUse());
  EXPECT_FALSE(state.device.captureRunning());
}

// Requests that would build no Pid, or one the authentication server
// refuses, get the answer for what is wrong with them; no builder runs.
TEST_F(RdApiTest, RequestsThatAskForNoUsablePidAreRefused) {
  // Each body is paired with the errCode it must get. Missing, zero, empty or negative fCount
  // without another factor gets "120", as does a negative fCount even with an otp. A missing or
  // empty pidVer gets "150", and oversized otp, wadh or posh values get "100".
  const struct {
    const char* body;
    const char* code;
  } cases[] = {
      {"<P><Opts pidVer=\"2.0\" fCount=\"0\"/></P>", "120"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"\"/></P>", "120"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"-1\"/></P>", "120"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"-3\" otp=\"123456\"/></P>", "120"},
      {"<P><Opts pidVer=\"2.0\"/></P>", "120"},
      {"<P><Opts/></P>", "120"},
      {"<P><Opts fCount=\"1\"/></P>", "150"},
      {"<P><Opts fCount=\"1\" pidVer=\"\"/></P>", "150"},
      {"<P><Demo><Pi name=\"a\"/></Demo></P>", "150"},
      {"<P><Opts pidVer=\"2.0\" otp=\"1234567890\"/></P>", "100"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" wadh=\"", "100"},  // completed below
      {"<P><Opts pidVer=\"2.0\" fCount=\"2\" posh=\"LEFT_INDEX,ABCDEFGHIJKLMNOPQRST\"/></P>",
       "100"},
  };
  auto api = makeApi(recordingTable());
  for (const auto& c : cases) {
    std::string body = c.body;
    // Completes the wadh case: a body ending in a quote gets 65 'w' characters and closing tags,
    // one longer than the 64 accepted below.
    if (body.back() == '"') body += std::string(65, 'w') + "\"/></P>";
    SCOPED_TRACE(body);
    std::string answer = api->handleRdRequest("", "/capture", body, ResponseVariant::kFirst, kHost);
    // Only the code is checked; the rest of each answer is the shared error layout.
    EXPECT_NE(answer.find("errCode=\"" + std::string(c.code) + "\""), std::string::npos) << answer;
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
  }
  // No refusal reached a builder, which places these checks before any device use.
  EXPECT_TRUE(called.empty());
  // The longest values that fit are taken whole.
  std::string fits = "<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"123456789\" wadh=\"" +
                     std::string(64, 'w') + "\" posh=\"ABCDEFGHIJKLMNOPQRS\"/></P>";
  api->handleRdRequest("", "/capture", fits, ResponseVariant::kFirst, kHost);
  // otp together with fCount selects the OTP_BIO row, showing the request passed every check.
  EXPECT_EQ(called, (std::vector<std::string>{"getPID_OTP_BIO"}));
}

TEST_F(RdApiTest, BuilderResultsMapToAnswerCodes) {
  struct Case {
    int rc;
    const char* code;
    const char* info;
  } cases[] = {
      {-19, "700", "Capture timed out"},
      {-240, "240", "UIDAI Certificate from management server is invalid"},
      {-1, "999", "Internal error"},
      {-7, "999", "Internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    // A fresh RdApi per case because the recorder's return code is fixed when the table is built.
    auto api = makeApi(recordingTable(c.rc));
    EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost),
              errorPidData(c.code, c.info));
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
    EXPECT_FALSE(state.device.inUse());
    // The raw builder code is logged for each capture, whichever answer code it maps to.
    EXPECT_NE(
        env.readLog().find("In capture - Capture Return Code: " + std::to_string(c.rc) + "\n"),
        std::string::npos);
  }
  EXPECT_NE(env.readLog().find(" :In capture - Error\n"), std::string::npos);
}

TEST_F(RdApiTest, SelectorsAndFormatChooseTheBuilder) {
  struct Case {
    std::string body;
    bool forcedEncryption;
    const char* builder;  // "" when none runs
  } cases[] = {
      {kOneFinger, false, "getPID_BIO"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" format=\"1\"/></P>", false, "getPIDProto_BIO"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" format=\"2\"/></P>", false, "getPID_BIO"},
      {"<P><Opts pidVer=\"2.0\"/><Demo><Pi name=\"a\"/></Demo></P>", false, "getPID_Demo"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" format=\"1\"/><Demo><Pa co=\"c\"/></Demo></P>", false,
       "getPIDProto_Demo_BIO"},
      {"<P><Opts pidVer=\"2.0\" otp=\"123456\"/></P>", false, "getPID_OTP"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"123456\"/></P>", false, "getPID_OTP_BIO"},
      {"<P><Opts pidVer=\"2.0\" otp=\"123456\" format=\"1\"/><Demo><Pfa av=\"x\"/></Demo></P>",
       false, "getPIDProto_OTP_Demo"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"1\"/><Demo><Pi name=\"a\"/></Demo></P>", false,
       "getPID_OTP_Demo_BIO"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"2\" otp=\"1\" format=\"1\"/><Demo><Pi "
       "name=\"a\"/></Demo></P>",
       false, "getPIDProto_OTP_Demo_BIO"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"1\"/><Demo><Pi name=\"a\"/></Demo></P>", true,
       "getPID_OTP_Demo_BIO_Secure"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"1\" format=\"1\"/><Demo><Pi "
       "name=\"a\"/></Demo></P>",
       true, "getPIDProto_OTP_Demo_BIO_Secure"},
      {kOneFinger, true, "getPID_BIO_Secure"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\"/><Demo><Pi name=\"a\"/></Demo></P>", true,
       "getPID_Demo_BIO_Secure"},
      {"<P><Opts pidVer=\"2.0\" fCount=\"1\" otp=\"1\" format=\"1\"/></P>", true,
       "getPIDProto_OTP_BIO_Secure"},
      {"<P><Opts pidVer=\"2.0\" otp=\"123456\"/></P>", true,
       "getPID_OTP"},  // no device call: plain mode
  };
  auto api = makeApi(recordingTable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    called.clear();
    // forcedEncryption is set on the shared state before each request, so each case sets it
    // explicitly rather than inheriting the previous case's value.
    state.forcedEncryption = c.forcedEncryption;
    api->handleRdRequest("", "/capture", c.body, ResponseVariant::kFirst, kHost);
    if (*c.builder == '\0') {
      EXPECT_TRUE(called.empty());
    } else {
      ASSERT_EQ(called.size(), 1u);
      EXPECT_EQ(called[0], c.builder);
    }
  }
}

TEST_F(RdApiTest, MissingBuilderOrThrowingBuilderIsAnInternalError) {
  // Only the protocol-buffer form of the fingerprint member, and it throws.
  PidBuilderTable table{
      {"bioProto", kCaptureBio | kCaptureProto,
       [this](const CaptureRequest&, PidBuildResult*, CaptureSession*, const DeviceIds&) -> int {
         // Probes before throwing so the check can show the gate is released when the builder
         // exits by exception.
         probeLifecycleGate();
         throw std::runtime_error("boom");
       }}};
  auto api = makeApi(table);
  EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost),
            errorPidData("999", "Internal error"));
  // The throwing builder is reported like a missing one, as "999".
  EXPECT_EQ(api->handleRdRequest("", "/capture",
                                 "<P><Opts pidVer=\"2.0\" fCount=\"1\" format=\"1\"/></P>",
                                 ResponseVariant::kFirst, kHost),
            errorPidData("999", "Internal error"));
  expectGateHeldThenReleased();  // released on the throwing path too
  EXPECT_FALSE(state.device.inUse());
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

TEST_F(RdApiTest, CaptureWhileNotReadyNeverReachesABuilder) {
  auto api = makeApi(recordingTable());
  // Set after makeApi, so the capture below meets a device already marked not ready.
  state.device.foundNotReady();
  EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost),
            errorPidData("720", "Device not ready"));
  EXPECT_TRUE(called.empty());
  // The refusal leaves the NotReady status in place rather than restoring READY.
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  // A bad body is still judged first.
  EXPECT_EQ(api->handleRdRequest("", "/capture", "junk", ResponseVariant::kFirst, kHost),
            errorPidData("100", "Invalid PidOptions input. XML should strictly adhere to spec."));
}

TEST_F(RdApiTest, FailedIntegrityCheckMakesTheServiceNotReady) {
  auto api = makeApi(recordingTable());
  // With integrity failing, discovery reports NOTREADY, capture gets "720" and device info is
  // empty, all without calling a builder or getCN.
  integrity.ok = false;
  EXPECT_NE(
      api->handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost).find("status=\"NOTREADY\""),
      std::string::npos);
  EXPECT_EQ(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost),
            errorPidData("720", "Device not ready"));
  EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
            kEmptyDeviceInfo);
  EXPECT_TRUE(called.empty());
  EXPECT_EQ(identityCalls, 0);
  std::string logText = env.readLog();
  // find equal to rfind means the line occurs at most once across the three requests; the next
  // check shows it occurs at all.
  EXPECT_EQ(logText.find(" :Program files changed since installation\n"),
            logText.rfind(" :Program files changed since installation\n"));  // once
  EXPECT_NE(logText.find(" :Program files changed since installation\n"), std::string::npos);

  // The file put back: the lifecycle's next pass reports and turns the status
  // "READY" (a finished exchange is what does it), not a day later.
  state.exchangeDone = 1;
  integrity.ok = true;
  api->handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost);
  EXPECT_EQ(state.exchangeDone, 0);
  EXPECT_NE(env.readLog().find(" :Program files intact\n"), std::string::npos);
  // With no change since the last verify, a further request leaves the value at 1.
  state.exchangeDone = 1;
  api->handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost);
  EXPECT_EQ(state.exchangeDone, 1);  // only the change itself asks for a report
}

// The lifecycle may set "NOTREADY" while a request runs: the request's own
// status ("USED", then back) must not overwrite it.
TEST_F(RdApiTest, NotReadySetDuringARequestStands) {
  // The builder and getCN both report NotReady mid-request, as the lifecycle might. The request's
  // own restore of the status after "USED" must not hide this.
  PidBuilderTable table{
      {"bio", kCaptureBio,
       [this](const CaptureRequest&, PidBuildResult* r, CaptureSession*, const DeviceIds&) {
         r->errCode = "0";
         state.device.foundNotReady();
         return 0;
       }}};
  identity.getCN = [this](const DeviceIds&, std::string* dc) {
    state.device.foundNotReady();
    *dc = "dc-code";
    return 0;
  };
  auto api = makeApi(std::move(table));
  // The device is made ready before each path, so each path is tested for keeping NotReady on its
  // own.
  for (const char* path : {"/capture", "/getDeviceInfo"}) {
    SCOPED_TRACE(path);
    state.device.foundReady();
    api->handleRdRequest("", path, kOneFinger, ResponseVariant::kFirst, kHost);
    EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  }
  // Without the lifecycle's word it goes back to "READY".
  identity.getCN = [](const DeviceIds&, std::string* dc) {
    *dc = "dc-code";
    return 0;
  };
  api = makeApi(recordingTable());
  state.device.foundReady();
  api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost);
  api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost);
  // Without a mid-request report, both kinds of request leave the status READY again.
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
}

TEST_F(RdApiTest, WhileACaptureRunsOtherRequestsSeeItInUse) {
  Latch entered, release;
  PidBuilderTable table{
      {"bio", kCaptureBio,
       [&](const CaptureRequest&, PidBuildResult* r, CaptureSession* s, const DeviceIds& ids) {
         // The builder receives a capture session and the fixture's host id and serial number.
         EXPECT_NE(s, nullptr);
         EXPECT_EQ(ids.hostId, "host-1");
         EXPECT_EQ(ids.serialNumber, "SN0042");
         r->errCode = "0";
         // Probes from inside the held capture, then signals entry and blocks, keeping the device
         // busy while the test thread issues other requests.
         probeLifecycleGate();
         entered.open();
         release.wait();
         return 0;
       }}};
  auto api = makeApi(table);

  // Two captures at once: exactly one reaches the builder, the other is refused.
  auto first = std::async(std::launch::async, [&] {
    return api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost);
  });
  auto second = std::async(std::launch::async, [&] {
    return api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost);
  });
  ASSERT_TRUE(entered.wait());
  // The refused one returns while the builder is still held.
  std::future<std::string>* refused = nullptr;
  // Polls both futures, up to 500 rounds of two 5 ms waits each, until the refused capture
  // answers; that one is taken as `refused`.
  for (int i = 0; i < 500 && refused == nullptr; ++i) {
    if (first.wait_for(5ms) == std::future_status::ready) refused = &first;
    if (second.wait_for(5ms) == std::future_status::ready) refused = &second;
  }
  ASSERT_NE(refused, nullptr);
  // The other future is the capture holding the builder.
  std::future<std::string>& running = refused == &first ? second : first;
  // The running capture must still be blocked while its twin has already been refused.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(refused->get(), errorPidData("710", "Being used by another application"));

  EXPECT_TRUE(state.device.inUse());
  EXPECT_TRUE(state.device.captureRunning());
  // During a capture, discovery reports USED, and device info answers empty without calling getCN.
  EXPECT_NE(
      api->handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost).find("status=\"USED\""),
      std::string::npos);
  EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
            kEmptyDeviceInfo);
  EXPECT_EQ(identityCalls, 0);
  // fCount="11" is refused with "120" while the device is busy, so validation does not wait for
  // the device.
  EXPECT_EQ(api->handleRdRequest("", "/capture", "<P><Opts pidVer=\"2.0\" fCount=\"11\"/></P>",
                                 ResponseVariant::kFirst, kHost),
            errorPidData("120", "Invalid value for fCount"));

  release.open();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_NE(running.get().find("errCode=\"0\""), std::string::npos);
  expectGateHeldThenReleased();
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_FALSE(state.device.inUse());
  // The refused device-info call logs instanceFlag true.
  EXPECT_NE(env.readLog().find(" :getDeviceInfo instanceFlag true\n"), std::string::npos);
}

TEST_F(RdApiTest, DeviceInfoAnswersBothVariants) {
  auto api = makeApi(recordingTable());
  const std::string values =
      "<DeviceInfo dpId=\"Tavrik.Provider\" rdsId=\"TAVRIK.LIN.001\" rdsVer=\"1.0.4\" "
      "dc=\"dc-code\" mi=\"TV100\" mc=\"Q0VSVA==\"><additional_info>";
  // The first variant lists srno before serial_number; both params carry the state's serial
  // number.
  EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
            values +
                "<Param name=\"srno\" value=\"SN0042\"/>"
                "<Param name=\"serial_number\" value=\"SN0042\"/></additional_info></DeviceInfo>");
  // Each device-info call probes the gate through the fixture's getCN, so each is followed by the
  // check.
  expectGateHeldThenReleased();
  // The second variant differs only in the order of the two params.
  EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kSecond, kHost),
            values +
                "<Param name=\"serial_number\" value=\"SN0042\"/>"
                "<Param name=\"srno\" value=\"SN0042\"/></additional_info></DeviceInfo>");
  expectGateHeldThenReleased();
  // getCN received the host id and serial number from the service state.
  EXPECT_EQ(seenIds.hostId, "host-1");
  EXPECT_EQ(seenIds.serialNumber, "SN0042");
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_FALSE(state.device.inUse());
  std::string logText = env.readLog();
  // Log lines for a successful query, from entry to release of the instance flag.
  for (const char* line :
       {"getDeviceInfo instanceFlag false", "Inside getdeviceInfo", "getdeviceInfo OK",
        "getDeviceInfo pass", "getDeviceInfo instanceFlag destroyed"}) {
    EXPECT_NE(logText.find(std::string(" :") + line + "\n"), std::string::npos) << line;
  }
}

TEST_F(RdApiTest, DeviceInfoFailuresAnswerEmptyValuesAndReleaseEverything) {
  struct Case {
    int cn, cert;
    const char* logLine;
  } cases[] = {{-124, 0, "getdeviceInfo get_CN Not OK"},
               {0, -1, "getdeviceInfo get_certificate Not OK"}};
  auto api = makeApi(recordingTable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    cnResult = c.cn;
    certResult = c.cert;
    EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
              kEmptyDeviceInfo);
    // getCN still ran and probed in both cases, so the gate must have been held and then let go on
    // the failure path too.
    expectGateHeldThenReleased();
    EXPECT_EQ(state.device.status(), RdStatus::kReady);
    EXPECT_FALSE(state.device.inUse());
    EXPECT_NE(env.readLog().find(std::string(" :") + c.logLine + "\n"), std::string::npos);
  }
  // Both cases log the general failure line in addition to their specific one.
  EXPECT_NE(env.readLog().find(" :getDeviceInfo failed\n"), std::string::npos);
  // The device is free again afterwards.
  EXPECT_NE(api->handleRdRequest("", "/capture", kOneFinger, ResponseVariant::kFirst, kHost)
                .find("errCode=\"\""),
            std::string::npos);
}

TEST_F(RdApiTest, DeviceInfoWhileNotReadyLeavesStatusAlone) {
  auto api = makeApi(recordingTable());
  // Not ready is set after makeApi; device info then answers empty without calling getCN, so no
  // gate probe happens and no gate check is needed.
  state.device.foundNotReady();
  EXPECT_EQ(api->handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
            kEmptyDeviceInfo);
  EXPECT_EQ(state.device.status(), RdStatus::kNotReady);
  EXPECT_EQ(identityCalls, 0);
  EXPECT_NE(env.readLog().find(" :getDeviceInfo NOTREADY\n"), std::string::npos);
}

// Every combination of the flags against the service's table: the row that
// serves it, or none.
TEST(ChoosePidBuilderTest, EachFlagCombinationFindsItsRowOrNone) {
  // Short aliases for the capture flags so each case below fits on one line.
  constexpr CaptureFlags B = kCaptureBio, D = kCaptureDemo, O = kCaptureOtp, S = kCaptureSecure,
                         P = kCaptureProto;
  const struct {
    CaptureFlags flags;
    // Rows named below are expected by exact name; nullptr marks flag sets no row serves.
    const char* row;  // nullptr: no row serves it
  } cases[] = {
      {B, "getPID_BIO"},
      {B | P, "getPIDProto_BIO"},
      {D, "getPID_Demo"},
      {D | P, "getPIDProto_Demo"},
      {B | D, "getPID_Demo_BIO"},
      {B | D | P, "getPIDProto_Demo_BIO"},
      {O, "getPID_OTP"},
      {O | P, "getPIDProto_OTP"},
      {B | O, "getPID_OTP_BIO"},
      {B | O | P, "getPIDProto_OTP_BIO"},
      {D | O, "getPID_OTP_Demo"},
      {D | O | P, "getPIDProto_OTP_Demo"},
      {B | D | O, "getPID_OTP_Demo_BIO"},
      {B | D | O | P, "getPIDProto_OTP_Demo_BIO"},
      {B | S, "getPID_BIO_Secure"},
      {B | S | P, "getPIDProto_BIO_Secure"},
      {B | D | S, "getPID_Demo_BIO_Secure"},
      {B | D | S | P, "getPIDProto_Demo_BIO_Secure"},
      {B | O | S, "getPID_OTP_BIO_Secure"},
      {B | O | S | P, "getPIDProto_OTP_BIO_Secure"},
      {B | D | O | S, "getPID_OTP_Demo_BIO_Secure"},
      {B | D | O | S | P, "getPIDProto_OTP_Demo_BIO_Secure"},
      // Nothing asked for, in either form, on either sensor.
      {0, nullptr},
      {P, nullptr},
      {S, nullptr},
      {S | P, nullptr},
      // A secure sensor only changes how fingerprints are captured.
      {D | S, nullptr},
      {D | S | P, nullptr},
      {O | S, nullptr},
      {O | S | P, nullptr},
      {D | O | S, nullptr},
      {D | O | S | P, nullptr},
  };
  // The service's real table, unmodified, so its own build functions must be present (checked
  // below).
  const PidBuilderTable table = pid::makePidBuilderTable(pid::PidBuildContext());
  std::set<const PidBuilderRow*> chosen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const PidBuilderRow* row = choosePidBuilder(table, c.flags);
    if (c.row == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, that is when row is
      // non-null, so row->name is dereferenced only then.
      EXPECT_EQ(row, nullptr) << row->name;
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.row);
    EXPECT_TRUE(row->build);
    chosen.insert(row);
  }
  // Every row is reachable: no two rows serve the same flags.
  EXPECT_EQ(chosen.size(), table.size());
  // An empty table yields nullptr instead of failing.
  EXPECT_EQ(choosePidBuilder(PidBuilderTable(), B), nullptr);
}

// ---- the real integrity check ---------------------------------------------

class CountingEnv : public testing::TestEnv {
 public:
  // Counts file reads so a test can tell whether verify re-read and re-hashed the files.
  platform::Status readFile(const std::string& p, std::string* c) override {
    ++reads;
    return TestEnv::readFile(p, c);
  }
  int reads = 0;
};

TEST(ProgramIntegrityCheckTest, VerifiesListedFilesAndRehashesOnlyOnChange) {
  CountingEnv env;
  ProgramIntegrityCheck check(&env);
  // With no manifest present, verify fails.
  EXPECT_FALSE(check.verify());  // no manifest: not an installed program

  env.putProgramFile("TavrikRdService", "program bytes");
  env.putProgramFile("libTavrik_API.so", "library bytes");
  // Manifest format: a SHA-256 hex digest, two spaces and a file name, one line per file.
  env.putProgramFile(ProgramIntegrityCheck::kManifestName,
                     sha256Hex("program bytes") + "  TavrikRdService\n" +
                         sha256Hex("library bytes") + "  libTavrik_API.so\n");
  EXPECT_TRUE(check.verify());
  int readsAfterFirst = env.reads;
  EXPECT_TRUE(check.verify());
  // A second verify with unchanged files reads nothing, so hashing is skipped when nothing
  // changed.
  EXPECT_EQ(env.reads, readsAfterFirst);  // unchanged identities: nothing read

  // Changed bytes fail, restoring them passes again, and a removed listed file fails.
  env.putProgramFile("libTavrik_API.so", "patched bytes");
  EXPECT_FALSE(check.verify());
  env.putProgramFile("libTavrik_API.so", "library bytes");
  EXPECT_TRUE(check.verify());
  env.removeFile(env.programFolder() + "TavrikRdService");
  EXPECT_FALSE(check.verify());
}

TEST(ProgramIntegrityCheckTest, MalformedManifestsFail) {
  testing::TestEnv env;
  env.putProgramFile("a", "x");
  const std::string digest = sha256Hex("x");
  for (const std::string& manifest :
       {std::string(""), digest + "  ../a\n", digest + "  sub/a\n",
        "zz" + digest.substr(2) + "  a\n", digest.substr(1) + "  a\n"}) {
    SCOPED_TRACE(manifest);
    env.putProgramFile(ProgramIntegrityCheck::kManifestName, manifest);
    ProgramIntegrityCheck check(&env);
    EXPECT_FALSE(check.verify());
  }
  // An asterisk before the name and a CRLF line end are both accepted.
  env.putProgramFile(ProgramIntegrityCheck::kManifestName, digest + " *a\r\n");
  ProgramIntegrityCheck check(&env);
  EXPECT_TRUE(check.verify());
}

}  // namespace
}  // namespace tavrik
