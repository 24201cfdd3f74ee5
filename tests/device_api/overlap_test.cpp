// The simulated sensor's overlap detector: acquisitions that run at the same time are noted.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TAVRIK_SDK.h"
#include "sim_fixture.h"

namespace tavrik_test {
namespace {

// Checks that the simulated sensor notices acquisitions that overlap in time. Two separate
// C_TAVRIK_Device objects are each opened on the single simulated sensor, and capture_ms in the
// control file sets how long each capture lasts. tavrik_sim::OverlapCount is a running total kept
// across tests, and AcquisitionsInProgress counts captures running now. The simulator appends one
// line to the file named by overlap_log each time a capture starts while another is running. SetUp
// removes any old log before the base fixture writes its control file, and each test reads the log
// back through LogText.
class OverlapTest : public SimSensorTest {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running in parallel from sharing a log.
    log_ = ::testing::TempDir() + "tavrik_overlap_" + std::to_string(getpid()) + ".txt";
    // Removes any leftover log, so LogText returns only what this test caused; an absent file
    // reads as empty.
    unlink(log_.c_str());
    SimSensorTest::SetUp();
  }
  void TearDown() override {
    unlink(log_.c_str());
    SimSensorTest::TearDown();
  }

  // A device object of its own, opened on the simulated sensor.
  void Open(C_TAVRIK_Device& device) {
    int32_t count = 0;
    ASSERT_EQ(0, device.InitUsbDevicesNameEnum(count));
    // Exactly one device must be enumerated: the simulated sensor.
    ASSERT_EQ(1, count);
    const char* name = nullptr;
    const char* props = nullptr;
    ASSERT_EQ(0, device.GetUsbDevicesNameEnum(0, name, props));
    ASSERT_EQ(0, device.OpenUsbDevice(name, 10, nullptr));
  }

  static int Capture(C_TAVRIK_Device& device) {
    C_TAVRIK_TemplateList list;
    // Asks for an uncompressed ISO FMR template and returns the capture's own result code.
    return device.Capture(0, 0, TAVRIK_TEMPLATE_ISO_FMR, 0, 512, 0, 0, nullptr, nullptr, list, 0, 0,
                          nullptr, 0, 0, 0, 0, nullptr, TAVRIK_COMPRESSION_NONE, 0);
  }

  std::string LogText() const {
    std::ifstream f(log_);
    std::ostringstream out;
    out << f.rdbuf();
    return out.str();
  }

  std::string log_;
};

TEST_F(OverlapTest, CapturesOneAfterAnotherAreNotNoted) {
  Sim("capture_ms: 20\noverlap_log: " + log_ + "\n");
  C_TAVRIK_Device a, b;
  Open(a);
  Open(b);
  // The counter is never reset between tests, so the test compares against its value at the start.
  const uint64_t before = tavrik_sim::OverlapCount();
  EXPECT_EQ(0, Capture(a));
  EXPECT_EQ(0, Capture(b));
  EXPECT_EQ(0, Capture(a));
  EXPECT_EQ(before, tavrik_sim::OverlapCount());
  EXPECT_EQ(0, tavrik_sim::AcquisitionsInProgress());
  EXPECT_EQ("", LogText());
}

TEST_F(OverlapTest, CaptureStartedDuringAnotherIsCountedAndLogged) {
  // Long enough that the second capture surely starts before the first ends.
  Sim("capture_ms: 400\noverlap_log: " + log_ + "\n");
  C_TAVRIK_Device a, b;
  Open(a);
  Open(b);
  const uint64_t before = tavrik_sim::OverlapCount();
  int first = -1;
  // The first capture runs on a thread. The loop below waits up to 5 seconds for the simulator to
  // report it running, so the second capture starts inside its 400 ms.
  std::thread t([&] { first = Capture(a); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tavrik_sim::AcquisitionsInProgress() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without exactly one capture in progress here, the next capture could not overlap it, so the
  // test stops.
  ASSERT_EQ(1, tavrik_sim::AcquisitionsInProgress());
  EXPECT_EQ(0, Capture(b));
  t.join();
  EXPECT_EQ(0, first);
  // The overlapping start counts once; the first capture, which started alone, adds nothing.
  EXPECT_EQ(before + 1, tavrik_sim::OverlapCount());
  EXPECT_EQ(0, tavrik_sim::AcquisitionsInProgress());
  EXPECT_EQ("acquisition started while 1 other acquisition(s) in progress\n", LogText());
}

}  // namespace
}  // namespace tavrik_test
