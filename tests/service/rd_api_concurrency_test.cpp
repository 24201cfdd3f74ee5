// Requests from many connection threads at once while the lifecycle thread
// runs its passes: the device (a Pid builder, a key-store read, a lifecycle
// busy stretch) is never used by two of them at once, and every request gets
// one of its well-formed answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text_util.h"
#include "service/rd_api.h"
#include "tests/support/latch.h"
#include "tests/support/test_env.h"

namespace tavrik {
namespace {

using namespace std::chrono_literals;

// Counts who is inside the device; a second one entering is an overlap.
class DeviceOccupancy {
 public:
  class Scope {
   public:
    explicit Scope(DeviceOccupancy& d) : d_(d) {
      if (d_.users_.fetch_add(1) != 0) d_.overlaps_.fetch_add(1);
      std::this_thread::sleep_for(1ms);  // a window another user would fall into
    }
    ~Scope() { d_.users_.fetch_sub(1); }

   private:
    DeviceOccupancy& d_;
  };
  int overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<int> users_{0};
  std::atomic<int> overlaps_{0};
};

const char kHost[] = "127.0.0.1:11100";

TEST(RdApiConcurrency, MixedRequestsAndLifecyclePassesNeverShareTheDevice) {
  testing::TestEnv env;
  RdLog log{&env};
  ServiceState state;
  RdConfig config;
  config.environmentCode = "P";
  state.setSettings(config, ConfigFlags());
  state.device.foundReady();

  DeviceOccupancy device;
  PidBuilderTable table{
      {"bio", kCaptureBio,
       [&](const CaptureRequest&, PidBuildResult* r, CaptureSession*, const DeviceIds&) {
         DeviceOccupancy::Scope use(device);
         r->errCode = "0";
         return 0;
       }}};
  DeviceIdentitySource identity;
  identity.getCN = [&](const DeviceIds&, std::string* dc) {
    DeviceOccupancy::Scope use(device);
    *dc = "dc-code";
    return 0;
  };
  identity.getCertificate = [](const DeviceIds&, std::string* mc) {
    *mc = "Q0VSVA==";
    return 0;
  };
  RdApi api(state, &log, table, identity, nullptr);

  // The lifecycle thread: a checkpoint, then a stretch on the device.
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread lifecycle([&] {
    do {
      state.lifecycleGate.checkpoint();
      platform::PauseGate::BusyScope busy(state.lifecycleGate);
      DeviceOccupancy::Scope use(device);
      ++passes;
    } while (!stop);
  });

  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  const std::string busyAnswer = "errCode=\"710\" errInfo=\"Being used by another application\"";
  std::atomic<int> captured{0}, refused{0}, infos{0}, emptyInfos{0}, wrong{0};
  testing::Latch go;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 3) {
          case 0: {
            std::string a = api.handleRdRequest(
                "", "/capture", "<PidOptions><Opts fCount=\"1\" pidVer=\"2.0\"/></PidOptions>",
                ResponseVariant::kFirst, kHost);
            if (contains(a, "errCode=\"0\""))
              ++captured;
            else if (contains(a, busyAnswer))
              ++refused;
            else
              ++wrong;
            break;
          }
          case 1: {
            std::string a =
                api.handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost);
            if (contains(a, "dc=\"dc-code\" mi=\"\" mc=\"Q0VSVA==\""))
              ++infos;
            else if (contains(a, "dc=\"\""))
              ++emptyInfos;  // the device was in use
            else
              ++wrong;
            break;
          }
          default: {
            std::string a = api.handleRdRequest("", "/", "", ResponseVariant::kFirst, kHost);
            bool known = contains(a, "status=\"READY\"") || contains(a, "status=\"USED\"");
            if (!known || !contains(a, "127.0.0.1:11100")) ++wrong;
          }
        }
      }
    });
  }
  go.open();
  for (auto& c : clients) c.join();
  stop = true;
  lifecycle.join();

  EXPECT_EQ(device.overlaps(), 0) << "the device was used by two at once";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(captured + refused + infos + emptyInfos, kThreads * kRounds * 2 / 3);
  EXPECT_GT(passes.load(), 0);
  // Nothing is left held once the last request is done: with the crowd gone
  // (how many got through during it depends on the scheduler), a capture and
  // a device query go through.
  EXPECT_FALSE(state.device.inUse());
  EXPECT_FALSE(state.device.captureRunning());
  EXPECT_EQ(state.device.status(), RdStatus::kReady);
  EXPECT_TRUE(
      contains(api.handleRdRequest("", "/capture",
                                   "<PidOptions><Opts fCount=\"1\" pidVer=\"2.0\"/></PidOptions>",
                                   ResponseVariant::kFirst, kHost),
               "errCode=\"0\""));
  EXPECT_TRUE(
      contains(api.handleRdRequest("", "/getDeviceInfo", "", ResponseVariant::kFirst, kHost),
               "dc=\"dc-code\" mi=\"\" mc=\"Q0VSVA==\""));
}

}  // namespace
}  // namespace tavrik
