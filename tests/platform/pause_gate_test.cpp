#include "platform/pause_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using tavrik::platform::PauseGate;
using namespace std::chrono_literals;

// The lifecycle thread must not pass a checkpoint while a request holds the
// gate, and a suspend must wait for a busy (device) section to end.
TEST(PauseGate, SuspendHoldsCheckpointAndWaitsForBusySection) {
  PauseGate gate;
  std::atomic<int> passes{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> inBusy{false};
  std::thread lifecycle([&] {
    while (!stop) {
      gate.checkpoint();
      {
        PauseGate::BusyScope busy(gate);
        inBusy = true;
        std::this_thread::sleep_for(1ms);
        inBusy = false;
      }
      ++passes;
    }
  });
  for (int round = 0; round < 20; ++round) {
    gate.suspend();
    EXPECT_FALSE(inBusy.load());
    int before = passes.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_LE(passes.load(), before + 1);  // at most the pass already past its checkpoint
    EXPECT_FALSE(inBusy.load());
    gate.resume();
  }
  stop = true;
  lifecycle.join();
  EXPECT_GT(passes.load(), 0);
}

TEST(PauseGate, NestedSuspendsReleaseOnLastResume) {
  PauseGate gate;
  gate.suspend();
  gate.suspend();
  std::atomic<bool> passed{false};
  std::thread t([&] {
    gate.checkpoint();
    passed = true;
  });
  gate.resume();
  // Still held by the second suspend: the thread parks at its checkpoint.
  for (int i = 0; i < 400 && !gate.parked(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gate.parked());
  EXPECT_FALSE(passed.load());
  gate.resume();
  t.join();
  EXPECT_TRUE(passed.load());
}
