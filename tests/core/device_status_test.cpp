#include "core/device_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>

namespace tavrik {
namespace {

using namespace std::chrono_literals;

enum class Start {
  kFresh,
  kReady,
  kQueryHolds,
  kCaptureHolds,
  kQueryHoldsNotReady,
  kCaptureHoldsNotReady
};
enum class Event { kTakeForQuery, kTakeForCapture, kRelease, kFoundReady, kFoundNotReady };
enum class Holder { kNone, kQuery, kCapture };

struct Case {
  Start start;
  Event event;
  std::optional<DeviceTake> taken;  // for the two takes
  RdStatus status;
  Holder holder;
};

// Every transition from every state a request or the lifecycle can leave the
// owner in, including the refused ones.
const Case kCases[] = {
    // A fresh owner has not looked at the device: not ready.
    {Start::kFresh, Event::kTakeForQuery, DeviceTake::kNotReady, RdStatus::kNotReady,
     Holder::kNone},
    {Start::kFresh, Event::kTakeForCapture, DeviceTake::kNotReady, RdStatus::kNotReady,
     Holder::kNone},
    {Start::kFresh, Event::kFoundReady, {}, RdStatus::kReady, Holder::kNone},
    {Start::kReady, Event::kTakeForQuery, DeviceTake::kTaken, RdStatus::kUsed, Holder::kQuery},
    {Start::kReady, Event::kTakeForCapture, DeviceTake::kTaken, RdStatus::kUsed, Holder::kCapture},
    {Start::kReady, Event::kFoundNotReady, {}, RdStatus::kNotReady, Holder::kNone},
    {Start::kReady, Event::kFoundReady, {}, RdStatus::kReady, Holder::kNone},
    // Held: every other request is refused; a capture does not wait past its bound.
    {Start::kQueryHolds, Event::kTakeForQuery, DeviceTake::kInUse, RdStatus::kUsed, Holder::kQuery},
    {Start::kQueryHolds, Event::kTakeForCapture, DeviceTake::kInUse, RdStatus::kUsed,
     Holder::kQuery},
    {Start::kCaptureHolds, Event::kTakeForQuery, DeviceTake::kInUse, RdStatus::kUsed,
     Holder::kCapture},
    {Start::kCaptureHolds, Event::kTakeForCapture, DeviceTake::kInUse, RdStatus::kUsed,
     Holder::kCapture},
    {Start::kCaptureHoldsNotReady, Event::kTakeForCapture, DeviceTake::kInUse, RdStatus::kNotReady,
     Holder::kCapture},
    {Start::kQueryHolds, Event::kRelease, {}, RdStatus::kReady, Holder::kNone},
    {Start::kCaptureHolds, Event::kRelease, {}, RdStatus::kReady, Holder::kNone},
    // The lifecycle's verdict while a request holds the device: ready shows
    // as USED, not ready stands, also after the release.
    {Start::kQueryHolds, Event::kFoundReady, {}, RdStatus::kUsed, Holder::kQuery},
    {Start::kCaptureHoldsNotReady, Event::kFoundReady, {}, RdStatus::kUsed, Holder::kCapture},
    {Start::kCaptureHolds, Event::kFoundNotReady, {}, RdStatus::kNotReady, Holder::kCapture},
    {Start::kQueryHoldsNotReady, Event::kRelease, {}, RdStatus::kNotReady, Holder::kNone},
    {Start::kCaptureHoldsNotReady, Event::kRelease, {}, RdStatus::kNotReady, Holder::kNone},
};

Holder holderOf(const DeviceStatus& d) {
  if (!d.inUse()) return Holder::kNone;
  return d.captureRunning() ? Holder::kCapture : Holder::kQuery;
}

TEST(DeviceStatusTest, Transitions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "start " << static_cast<int>(c.start) << ", event "
                                      << static_cast<int>(c.event));
    DeviceStatus device;
    DeviceUse holder;
    if (c.start != Start::kFresh) device.foundReady();
    if (c.start == Start::kQueryHolds || c.start == Start::kQueryHoldsNotReady) {
      ASSERT_EQ(device.takeForQuery(&holder), DeviceTake::kTaken);
    }
    if (c.start == Start::kCaptureHolds || c.start == Start::kCaptureHoldsNotReady) {
      ASSERT_EQ(device.takeForCapture(&holder, 0ms), DeviceTake::kTaken);
    }
    if (c.start == Start::kQueryHoldsNotReady || c.start == Start::kCaptureHoldsNotReady) {
      device.foundNotReady();
    }

    DeviceUse use;
    switch (c.event) {
      case Event::kTakeForQuery:
        EXPECT_EQ(device.takeForQuery(&use), *c.taken);
        break;
      case Event::kTakeForCapture:
        EXPECT_EQ(device.takeForCapture(&use, 20ms), *c.taken);
        break;
      case Event::kRelease:
        holder.release();
        break;
      case Event::kFoundReady:
        device.foundReady();
        break;
      case Event::kFoundNotReady:
        device.foundNotReady();
        break;
    }
    EXPECT_EQ(device.status(), c.status);
    EXPECT_EQ(holderOf(device), c.holder);
    // Only a granted take hands out a session.
    bool granted = c.taken == DeviceTake::kTaken;
    EXPECT_EQ(use.held(), granted);
    EXPECT_EQ(use.session() != nullptr, granted);
    EXPECT_EQ(device.capturesWaiting(), 0);
  }
}

// The device goes back on every path the holder leaves by, once.
TEST(DeviceStatusTest, UseGivesTheDeviceBackWhenItEnds) {
  DeviceStatus device;
  device.foundReady();
  {
    DeviceUse use;
    ASSERT_EQ(device.takeForCapture(&use, 0ms), DeviceTake::kTaken);
    ASSERT_NE(use.session(), nullptr);
    use.release();
    EXPECT_EQ(use.session(), nullptr);
    EXPECT_FALSE(device.inUse());
    // Another request took it meanwhile: the first one's second release and
    // its end must not free it.
    DeviceUse other;
    ASSERT_EQ(device.takeForQuery(&other), DeviceTake::kTaken);
    use.release();
    EXPECT_TRUE(device.inUse());
    other.release();
  }
  {
    DeviceUse use;
    ASSERT_EQ(device.takeForQuery(&use), DeviceTake::kTaken);
  }
  EXPECT_FALSE(device.inUse());
  EXPECT_EQ(device.status(), RdStatus::kReady);
}

TEST(DeviceStatusTest, WireTexts) {
  EXPECT_STREQ(rdStatusText(RdStatus::kReady), "READY");
  EXPECT_STREQ(rdStatusText(RdStatus::kNotReady), "NOTREADY");
  EXPECT_STREQ(rdStatusText(RdStatus::kUsed), "USED");
  std::ostringstream out;
  out << RdStatus::kUsed;
  EXPECT_EQ(out.str(), "USED");
}

}  // namespace
}  // namespace tavrik
