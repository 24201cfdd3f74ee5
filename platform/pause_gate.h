// Stands in for suspending and resuming the lifecycle thread. A request that
// needs the device calls suspend(); it returns once the lifecycle thread is at
// a checkpoint (holding no device or key-store resource) or is inside a
// section that may run on (a network exchange). The lifecycle thread calls
// checkpoint() between its steps and stays there while any suspend is active.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tavrik::platform {

class PauseGate {
 public:
  // Request side. Suspends nest: the thread runs again after the last resume.
  void suspend();
  void resume();

  // Lifecycle side.
  void checkpoint();
  // Marks a stretch in which the thread touches the device or the key store;
  // suspend() waits until it ends. Nothing inside may call checkpoint().
  void enterBusy();
  void leaveBusy();

  class BusyScope {
   public:
    explicit BusyScope(PauseGate& g) : g_(g) { g_.enterBusy(); }
    ~BusyScope() { g_.leaveBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    PauseGate& g_;
  };

  class SuspendScope {
   public:
    explicit SuspendScope(PauseGate& g) : g_(g) { g_.suspend(); }
    ~SuspendScope() { g_.resume(); }
    SuspendScope(const SuspendScope&) = delete;
    SuspendScope& operator=(const SuspendScope&) = delete;

   private:
    PauseGate& g_;
  };

  // For tests: is the lifecycle thread currently parked at a checkpoint?
  bool parked() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int suspends_ = 0;
  bool busy_ = false;
  bool parked_ = false;
};

}  // namespace tavrik::platform
