// A one-shot latch: a thread waits until another opens it, so a test can act
// at a known point of a running request or capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrik::testing {

class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when `limit` passed first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tavrik::testing
